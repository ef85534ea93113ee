"""A miss that refreshes: when the calling function asks (ZERA2_MISS), a
search that finds nothing, or a chosen directory that is gone, rebuilds the
tree files of the drives it searched, once, and searches again; a miss that
remains names the age of each tree file. Without the variable every byte
stays as it was. Then the same through kiv and kpushd in the real shells,
with KIV_REFRESH=no and with Tab completion, which never rebuilds."""

import os
import re
import shutil
import subprocess
import time
import unittest

from harness import NOBODY, WINE, Terminal, World, can_drop_privileges, mask_seconds, posix_only
from test_shell import Shells

needs_nobody = unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")

# The time of a refresh, in the form the line gives it.
SECONDS = re.compile(rb"^zera2: .: refreshed \([0-9,]+ director(y|ies), [0-9]+\.[0-9]{2} s\)$", re.M)


def refreshed(letter, count):
    return f"zera2: {letter}: refreshed ({count}, #.## s)\n".encode()


def miss(fragment):
    return f'Can\'t find "{fragment}".\n'.encode()


def built(letter, age):
    return f"{letter}:/DirTree.kiv was built {age} ago\n".encode()


def gone(path):
    letter = path[0]
    return (f'Can\'t change current directory to "{path}"\n'
            f'"{letter}:/DirTree.kiv" may be old.  Try kiv with "-s{letter.lower()}" parameter\n').encode()


class Refresh(World):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "Projects/apps", "docs")
        self.mkdirs("D", "work")
        self.run_zera2("-scd")

    def choose(self, *args, miss_answer="refresh", env=None, cwd=None, prefix=()):
        environment = dict(env or {})
        environment["ZERA2_MISS"] = miss_answer
        return self.run_zera2("-o" + self.out, *args, env=environment, cwd=cwd, prefix=prefix)

    @property
    def out(self):
        return self.command_file()

    def stamp(self, letter):
        """What tells a tree file rebuilt from the one that stood: its inode
        and its time."""
        status = os.stat(self.path(letter, "DirTree.kiv"))
        return status.st_ino, status.st_mtime_ns

    def age(self, letter, seconds):
        """Makes `letter`'s tree file `seconds` old."""
        when = time.time() - seconds
        os.utime(self.path(letter, "DirTree.kiv"), (when, when))

    def checked_err(self, result):
        """Standard error with the time of each refresh line masked, after
        checking that each such line has its form."""
        for line in result.err.splitlines():
            if line.startswith(b"zera2: ") and b"refreshed" in line:
                self.assertRegex(line, SECONDS)
        return mask_seconds(result.err)

    def test_a_directory_made_after_the_build_is_found(self):
        self.mkdirs("C", "Projects/fresh")
        result = self.choose("fresh")
        self.assertEqual((result.status, self.checked_err(result)), (0, refreshed("C", "4 directories")), result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\Projects\\fresh"')
        # Standard output as any build's and search's into a pipe: no
        # progress line and no erase, neither of the search, nor of the
        # build, nor of the search made anew.
        self.assertEqual(result.out, b"")

    def test_the_drives_searched_are_refreshed_each_once(self):
        self.map_drive("E")
        self.run_zera2("-se")
        cases = [
            ("the current drive", ["nothing"], {}, "C"),
            ("and DOZA's, each once, the current one not again", ["nothing"], {"DOZA": "d dce"}, "CDE"),
            ("the drives named, in their order", ["ec:nothing"], {"DOZA": "d"}, "EC"),
            ("a drive named twice", ["dd:nothing"], {}, "D"),
        ]
        counts = {"C": "3 directories", "D": "1 directory", "E": "0 directories"}
        for label, args, env, letters in cases:
            with self.subTest(label):
                result = self.choose(*args, env=env)
                expected = b"".join(refreshed(letter, counts[letter]) for letter in letters) + miss("NOTHING")
                expected += b"".join(built(letter, "0 seconds") for letter in letters)
                self.assertEqual((result.status, self.checked_err(result)), (1, expected), result)

    def test_thousands_are_grouped(self):
        for i in range(1000):
            os.mkdir(self.path("D", "work", "n%03d" % i))
        result = self.choose("d:nothing")
        self.assertEqual(self.checked_err(result),
                         refreshed("D", "1,001 directories") + miss("NOTHING") + built("D", "0 seconds"))

    def test_ages_of_tree_files_after_a_miss(self):
        # Each unit in the middle of its range, so that the second the run
        # takes cannot move it; -t lists, with nothing of the miss.
        cases = [(30, "30 seconds"), (61, "1 minute"), (3 * 3600 + 1800, "3 hours"), (2 * 86400 + 60, "2 days")]
        for seconds, said in cases:
            with self.subTest(said):
                self.age("C", seconds)
                self.age("D", 3600 + 30)
                before = self.stamp("C"), self.stamp("D")
                result = self.choose("nothing", miss_answer="age", env={"DOZA": "d"})
                self.assertEqual((result.status, result.err),
                                 (1, miss("NOTHING") + built("C", said) + built("D", "1 hour")), result)
                self.assertEqual((self.stamp("C"), self.stamp("D")), before)

    def test_nothing_changes_without_the_variable(self):
        # The plain program: the same bytes as ever, whatever else the
        # variable holds, and no tree file touched.
        self.mkdirs("C", "Projects/fresh")
        os.rmdir(self.path("C", "docs"))
        self.age("C", 3 * 3600)
        before = self.stamp("C")
        # The command file: none after a miss, empty after a gone directory.
        cases = [
            (["fresh"], 1, b"", miss("FRESH"), None),
            (["docs"], 1, b"", gone("C:/docs"), b""),
            (["d:nothing"], 1, b"", miss("NOTHING"), None),
        ]
        for answer in (None, "", "yes", "Refresh", "age "):
            for args, status, out, err, left in cases:
                with self.subTest(answer=answer, args=args):
                    if os.path.exists(self.out):
                        os.unlink(self.out)
                    result = self.run_zera2("-o" + self.out, *args, env={"ZERA2_MISS": answer})
                    self.assertEqual((result.status, result.out, result.err), (status, out, err))
                    self.assertEqual(self.read_command_file() if os.path.exists(self.out) else None, left)
        self.assertEqual(self.stamp("C"), before)

    def test_what_is_never_refreshed(self):
        # A listing, a live scan, the special targets and a drive that -s
        # built in this run read nothing old. A listing and a live scan
        # read no tree file to name the age of; the special targets name
        # places, not matches; -s says what it built.
        self.age("C", 600)
        cases = [
            ("a listing", ["-t", "nothing"], b"0\n", b""),
            ("a live scan", ["-n", "nothing"], None, miss("NOTHING")),
            ("the parent of a root", [".."], b"", miss("..")),
        ]
        for answer in ("refresh", "age"):
            for label, args, out, err in cases:
                with self.subTest(label, answer=answer):
                    before = self.stamp("C")
                    result = self.choose(*args, miss_answer=answer)
                    self.assertEqual(result.err, err, result)
                    if out is not None:
                        self.assertEqual(result.out, out)
                    self.assertEqual(self.stamp("C"), before)
        result = self.choose("-sc", "nothing", env={"DOZA": "d"})
        self.assertEqual(self.checked_err(result), refreshed("D", "1 directory") + miss("NOTHING")
                         + built("C", "0 seconds") + built("D", "0 seconds"))

    def test_a_directory_gone_since_the_build(self):
        # The one match is gone: the message waits for the refresh, which
        # finds where it went; the second choice opens the command file
        # that the first one opened.
        os.rename(self.path("C", "Projects/apps"), self.path("C", "Projects/apps2"))
        result = self.choose("apps")
        self.assertEqual((result.status, self.checked_err(result)), (0, refreshed("C", "3 directories")), result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\Projects\\apps2"')
        # Gone for good: the miss after the refresh, with the age.
        os.rmdir(self.path("C", "Projects/apps2"))
        self.run_zera2("-sc")
        self.mkdirs("C", "Projects/apps")
        self.run_zera2("-sc")
        os.rmdir(self.path("C", "Projects/apps"))
        result = self.choose("apps")
        self.assertEqual((result.status, self.checked_err(result)),
                         (1, refreshed("C", "2 directories") + miss("APPS") + built("C", "0 seconds")), result)
        self.assertEqual(self.read_command_file(), b"")
        # Without the refresh, the message as ever and the age.
        self.mkdirs("C", "Projects/apps")
        self.run_zera2("-sc")
        os.rmdir(self.path("C", "Projects/apps"))
        self.age("C", 120)
        result = self.choose("apps", miss_answer="age")
        self.assertEqual((result.status, result.err), (1, gone("C:/Projects/apps") + built("C", "2 minutes")))

    def test_the_menu_comes_again_after_the_refresh(self):
        # Two matches, the first gone: the key picks it, the refresh drops
        # it, and the one left is taken at once.
        if WINE:
            self.skipTest("a key on a terminal")
        self.mkdirs("C", "a/tool", "b/tool")
        self.run_zera2("-sc")
        os.rmdir(self.path("C", "a/tool"))
        terminal = Terminal(self, "-o" + self.out, "tool", env={"ZERA2_MISS": "refresh"})
        menu = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", terminal.read_until(b"Select =>"))
        key = re.search(rb"(?m)^([0-9A-F]): C:/a/tool *$", menu).group(1)
        terminal.send(key)
        status, _, err = terminal.finish()
        self.assertEqual((status, mask_seconds(err)), (0, refreshed("C", "6 directories")))
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\b\\tool"')

    @needs_nobody
    @posix_only
    def test_only_tree_files_the_user_may_replace(self):
        # As another user: a drive in a folder of root's is not rebuilt,
        # but its age is named; one of the user's own is; in a folder where
        # only owners replace names (/tmp), root's tree file is not, the
        # user's own is; nor is root's file in a folder anyone may write.
        # The refresh of one drive does not stop at another.
        shared = os.path.join(self.base, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        own = self.map_drive("O", os.path.join(self.base, "own"))
        for letter, root in (("S", os.path.join(shared, "root")), ("T", os.path.join(shared, "nobody"))):
            self.map_drive(letter, root)
            os.chmod(root, 0o1777)
        os.chmod(self.map_drive("W", os.path.join(self.base, "writable")), 0o777)
        os.chown(own, 65534, 65534)
        outside = os.path.join(self.base, "outside")
        os.makedirs(outside)
        os.chmod(outside, 0o777)
        self.out_name = os.path.join(outside, "out.cmd")
        for letter in "OT":
            subprocess.run(self.program_command(["-s" + letter.lower(), "-t", ":"], NOBODY), env=self.environment(),
                           cwd=self.base, check=True, stdout=subprocess.DEVNULL)
        self.run_zera2("-ssw")
        os.makedirs(os.path.join(own, "new-here"))
        for letter in "CSTW":
            self.age(letter, 7200)
        before = {letter: self.stamp(letter) for letter in "CSW"}
        cases = [
            ("root's drive", ["nothing"], b"", miss("NOTHING") + built("C", "2 hours")),
            ("root's file where owners keep names", ["s:nothing"], b"", miss("NOTHING") + built("S", "2 hours")),
            ("the user's own, between two of root's", ["cos:new-here"], refreshed("O", "1 directory"), None),
            ("the user's own file where owners keep names", ["tc:nothing"], refreshed("T", "0 directories"),
             miss("NOTHING") + built("T", "0 seconds") + built("C", "2 hours")),
            ("root's file in a folder anyone may write", ["w:nothing"], b"", miss("NOTHING") + built("W", "2 hours")),
        ]
        for label, args, said, after in cases:
            with self.subTest(label):
                result = self.run_zera2("-o" + self.out_name, *args, env={"ZERA2_MISS": "refresh"}, cwd=self.base,
                                        prefix=NOBODY)
                expected = said + (after or b"")
                self.assertEqual(self.checked_err(result), expected, result)
                self.assertEqual(result.status, 1 if after else 0)
        self.assertEqual({letter: self.stamp(letter) for letter in "CSW"}, before)
        with open(self.out_name, "rb") as f:
            # The one choice; a miss leaves the file alone.
            self.assertEqual(f.read(), b'@O:\r\n@cd "\\new-here"')


class ShellRefresh(World):
    """kiv and kpushd in each real shell: the function asks for the
    refresh, KIV_REFRESH=no for the age alone, completion for neither."""

    shell = None

    def setUp(self):
        if shutil.which(self.shell) is None:
            self.skipTest(self.shell + " is not installed")
        if WINE:
            self.skipTest("the shells of the POSIX hosts")
        super().setUp()
        self.command, self.file, self.quote, self.status_word = Shells.table[self.shell]
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        self.mkdirs("C", "Projects/apps", "docs")
        self.run_zera2("-sc")

    def run_shell(self, *lines, env=None):
        q = self.quote
        script = "\n".join([f"source {q(self.file)}", f"cd {q(self.drives['C'])}"] + list(lines)
                           + [f"echo status={self.status_word}", "pwd"])
        environment = self.environment(env)
        environment["PATH"] = os.path.dirname(self.file) + ":" + environment["PATH"]
        environment["TMPDIR"] = self.tmp
        environment.setdefault("HOME", self.base)
        process = subprocess.run(self.command + [script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, env=environment, timeout=60, cwd=self.base)
        lines = process.stdout.split(b"\n")
        return int(lines[-3].split(b"=")[1]), lines[-2].decode(), mask_seconds(process.stderr)

    def stamp(self):
        status = os.stat(self.path("C", "DirTree.kiv"))
        return status.st_ino, status.st_mtime_ns

    def setting(self, name, value, export=False):
        if self.shell == "fish":
            return f"set -g{'x' if export else ''} {name} {value}"
        return f"{'export ' if export else ''}{name}={value}"

    def test_kiv_and_kpushd_find_a_directory_made_after_the_build(self):
        for function, name, count in (("kiv", "fresh", "4 directories"), ("kpushd", "newer", "5 directories")):
            with self.subTest(function):
                self.mkdirs("C", "Projects/" + name)
                status, where, err = self.run_shell(f"{function} {name} >/dev/null")
                self.assertEqual((status, where, err), (0, self.path("C", "Projects", name), refreshed("C", count)))

    def test_refreshing_turned_off(self):
        self.mkdirs("C", "Projects/fresh")
        os.utime(self.path("C", "DirTree.kiv"), (time.time() - 3 * 3600 - 60,) * 2)
        before = self.stamp()
        for export in (False, True):
            with self.subTest(export=export):
                status, where, err = self.run_shell(self.setting("KIV_REFRESH", "no", export), "kiv fresh")
                self.assertEqual((status, where, err), (1, self.drives["C"], miss("FRESH") + built("C", "3 hours")))
                self.assertEqual(self.stamp(), before)
        # Any other value refreshes.
        status, where, err = self.run_shell(self.setting("KIV_REFRESH", "yes"), "kiv fresh")
        self.assertEqual((status, where, err), (0, self.path("C", "Projects/fresh"), refreshed("C", "4 directories")))

    def test_the_hint_for_a_tree_file_not_built_yet_stays(self):
        self.map_drive("E")
        status, where, err = self.run_shell("kiv nothing-here", env={"DOZA": "e"})
        hint = ('zera2: E:/DirTree.kiv is not built yet: "kiv -se" builds it (drive E is %s)\n'
                % self.drives["E"]).encode()
        self.assertEqual((status, err), (1, b"E:/DirTree.kiv: No such file or directory\n" + hint))

    def test_completion_never_rebuilds(self):
        # Not even with the variable in the shell's environment.
        if self.shell == "fish":
            complete = "complete -C 'kiv fresh'; complete -C 'kiv d:nothing'"
        elif self.shell == "zsh":
            complete = "for w in fresh d:nothing; do __zera2_compctl $w ''; (( $#reply )) && print -rl -- $reply; done"
        else:
            complete = 'for w in fresh d:nothing; do __zera2_matches "$w" && printf "%s\\n" "${__zera2_found[@]}"; done'
        self.mkdirs("C", "Projects/fresh")
        before = self.stamp()
        status, where, err = self.run_shell(complete + "; true", env={"ZERA2_MISS": "refresh"})
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(self.stamp(), before)


class BashRefresh(ShellRefresh):
    shell = "bash"


class ZshRefresh(ShellRefresh):
    shell = "zsh"


class FishRefresh(ShellRefresh):
    shell = "fish"


del ShellRefresh
