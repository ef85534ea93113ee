"""The shell functions kiv and kpushd in the real shells: the user's own
shell lands in the chosen directory, nothing in the command file ever runs,
and every other outcome leaves the shell where it was."""

import os
import shlex
import shutil
import subprocess
import time
import unittest

from harness import NOBODY, TmuxTerminal, World, ZERA2, can_drop_privileges, mask_seconds

# The shell files as the build writes them, with its version inside; the
# templates in shell/ are what the linters read.
BUILD_DIR = os.path.dirname(ZERA2)
BASH_FILE = os.path.join(BUILD_DIR, "kiv.bash")
FISH_FILE = os.path.join(BUILD_DIR, "kiv.fish")
SHELL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell")
BASH_SOURCE = os.path.abspath(os.path.join(SHELL_DIR, "kiv.bash"))
FISH_SOURCE = os.path.abspath(os.path.join(SHELL_DIR, "kiv.fish"))
MANUAL = os.path.join(BUILD_DIR, "zera2.1")

HOSTILE = ['a"; touch pwned; "b', "$(touch pwned)", "`touch pwned`", "with  space", "it's"]

# What a function shows after a search that finds nothing on drive C of
# the world below (12 directories): the refresh, the message, the age.
def refreshed_miss(fragment):
    return ("zera2: C: refreshed (12 directories, #.## s)\n"
            f'Can\'t find "{fragment}".\n'
            "C:/DirTree.kiv was built 0 seconds ago\n")


def last_line(out):
    """The last line of a shell's output, after what the program erased."""
    return out.split("\n")[-2].split("\x1b[K")[-1]


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Shells:
    """What differs between the shells: how one is started, how a file is
    loaded, how text is quoted and how a status is read."""

    table = {
        "bash": (["bash", "--norc", "--noprofile", "-c"], BASH_FILE, shlex.quote, "$?"),
        "zsh": (["zsh", "-f", "-c"], BASH_FILE, shlex.quote, "$?"),
        "fish": (["fish", "--no-config", "-c"], FISH_FILE, fish_quote, "$status"),
    }


class ShellWorld(World):
    shell = None

    def setUp(self):
        if shutil.which(self.shell) is None:
            self.skipTest(self.shell + " is not installed")
        super().setUp()
        self.command, self.file, self.quote, self.status_word = Shells.table[self.shell]
        self.bin = os.path.dirname(ZERA2)
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        self.mkdirs("C", "Projects/apps/src", "Projects/web", "docs/manual")
        self.mkdirs("D", "work/zera2")
        for name in HOSTILE:
            self.mkdirs("C", "hostile/" + name)
        self.build_trees()

    def build_trees(self):
        self.run_zera2("-scd")

    def run_shell(self, *lines, env=None, cwd=None, path_first=None, prelude=()):
        """Runs the lines after the file is sourced (and the lines of the
        prelude before, as a start-up file does)."""
        q = self.quote
        script = "\n".join(list(prelude) + [f"source {q(self.file)}", f"cd {q(cwd or self.drives['C'])}"]
                            + list(lines))
        environment = self.environment(env)
        environment["PATH"] = (path_first + ":" if path_first else "") + self.bin + ":" + environment["PATH"]
        environment["TMPDIR"] = self.tmp
        environment.setdefault("HOME", self.base)
        process = subprocess.run(self.command + [script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, env=environment, timeout=60, cwd=self.base)
        return process.returncode, process.stdout.decode(errors="replace"), process.stderr.decode(errors="replace")

    def kiv(self, *args, function="kiv", env=None, cwd=None, path_first=None, prelude=()):
        """Runs the function; gives its status, the shell's directory after
        it, and what it wrote. A failure does not end the shell, whatever
        its options."""
        call = " ".join([function] + [self.quote(a) for a in args])
        if self.shell == "fish":
            status = [call, f"echo status={self.status_word}"]
        else:
            status = [f"{call} && echo status=0 || echo status=$?"]
        code, out, err = self.run_shell(*status, "pwd", env=env, cwd=cwd, path_first=path_first, prelude=prelude)
        self.assertEqual(code, 0, (out, err))
        lines = out.split("\n")
        return int(lines[-3].split("=")[1]), lines[-2], "\n".join(lines[:-3]), err

    def assert_no_temporary_file(self):
        self.assertEqual(os.listdir(self.tmp), [])

    # --- the cases, run for every shell ----------------------------------------

    def test_single_match(self):
        status, where, _, err = self.kiv("apps")
        self.assertEqual((status, where, err), (0, self.path("C", "Projects/apps"), ""))
        self.assert_no_temporary_file()

    def test_other_drive_and_special_targets(self):
        # Standing in a link on C to a folder of D, the shell is on D: ".."
        # is D's root, from where the shell stands without links.
        os.symlink(self.path("D", "work"), self.path("C", "to-work"))
        cases = [
            (["d:zera2"], None, self.path("D", "work/zera2")),
            (["/"], self.path("C", "docs/manual"), self.drives["C"]),
            ([".."], self.path("C", "docs/manual"), self.path("C", "docs")),
            (["d:/"], None, self.drives["D"]),
            ([".."], self.path("C", "to-work"), self.drives["D"]),
        ]
        for args, cwd, expected in cases:
            with self.subTest(args=args):
                status, where, _, err = self.kiv(*args, cwd=cwd)
                self.assertEqual((status, where), (0, expected), err)

    def test_default_drive_table(self):
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, "inner"))
        env = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home}
        status, where, _, err = self.kiv("/", env=env, cwd=os.path.join(home, "inner"))
        self.assertEqual((status, where), (0, home), err)

    def test_drive_table_as_the_program_reads_it(self):
        # Only exported KIV_DRIVE_* count; once one is, the defaults are
        # gone; a root may end in a slash.
        elsewhere = os.path.join(self.base, "elsewhere")
        os.makedirs(elsewhere)
        root = self.drives["C"]
        cases = [
            ("trailing slash", {"KIV_DRIVE_C": root + "/"}, ["apps"], 0, self.path("C", "Projects/apps")),
            ("trailing slash, whole path", {"KIV_DRIVE_C": root + "/"}, ["C:/docs"], 0, self.path("C", "docs")),
            ("only D mapped", {"KIV_DRIVE_C": None}, ["C:" + elsewhere], 1, root),
        ]
        for label, env, args, code, expected in cases:
            with self.subTest(label):
                status, where, _, err = self.kiv(*args, env=env, cwd=root)
                self.assertEqual((status, where), (code, expected), err)

    def by_hand(self, letter):
        """What the hint says of a drive missing from a table of the
        shell's own."""
        if self.shell == "fish":
            return f"set -gx KIV_DRIVE_{letter} /path adds it"
        return f"export KIV_DRIVE_{letter}=/path adds it"

    def set_unexported(self, name, value):
        """The shell line that sets a variable of the shell alone."""
        if self.shell == "fish":
            return f"set -g {name} {self.quote(value)}"
        return f"{name}={self.quote(value)}"

    def test_drive_variables_the_shell_does_not_export_count_for_nothing(self):
        # The program sees only exported variables; the functions' table
        # is the same: an unexported E is no drive, and beside no exported
        # one the defaults stay.
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, "inner"))
        docs = self.path("C", "docs")
        no_e = ("E:/DirTree.kiv: No such file or directory\n"
                "zera2: drive E is not in the drive table: %s\n" % self.by_hand("E"))
        cases = [
            ("a whole path on E", "KIV_DRIVE_E", self.drives["D"], ["E:/work"], {}, None, 1, self.drives["C"], no_e),
            ("a search on E", "KIV_DRIVE_E", self.drives["D"], ["e:zera2"], {}, None, 1, self.drives["C"], no_e),
            ("E would be the current drive", "KIV_DRIVE_E", docs, ["nothing-here"], {}, docs, 1, docs,
             refreshed_miss("NOTHING-HERE")),
            ("the defaults stay", "KIV_DRIVE_Q", self.drives["D"], ["H:/inner"],
             {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home}, None, 0, os.path.join(home, "inner"), ""),
        ]
        for label, name, value, args, env, cwd, code, expected, said in cases:
            with self.subTest(label):
                call = " ".join(["kiv"] + [self.quote(a) for a in args])
                _, out, err = self.run_shell(self.set_unexported(name, value), call, f"echo status={self.status_word}",
                                             "pwd", env=env, cwd=cwd)
                lines = out.split("\n")
                self.assertEqual((int(lines[-3].split("=")[1]), lines[-2], mask_seconds(err)), (code, expected, said))

    def test_current_and_parent_directory_of_another_drive(self):
        # From a directory on C: D's current directory is its root, which
        # has no parent; E's root holds C's, so its current directory is
        # the shell's; F's root begins with D's root's name but lies beside
        # it. The shell lands where the program resolves the target.
        self.map_drive("E", self.base)
        self.write_tree("E", [])
        self.map_drive("F", self.drives["D"] + "x")
        self.mkdirs("F", "in")
        manual = self.path("C", "docs/manual")
        cases = [(manual, "D:."), (manual, "D:.."), (manual, "E:."), (manual, "E:.."), (self.path("F", "in"), "D:."),
                 (self.path("F", "in"), "D:..")]
        for cwd, target in cases:
            with self.subTest(cwd=cwd, target=target):
                said = self.run_zera2("-t", target, cwd=cwd).out.split(b"\n")
                if said[0] == b"0":
                    code, expected = 1, cwd
                else:
                    self.assertEqual(said[0], b"1")
                    resolved = said[1].decode().split(" (")[1].rstrip(")")
                    code, expected = 0, os.path.normpath(self.drives[resolved[0]] + resolved[2:])
                status, where, _, err = self.kiv(target, cwd=cwd)
                self.assertEqual((status, where), (code, expected), err)
        self.assertEqual(self.kiv("E:..", cwd=manual)[:2], (0, self.path("C", "docs")))
        self.assertEqual(self.kiv("D:.", cwd=manual)[:2], (0, self.drives["D"]))

    def test_drive_table_file_for_a_shell_without_one(self):
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, ".config", "environment.d"))
        with open(os.path.join(home, ".config", "environment.d", "zera2.conf"), "w") as f:
            f.write("# the drives\n"
                    f"KIV_DRIVE_C={self.drives['C']}\n"
                    "KIV_DRIVE_E=$(touch pwned)\n"
                    "PATH=/nowhere\n"
                    f"KIV_DRIVE_D={self.drives['D']}")  # no line end
        unset = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home}
        cases = [
            ("from the file", unset, ["d:zera2"], 0, self.path("D", "work/zera2")),
            ("the shell's own table wins", dict(unset, KIV_DRIVE_D=self.drives["C"]), ["d:zera2"], 1,
             self.drives["C"]),
        ]
        for label, env, args, code, expected in cases:
            with self.subTest(label):
                status, where, _, err = self.kiv(*args, env=env)
                self.assertEqual((status, where), (code, expected), err)
        self.assertFalse(os.path.exists(os.path.join(self.drives["C"], "pwned")))
        self.assertFalse(os.path.exists(os.path.join(self.base, "pwned")))

    def test_a_missing_tree_file_says_how_to_build_it(self):
        os.unlink(self.path("D", "DirTree.kiv"))
        hint = ('zera2: D:/DirTree.kiv is not built yet: "kiv -sd" builds it (drive D is %s)\n'
                % self.drives["D"])
        missing = "D:/DirTree.kiv: No such file or directory\n"
        cases = [
            ("the drive named", ["d:zera2"], {}, missing + hint),
            ("DOZA's drive after the current one", ["nothing-here"], {"DOZA": "d"}, missing + hint),
            ("the current drive has its file", ["c:nothing-here"], {}, refreshed_miss("NOTHING-HERE")),
            ("a live scan", ["-n", "nothing-here"], {"DOZA": "d"}, None),
            ("a live scan asked for after the fragment", ["nothing-here", "-n"], {"DOZA": "d"}, None),
            # A path typed as a path reads no tree file: the program's own
            # line alone says why it cannot be entered.
            ("a typed path that names nothing", ["./nothing-here"], {"DOZA": "d"},
             "./nothing-here: No such file or directory\n"),
            ("a typed path up", ["../nothing-here"], {"DOZA": "d"}, "../nothing-here: No such file or directory\n"),
            ("an absolute path on no drive", [self.base], {"DOZA": "d"},
             "zera2: %s lies on no drive of KIV_DRIVE_A .. KIV_DRIVE_Z\n" % self.base),
        ]
        for label, args, env, err in cases:
            with self.subTest(label):
                status, where, _, got = self.kiv(*args, env=env)
                self.assertEqual(status, 1)
                if err is None:
                    self.assertNotIn("is not built yet", got)
                else:
                    self.assertEqual(mask_seconds(got), err)

    def test_kpushd_keeps_the_old_directory(self):
        start = self.path("C", "docs")
        code, out, err = self.run_shell("kpushd apps >/dev/null", "pwd", "popd >/dev/null", "pwd", cwd=start)
        self.assertEqual(out.split("\n")[-3:], [self.path("C", "Projects/apps"), start, ""], err)
        self.assert_no_temporary_file()

    def test_outcomes_that_stay(self):
        start = self.path("C", "docs")
        cases = [
            # The functions are handed host paths, as completion inserts them.
            (["-t", "apps"], 0, "1\n" + self.path("C", "Projects/apps"), ""),
            (["nothing-like-it"], 1, "", refreshed_miss("NOTHING-LIKE-IT")),
            (["-h"], 1, "Usage:", ""),
            (["q:apps"], 1, "", "Q:/DirTree.kiv: No such file or directory\n"
                                "zera2: drive Q is not in the drive table: %s\n" % self.by_hand("Q")),
            (["-wC:/docs"], 0, "", ""),
        ]
        opener = os.path.join(self.base, "bin-opener")
        os.makedirs(opener, exist_ok=True)
        with open(os.path.join(opener, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(opener, "xdg-open"), 0o755)
        for args, expected_status, shown, said in cases:
            with self.subTest(args=args):
                status, where, out, err = self.kiv(*args, cwd=start, path_first=opener)
                self.assertEqual((status, where), (expected_status, start))
                # What the program shows, after the lines it erased.
                shown_now = out.split("\x1b[K")[-1]
                if shown:
                    self.assertIn(shown, shown_now)
                else:
                    self.assertEqual(shown_now, "", out)
                self.assertEqual(mask_seconds(err), said)
                self.assert_no_temporary_file()

    def test_not_found_message(self):
        status, _, _, err = self.kiv("nothing-like-it")
        self.assertEqual(status, 1)
        self.assertIn('Can\'t find "NOTHING-LIKE-IT".', err)

    def test_hostile_names_are_entered_literally(self):
        for name in HOSTILE:
            with self.subTest(name=name):
                status, where, _, err = self.kiv("hostile/" + name)
                self.assertEqual((status, where), (0, self.path("C", "hostile", name)), err)
        for folder, _, files in os.walk(self.base):
            self.assertNotIn("pwned", files, folder)

    def test_help(self):
        for function, name in (("kiv", "kiv"), ("kpushd", "kpushd")):
            with self.subTest(function=function):
                status, where, out, _ = self.kiv("--help", function=function)
                self.assertEqual(status, 0)
                self.assertIn(f"Usage:\t{name}  [-s[drive_letters...]]  [drive:]search_string", out)
                self.assertTrue(out.rstrip("\n").endswith("See 'man zera2' for the options, the drives and the menu keys."))

    def test_command_files_of_another_form_change_nothing(self):
        fake = os.path.join(self.base, "fake")
        os.makedirs(fake)
        contents = [
            ("one line, a command", 'touch pwned'),
            ("a third line", '@C:\r\n@cd "\\docs"\r\n@touch pwned'),
            ("no carriage return after the drive", '@C:\n@cd "\\docs"'),
            ("the path without quotation marks", '@C:\r\n@cd \\docs'),
            ("a drive letter in lower case", '@c:\r\n@cd "\\docs"'),
            ("a drive not in the table", '@Q:\r\n@cd "\\docs"'),
            ("a command substitution for the cd", '@C:\r\n$(touch pwned)'),
        ]
        start = self.path("C", "Projects")
        for label, content in contents:
            with self.subTest(label, content=content):
                with open(os.path.join(fake, "content"), "w") as f:
                    f.write(content)
                script = os.path.join(fake, "zera2")
                with open(script, "w") as f:
                    f.write('#!/bin/sh\nfor a; do case $a in -o*) f=${a#-o};; esac; done\n'
                            f'cat "{fake}/content" > "$f"\n')
                os.chmod(script, 0o755)
                status, where, _, err = self.kiv("x", cwd=start, path_first=fake)
                self.assertEqual((status, where), (1, start))
                self.assertIn("not in the expected form", err)
                self.assert_no_temporary_file()
        for folder, _, files in os.walk(self.base):
            self.assertNotIn("pwned", files, folder)


    def status_line(self, call):
        """The line that runs `call` and prints its status, whatever the
        shell's errexit."""
        if self.shell == "fish":
            return f"{call}; echo status=$status"
        return f"{call} && echo status=0 || echo status=$?"

    # What each shell's users commonly set before the functions are loaded.
    user_set_ups = {
        "bash": [
            ("set -euo pipefail", ["set -euo pipefail"]),
            ("nocasematch", ["shopt -s nocasematch"]),
            ("aliases named like the commands the functions run",
             ["shopt -s expand_aliases", "alias rm='rm -i' printf='printf X' builtin='echo B' command='echo C'",
              "alias local='echo L' read='echo R' test='echo T' shift='echo S' umask='echo U'"]),
            ("functions named like the builtins the functions run",
             ["read() { echo R; }", "rm() { echo M; }"]),
        ],
        "zsh": [
            ("no_unset, err_exit, pipe_fail", ["setopt no_unset err_exit pipe_fail"]),
            ("global aliases", ["alias -g H='| head' G='| grep' L='| less' T='| tail' M='| more' C='| cat'"]),
            ("aliases named like the commands the functions run",
             ["alias rm='rm -i' printf='printf X' builtin='echo B' command='echo C' read='echo R' test='echo T'"]),
            ("ksh_arrays, sh_word_split", ["setopt ksh_arrays sh_word_split"]),
            ("functions named like the builtins the functions run",
             ["read() { echo R; }", "rm() { echo M; }"]),
        ],
        "fish": [
            ("aliases named like the commands the functions run",
             ["alias rm='rm -i'", "alias printf='printf X'", "alias random='echo 4'", "alias umask='echo U'"]),
        ],
    }

    def test_the_users_own_shell_set_up(self):
        # A jump, "..", kpushd and popd, a build, and the hint after a miss
        # on a drive in capitals, each giving the shell its status; then a
        # jump with the default drive table (drive H at drive C's root).
        os.unlink(self.path("D", "DirTree.kiv"))
        lines = ["kiv apps", "pwd", "kiv ..", "pwd",
                 self.status_line("kpushd manual >/dev/null"), "pwd", "popd >/dev/null", "pwd",
                 self.status_line("kiv -s"), self.status_line("kiv D:zera2"), "pwd"]
        default_table = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": self.drives["C"]}
        projects = self.path("C", "Projects")
        expected = [self.path("C", "Projects/apps"), projects, "status=0",
                    self.path("C", "docs/manual"), projects, "C: 12 directories", "status=0", "status=1", projects]
        hint = ("D:/DirTree.kiv: No such file or directory\n"
                'zera2: D:/DirTree.kiv is not built yet: "kiv -sd" builds it (drive D is %s)\n' % self.drives["D"])
        for label, prelude in self.user_set_ups[self.shell]:
            with self.subTest(label):
                code, out, err = self.run_shell(*lines, prelude=prelude)
                self.assertEqual((code, out.replace("\x1b[K", "").split("\n")[:-1], err), (0, expected, hint))
                code, out, err = self.run_shell(self.status_line("kiv apps"), "pwd", prelude=prelude,
                                                env=default_table)
                self.assertEqual((code, out.replace("\x1b[K", "").split("\n")[:-1], err),
                                 (0, ["status=0", self.path("C", "Projects/apps")], ""))

    def test_a_build_alone_says_what_it_built(self):
        # "kiv -s" as zera2-rebuild says it, status 0 when every build
        # succeeded; the bare program keeps its status 1.
        c_built, d_built = "C: 12 directories", "D: 2 directories"
        cases = [
            ("the current drive", ["-s"], None, 0, [c_built], ""),
            ("the current drive, from D", ["-s"], self.path("D", "work"), 0, [d_built], ""),
            ("one drive", ["-sd"], None, 0, [d_built], ""),
            ("two drives, in their order", ["-SD", "-sc"], None, 0, [d_built, c_built], ""),
            ("a letter twice", ["-scC"], None, 0, [c_built], ""),
            ("a drive not in the table", ["-sqd"], None, 1, [d_built],
             "Q:/DirTree.kiv: No such file or directory\n"
             "zera2: drive Q is not in the drive table: %s\n" % self.by_hand("Q")),
            ("no drive letter: the program's own answer", ["-s1"], None, 1, [],
             "1:/DirTree.kiv: No such file or directory\n"),
        ]
        for label, args, cwd, code, said, err in cases:
            with self.subTest(label):
                status, _, out, got = self.kiv(*args, cwd=cwd)
                self.assertEqual((status, out.split("\n") if out else [], got), (code, said, err))
        self.assertEqual(self.run_zera2("-sc").status, 1)
        # A build that fails is not reported as done.
        os.unlink(self.path("D", "DirTree.kiv"))
        os.mkdir(self.path("D", "DirTree.kiv"))
        status, _, out, err = self.kiv("-scd")
        self.assertEqual((status, out), (1, c_built))
        self.assertIn("D:/DirTree.kiv", err)

    def test_the_hint_names_the_drive_where_the_search_ended(self):
        # The drives are searched in their order, on past a drive only when
        # its tree file can be read: the hint is about the drive where the
        # search stopped, and never offers to build a drive with no root.
        gone = os.path.join(self.base, "gone")
        self.map_drive("E", gone)
        os.rmdir(gone)
        not_built = 'zera2: D:/DirTree.kiv is not built yet: "kiv -sd" builds it (drive D is %s)\n' % self.drives["D"]
        no_root = "zera2: drive E is %s, which is not a directory (KIV_DRIVE_E sets it)\n" % gone
        no_d = "D:/DirTree.kiv: No such file or directory\n"
        no_e = "E:/DirTree.kiv: No such file or directory\n"
        os.unlink(self.path("D", "DirTree.kiv"))
        cases = [
            ("C, then D", ["cd:zera2"], {}, no_d + not_built),
            ("D first", ["dc:zera2"], {}, no_d + not_built),
            ("a drive without its root", ["e:zera2"], {}, no_e + no_root),
            ("a drive without its root, after C", ["nothing-here"], {"DOZA": "e d"}, no_e + no_root),
        ]
        for label, args, env, said in cases:
            with self.subTest(label):
                status, where, _, err = self.kiv(*args, env=env)
                self.assertEqual((status, mask_seconds(err)), (1, said))
        # The current drive's tree file is there but cannot be read: the
        # search ends there, and D, after it, is not to blame.
        os.unlink(self.path("C", "DirTree.kiv"))
        os.mkdir(self.path("C", "DirTree.kiv"))
        status, where, _, err = self.kiv("nothing-here", env={"DOZA": "d"})
        self.assertEqual(status, 1)
        self.assertIn("C:/DirTree.kiv", err)
        self.assertNotIn("zera2: ", err)

    def test_the_command_file_is_private(self):
        # Whatever the umask: a stand-in for zera2 reports the mode of the
        # file it is given, at the first jump and at the next.
        fake = os.path.join(self.base, "fake")
        os.makedirs(fake)
        report = os.path.join(self.base, "modes")
        with open(os.path.join(fake, "zera2"), "w") as f:
            f.write('#!/bin/sh\nfor a; do case $a in -o*) f=${a#-o};; esac; done\n'
                    f'stat -L -c %a "$f" >>"{report}"\nexit 1\n')
        os.chmod(os.path.join(fake, "zera2"), 0o755)
        code, out, err = self.run_shell("kiv x", "kiv y", "true", prelude=["umask 000"], path_first=fake)
        self.assertEqual(code, 0, err)
        with open(report) as f:
            self.assertEqual(f.read(), "600\n600\n")
        self.assert_no_temporary_file()

    def test_another_users_program_cannot_write_the_command_file(self):
        # Every program the shell starts inherits the command file's
        # descriptor, one that runs as another user (su, setpriv) too:
        # through it, or through the file opened anew, it could hand a jump
        # that writes no path (a listing, a build) a directory of its own.
        if self.shell == "fish":
            self.skipTest("fish keeps no descriptor open between commands")
        if not can_drop_privileges():
            self.skipTest("needs root and setpriv to run a program as another user")
        planted = shlex.quote(self.path("D", "work"))
        attempt = f'printf "%s\\n" {planted} >&"$1" || printf "%s\\n" {planted} >"/dev/fd/$1"'
        run_as_other = " ".join(NOBODY + ["bash", "--norc", "-c", shlex.quote(attempt), "bash"])
        code, out, err = self.run_shell(f'{run_as_other} "$__zera2_fd" 2>/dev/null && echo written || echo refused',
                                        'IFS= read -r line <"/dev/fd/$__zera2_fd"; echo "[$line]"', "kiv apps", "pwd")
        self.assertEqual((code, out, err), (0, "refused\n[]\n" + self.path("C", "Projects/apps") + "\n", ""))

    def test_an_edit_of_the_table_reaches_the_running_shell(self):
        # The shell loaded the functions while zera2.conf held other lines;
        # after the edit its next jump sees the file as it is now, what the
        # user set by hand in between still wins, and the functions export
        # nothing of the file.
        home = os.path.join(self.base, "home")
        folder = os.path.join(home, ".config", "environment.d")
        os.makedirs(folder)
        conf, edited = os.path.join(folder, "zera2.conf"), os.path.join(self.base, "edited")
        elsewhere = os.path.join(self.base, "elsewhere")
        os.makedirs(elsewhere)
        c, d = self.drives["C"], self.drives["D"]
        first = f"KIV_DRIVE_C={c}\nKIV_DRIVE_D={elsewhere}\nKIV_PRUNE=old\n"
        edit = f"KIV_DRIVE_C={c}\nKIV_DRIVE_D={d}\nKIV_PRUNE=node_modules C:/proc\n"
        by_hand = "set -gx {} {}" if self.shell == "fish" else "export {}={}"
        # What the shell exports, as its programs see it.
        exported = ('for v in KIV_DRIVE_C KIV_DRIVE_D KIV_PRUNE ZERA2_FROM_CONF; do'
                    ' printenv $v >/dev/null && echo "$v=$(printenv $v)"; done; true')
        cases = [
            ("the edit is seen", edit, [], [], "status=0"),
            ("a drive set by hand since", edit, [by_hand.format("KIV_DRIVE_D", c)], [f"KIV_DRIVE_D={c}"],
             "status=1"),
            ("KIV_PRUNE set by hand since", edit, [by_hand.format("KIV_PRUNE", "mine")], ["KIV_PRUNE=mine"],
             "status=0"),
            ("lines gone from the file", f"KIV_DRIVE_C={c}\n", [], [], "status=1"),
        ]
        env = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home}
        for label, text, between, variables, jumped in cases:
            with self.subTest(label):
                with open(conf, "w") as f:
                    f.write(first)
                with open(edited, "w") as f:
                    f.write(text)
                code, out, err = self.run_shell(*between, f"cp {self.quote(edited)} {self.quote(conf)}",
                                                self.status_line("kiv d:zera2"), f"sh -c {self.quote(exported)}",
                                                env=env)
                # The status after what a refresh showed.
                lines = [line.split("\r")[-1] for line in out.replace("\x1b[K", "").split("\n")[:-1]]
                self.assertEqual((code, lines[-len(variables) - 1:]), (0, [jumped] + variables), err)

    # --- in a real terminal ----------------------------------------------------

    interactive = {
        "bash": ["bash", "--norc", "--noprofile"],
        "zsh": ["zsh", "-f"],
        "fish": ["fish", "--no-config"],
    }

    def terminal_shell(self):
        """The shell in tmux, with the file sourced and drive C's root as
        its directory."""
        env = self.environment({"PATH": self.bin + ":" + os.environ.get("PATH", ""), "TMPDIR": self.tmp,
                                "HOME": self.base, "TERM": "xterm"})
        tmux = TmuxTerminal(self, self.interactive[self.shell], env, self.quote)
        setup = [f"source {self.quote(self.file)}", f"cd {self.quote(self.drives['C'])}"]
        if self.shell == "zsh":
            setup.append("autoload -Uz compinit && compinit -u -D")
        for line in setup:
            tmux.keys(line, "Enter")
        self.assertEqual(tmux.where(), self.drives["C"])
        return tmux

    def test_menu_in_a_real_terminal(self):
        tmux = self.terminal_shell()
        tmux.keys("kiv c:/", "Enter")  # one match: no menu
        tmux.keys("kiv p", "Enter")
        tmux.wait_for("Select =>")
        menu = tmux.screen()
        self.assertIn("0: C:/", menu)
        entry = [line for line in menu.splitlines() if line.startswith("1: ")][0][3:].strip()
        tmux.keys("1")
        tmux.wait_for("Select => 1")  # what is typed before goes with the key
        self.assertEqual(tmux.where(), self.path("C", entry[3:]))
        self.assert_no_temporary_file_but_the_shells()

    def test_tab_completion_from_the_index(self):
        tmux = self.terminal_shell()
        for typed, expected in (("kiv app", "Projects/apps"), ("kiv d:ze", None), ("kpushd c:manu", "docs/manual")):
            with self.subTest(typed=typed):
                tmux.keys(typed, "Tab")
                time.sleep(0.3)
                tmux.keys("Enter")
                self.assertEqual(tmux.where(), self.path("D", "work/zera2") if expected is None
                                 else self.path("C", expected), tmux.screen())

    def test_tab_completion_lists_several_matches(self):
        self.mkdirs("C", "tools/alpha-lib", "tools/beta-lib", "misc/gamma-lib")
        self.build_trees()
        tmux = self.terminal_shell()
        tmux.keys("kiv lib", "Tab")
        if self.shell == "bash":
            # The first Tab inserts the common beginning, the second lists.
            time.sleep(0.3)
            tmux.keys("Tab")
        for path in ("tools/alpha-lib", "tools/beta-lib", "misc/gamma-lib"):
            tmux.wait_for(self.path("C", path))
        # The word as typed stays on the line, not their common beginning.
        self.assertIn("kiv lib", tmux.screen())
        tmux.keys("C-c")
        self.assertEqual(tmux.where(), self.drives["C"])

    def assert_no_temporary_file_but_the_shells(self):
        """While a fish shell runs, its private command file stands in the
        temporary folder; bash and zsh keep theirs without a name."""
        self.assertEqual(len([n for n in os.listdir(self.tmp) if n.startswith("zera2.")]),
                         1 if self.shell == "fish" else 0, os.listdir(self.tmp))

    def test_names_with_a_carriage_return_or_a_backslash_byte_of_no_kind(self):
        # The second line of the command file has no line end of its own:
        # a carriage return in it belongs to the name.
        for name in ("cr\rname", "end\r"):
            os.makedirs(self.path("C", "odd", name))
        self.build_trees()
        for name in ("cr\rname", "end\r"):
            with self.subTest(name=name):
                status, where, _, err = self.kiv("odd/" + name)
                self.assertEqual((status, where, err), (0, self.path("C", "odd", name), ""))

    def test_relative_temporary_folder(self):
        # The command file's name is taken whole before any change of
        # directory, so nothing is left behind and nothing of that name
        # below the new directory is touched.
        os.makedirs(os.path.join(self.base, "rel"))
        status, where, _, err = self.kiv("apps", env={"TMPDIR": "rel"}, cwd=self.base)
        self.assertEqual((status, where, err), (0, self.path("C", "Projects/apps"), ""))
        self.assertEqual(os.listdir(os.path.join(self.base, "rel")), [])
        self.assertEqual(os.listdir(self.path("C", "Projects/apps")), ["src"])

    def test_the_command_file_goes_to_the_sessions_folder_in_memory(self):
        # XDG_RUNTIME_DIR when it is an absolute path to a directory of the
        # user's own; else TMPDIR, as before.
        runtime = os.path.join(self.base, "run")
        os.makedirs(runtime, mode=0o700)
        foreign = os.path.join(self.base, "foreign")
        os.makedirs(foreign)
        os.chmod(foreign, 0o777)
        os.chown(foreign, 65534, 65534)
        if self.shell == "fish":
            where = "echo file=$__zera2_file"
        else:
            where = "echo file=$(readlink /proc/$$/fd/$__zera2_fd)"
        cases = [
            ("the session's folder", runtime, runtime),
            ("relative", "run", self.tmp),
            ("missing", os.path.join(self.base, "none"), self.tmp),
            ("another user's", foreign, self.tmp),
            ("a file", os.path.join(self.base, "tmp-file"), self.tmp),
        ]
        open(os.path.join(self.base, "tmp-file"), "w").close()
        for name, setting, folder in cases:
            with self.subTest(name):
                code, out, err = self.run_shell("kiv apps", where, "pwd", env={"XDG_RUNTIME_DIR": setting},
                                                cwd=self.base)
                self.assertEqual((code, err), (0, ""))
                lines = out.split("\n")
                self.assertEqual(last_line(out), self.path("C", "Projects/apps"))
                made = lines[-3].split("=", 1)[1]
                self.assertEqual(os.path.dirname(made), folder, out)
                self.assertEqual(os.listdir(runtime), [])
                self.assertEqual(os.listdir(foreign), [])
                self.assert_no_temporary_file()

    def test_version_is_the_manual_pages(self):
        with open(MANUAL) as f:
            version = f.readline().split('"')[3]
        self.assertRegex(version, r"^zera2 \d")
        status, where, out, _ = self.kiv("--version")
        self.assertEqual((status, out), (0, version))

    def test_a_whole_drive_path_is_taken_as_it_is(self):
        # What completion writes: the directory itself, not the matches of
        # its path as a fragment (C:/Projects/web/docs would be one).
        self.mkdirs("C", "Projects/web/docs")
        for argument, expected in (("C:/docs", "docs"), ("c:/Projects/web", "Projects/web"), ("C:/", "")):
            with self.subTest(argument=argument):
                status, where, _, err = self.kiv(argument, cwd=self.path("C", "Projects"))
                self.assertEqual((status, where, err), (0, self.path("C", expected).rstrip("/"), ""))

    def test_one_program_per_jump(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        trace = os.path.join(self.base, "trace")
        q = self.quote
        # "true" marks the end of what loading the file started.
        script = "\n".join([f"source {q(self.file)}", f"cd {q(self.drives['C'])}", shutil.which("true"),
                             "kiv apps", "kiv manual", "kiv d:zera2", "kpushd c:web", "pwd"])
        # LeakSanitizer (in the sanitizer build) cannot run under ptrace.
        environment = self.environment({"TMPDIR": self.tmp, "HOME": self.base, "ASAN_OPTIONS": "detect_leaks=0"})
        environment["PATH"] = self.bin + ":" + environment["PATH"]
        process = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", trace]
                                 + self.command + [script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, env=environment, timeout=60, cwd=self.base)
        self.assertEqual(last_line(process.stdout.decode()), self.path("C", "Projects/web"), process)
        with open(trace) as f:
            started = [line.split('"')[1] for line in f if "execve(" in line and "= 0" in line]
        programs = [os.path.basename(p) for p in started[1:]]
        # Four jumps, four runs of zera2 and nothing else from the first on.
        # The private file's name is removed once: as the file is read,
        # without a program in zsh (its builtin), or when fish ends.
        self.assertEqual(programs.count("zera2"), 4, programs)
        jumps = ["true"] + ["zera2"] * 4
        expected = {"bash": ["rm"] + jumps, "zsh": jumps, "fish": jumps + ["rm"]}
        self.assertEqual(programs, expected[self.shell])
        self.assert_no_temporary_file()

    def test_planted_link_is_never_written_through(self):
        # The private file's first name is known in advance here (a seeded
        # random number); another user's link stands there.
        target = os.path.join(self.base, "target")
        if self.shell == "fish":
            plant = ['random 11; set -l name zera2.$fish_pid.(random).(random); random 11',
                     f'ln -s {self.quote(target)} {self.quote(self.tmp)}/$name']
        else:
            plant = ['RANDOM=11; name=zera2.$$.$RANDOM${RANDOM}1; RANDOM=11',
                     f'ln -s {self.quote(target)} {self.quote(self.tmp)}/"$name"']
        code, out, err = self.run_shell(*plant, "kiv apps", "pwd", f"rm {self.quote(self.tmp)}/zera2.*")
        self.assertEqual((code, last_line(out), err), (0, self.path("C", "Projects/apps"), ""))
        self.assertFalse(os.path.lexists(target))
        self.assert_no_temporary_file()

    def test_completion_never_waits_for_a_build(self):
        if self.shell == "fish":
            # Outside a terminal fish keeps only matches that begin with or
            # hold the word.
            complete = "complete -C 'kiv app'; complete -C 'kiv d:/work/zer'"
        elif self.shell == "zsh":
            complete = "for w in app d:ze; do __zera2_compctl $w ''; (( $#reply )) && print -rl -- $reply; done; true"
        else:
            complete = 'for w in app d:ze; do __zera2_matches "$w" && printf "%s\\n" "${__zera2_found[@]}"; done; true'
        code, out, err = self.run_shell(complete)
        # Host paths, as the shell's cd names them; fish keeps a drive path
        # to the letter typed.
        drive_d = "d:/work/zera2" if self.shell == "fish" else self.path("D", "work/zera2")
        # fish and compctl are given a single match with its "/", as Tab
        # inserts it.
        slash = "" if self.shell == "bash" else "/"
        self.assertEqual((code, out.split("\n")),
                         (0, [self.path("C", "Projects/apps") + slash, drive_d + slash, ""]), err)
        self.hold_lock(self.path("C", "DirTree.kiv"))
        started = time.time()
        code, out, err = self.run_shell(complete.replace("d:ze", "app").replace("d:/work/zer", "app"))
        self.assertEqual((code, out), (0, ""), err)
        self.assertLess(time.time() - started, 30)

    def test_completion_of_options_and_special_targets_is_none(self):
        if self.shell == "fish":
            complete = "for w in -s -sc / . .. '/?'; complete -C \"kiv $w\"; end"
        elif self.shell == "zsh":
            complete = "for w in -s -sc / . .. '/?'; do __zera2_compctl $w ''; (( $#reply )) && print -rl -- $reply; done; true"
        else:
            complete = 'for w in -s -sc / . .. "/?"; do __zera2_matches "$w" && echo "$w"; done; true'
        os.unlink(self.path("C", "DirTree.kiv"))
        code, out, err = self.run_shell(complete)
        self.assertEqual((code, out), (0, ""), err)
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))


class Bash(ShellWorld):
    shell = "bash"

    def test_loading_prints_and_defines_nothing_else(self):
        code, out, err = self.run_shell("declare -F | sort")
        functions = [line.split()[-1] for line in out.splitlines()]
        self.assertEqual([f for f in functions if not f.startswith("__zera2_")], ["kiv", "kpushd"])
        self.assertEqual(err, "")
        # Two variables more: the descriptors of the command file, made as
        # the file is read.
        before = subprocess.run(["bash", "--norc", "-c", "true; compgen -v | sort"], stdout=subprocess.PIPE,
                                text=True).stdout
        after = subprocess.run(["bash", "--norc", "-c", f"source {shlex.quote(BASH_FILE)}; compgen -v | sort"],
                               stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(sorted(before.split() + ["__zera2_fd", "__zera2_twin"]), sorted(after.split()))

    def test_a_number_taken_over_by_a_file_of_the_users_is_left_to_it(self):
        # bash gives the command file the lowest free number from 10; the
        # user's own "exec 10>>log" afterwards takes that number over. The
        # next jump makes a new command file; the log keeps its lines.
        log = os.path.join(self.base, "log")
        with open(log, "w") as f:
            f.write("kept\n")
        code, out, err = self.run_shell(f"LOG={self.quote(log)}", 'eval "exec $__zera2_fd>>\\"\\$LOG\\""',
                                        "kiv apps", "pwd", "kiv -t apps >/dev/null", "kiv manual", "pwd")
        self.assertEqual((code, out, err), (0, self.path("C", "Projects/apps") + "\n" +
                                            self.path("C", "docs/manual") + "\n", ""))
        with open(log) as f:
            self.assertEqual(f.read(), "kept\n")

    @unittest.skipUnless(shutil.which("shellcheck"), "shellcheck is not installed")
    def test_shellcheck(self):
        result = subprocess.run(["shellcheck", "-s", "bash", BASH_SOURCE], stdout=subprocess.PIPE, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

class Zsh(ShellWorld):
    shell = "zsh"

    def test_kiv_is_there_before_and_after_compinit(self):
        # The start-up line before compinit, after it, or without it: kiv
        # is a function at once, and jumps, before any Tab.
        compinit = "autoload -Uz compinit && compinit -u -D"
        for label, before, after in (("no compinit", [], []), ("compinit first", [compinit], []),
                                     ("compinit after", [], [compinit])):
            with self.subTest(label):
                code, out, err = self.run_shell(*after, "whence -w kiv kpushd", "kiv apps", "pwd", prelude=before)
                self.assertEqual((code, out.replace("\x1b[K", "").split("\n"), err),
                                 (0, ["kiv: function", "kpushd: function", self.path("C", "Projects/apps"), ""], ""))


class Fish(ShellWorld):
    shell = "fish"

    def test_a_temporary_folder_of_another_users_holds_no_command_file(self):
        # fish's command file keeps its name between jumps, and zera2 opens
        # it by that name: in another user's folder, that user could put a
        # link to a file of this user's in its place while a jump runs (the
        # path would be written into that file), or a file of their own
        # (the shell would change where it says). /tmp, sticky, instead.
        if os.geteuid() != 0:
            self.skipTest("needs root to give a folder to another user")
        foreign = os.path.join(self.base, "foreign")
        os.makedirs(foreign)
        os.chmod(foreign, 0o777)
        os.chown(foreign, 65534, 65534)
        code, out, err = self.run_shell("kiv apps", "echo file=$__zera2_file", "pwd",
                                        prelude=[f"set -gx TMPDIR {self.quote(foreign)}"], cwd=self.base)
        self.assertEqual((code, err), (0, ""))
        lines = out.split("\n")
        self.assertEqual(lines[-2], self.path("C", "Projects/apps"))
        self.assertEqual(os.path.dirname(lines[-3].split("=", 1)[1]), "/tmp")
        self.assertEqual(os.listdir(foreign), [])


del ShellWorld
