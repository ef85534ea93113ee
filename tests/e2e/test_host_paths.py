"""What the program hands a shell function that names its shell in
ZERA2_SHELL: the chosen directory's host path alone, on one line, in the
command file (below the drive's root as the table states it, or as the
shell's cd names a typed path); host paths from -t; and the words, builds
and hints that the functions no longer work out for themselves. Without
the variable the command file keeps its two lines."""

import os
import unittest

from harness import World, mask_seconds, posix_only


@posix_only
class HostPaths(World):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "Projects/apps", "docs/manual", "real/sub", "real/x", "x", "with space")
        self.mkdirs("D", "work/zera2")
        os.symlink("real/sub", self.path("C", "link"))
        self.run_zera2("-scd")
        self.output = os.path.join(self.base, "command")

    def jump(self, *args, env=None, cwd=None, shell="bash"):
        """Runs a jump as the functions do; the status, the command file's
        bytes and standard error."""
        with open(self.output, "wb"):
            pass
        env = dict(env or {})
        if shell is not None:
            env.setdefault("ZERA2_SHELL", shell)
        result = self.run_zera2("-o" + self.output, *args, env=env, cwd=cwd)
        with open(self.output, "rb") as f:
            return result.status, f.read(), mask_seconds(result.err.decode("latin-1"))

    def test_the_command_file_holds_the_host_path_alone(self):
        # A root given through a link stays as given: the shell's own cd
        # names it so. "." and ".." are resolved from where the program
        # stands, without links, as before.
        stated = os.path.join(self.base, "c-by-link")
        os.symlink(self.drives["C"], stated)
        c = self.drives["C"].encode()
        # A ".." after a link is the link target's parent for the program
        # and the name before it for a shell's cd: the resolved root then,
        # never a drive's namesake beside the link.
        beside = os.path.join(self.base, "beside")
        os.makedirs(os.path.join(beside, "Projects", "apps"))
        os.symlink(os.path.join(self.drives["C"], "real"), os.path.join(beside, "to-real"))
        through_parent = os.path.join(beside, "to-real", "..")
        cases = [
            ("a single match", ["apps"], {}, None, c + b"/Projects/apps\n"),
            ("another drive", ["d:zera2"], {}, None, self.path("D", "work/zera2").encode() + b"\n"),
            ("the root of the drive", ["/"], {}, None, c + b"\n"),
            ("the parent, from a link", [".."], {}, self.path("C", "link"), c + b"/real\n"),
            ("the current directory", ["."], {}, self.path("C", "docs"), c + b"/docs\n"),
            ("a root as the table states it", ["manual"], {"KIV_DRIVE_C": stated + "//"}, None,
             stated.encode() + b"/docs/manual\n"),
            ("the root itself as stated", ["/"], {"KIV_DRIVE_C": stated}, None, stated.encode() + b"\n"),
            ("a name with a blank", ["with sp"], {}, None, c + b"/with space\n"),
            ("a root stated with .. after a link", ["apps"], {"KIV_DRIVE_C": through_parent}, None,
             c + b"/Projects/apps\n"),
            ("a home with .. after a link, in the default table", ["apps"],
             {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": through_parent}, self.drives["C"],
             c + b"/Projects/apps\n"),
            ("a root stated with .. that cd takes as the program does", ["manual"],
             {"KIV_DRIVE_C": stated + "/docs/.."}, None, stated.encode() + b"/docs/../docs/manual\n"),
        ]
        for label, args, env, cwd, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.jump(*args, env=env, cwd=cwd), (0, expected, ""))

    def test_typed_paths_are_taken_as_the_shells_cd_takes_them(self):
        # From the directory the shell names (PWD, where it is the working
        # directory), "." and ".." taken away name by name: "../x" from the
        # link to real/sub is the link's sibling x, as "cd ../x" has it.
        link = self.path("C", "link")
        os.makedirs(self.path("C", "a\\b"))
        os.makedirs(self.path("C", "a", "b"))
        c = self.drives["C"]
        cases = [
            ("../x from a link", ["../x"], {"PWD": link}, link, c + "/x"),
            ("./ from a link", ["./"], {"PWD": link}, link, link),
            ("a PWD that is not the working directory is passed by", ["../x"], {"PWD": self.path("C", "docs")},
             link, c + "/real/x"),
            ("a relative PWD is passed by", ["../x"], {"PWD": "link"}, link, c + "/real/x"),
            ("an absolute path with ..", [c + "/link/../docs/"], {}, None, c + "/docs"),
            ("a backslash in a name", ["./a\\b"], {}, None, c + "/a\\b"),
            ("the slash beside it", ["./a/b"], {}, None, c + "/a/b"),
            ("a drive path, as completion once wrote it", ["d:/work/"], {}, None, self.path("D", "work")),
        ]
        for label, args, env, cwd, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.jump(*args, env=env, cwd=cwd), (0, expected.encode() + b"\n", ""))
        # The drive-form command file gets the same directory.
        status, written, _ = self.jump("../x", env={"PWD": link}, cwd=link, shell=None)
        self.assertEqual((status, written), (0, b'@C:\r\n@cd "\\x"'))

    def test_a_path_of_one_name_with_its_slash_is_entered(self):
        # As completion writes it; without the final "/" it stays a fragment.
        table = {"KIV_DRIVE_C": "/", "KIV_DRIVE_D": None}
        self.assertEqual(self.jump("/tmp/", env=table), (0, b"/tmp\n", ""))
        status, written, err = self.jump("/tmp/", env=table, shell=None)
        self.assertNotEqual(written, b'@C:\r\n@cd "\\tmp"')

    def test_a_path_one_line_cannot_carry_is_refused(self):
        os.makedirs(self.path("C", "two\nlines"))
        status, written, err = self.jump("./two\nlines")
        self.assertEqual((status, written), (1, b""))
        self.assertEqual(err, "zera2: the chosen directory's path holds a line feed, which no shell can be "
                              "handed; the directory is unchanged\n")

    def test_the_listing_gives_host_paths(self):
        c = self.drives["C"]
        self.mkdirs("C", "lib2/libsub/deep")
        self.run_zera2("-sc")
        env = {"ZERA2_SHELL": "bash"}
        cases = [
            ("a fragment", ["apps"], ["1", c + "/Projects/apps"]),
            ("a special target", [".."], ["1", c]),
            # A host path below a drive's root is searched as the drive
            # path it names: with its last "/", the folders below it.
            ("a host path with its slash", [c + "/lib2/libsub/"], ["1", c + "/lib2/libsub/deep"]),
            ("a host path from . ", ["./lib2/libsub/"], ["1", c + "/lib2/libsub/deep"]),
            ("the root", ["/"], ["1", c]),
            # Below a drive's root, every folder of the drive, ranked.
            ("a drive's root with its slash", [self.drives["D"] + "/"],
             ["2", self.path("D", "work"), self.path("D", "work/zera2")]),
        ]
        for label, args, expected in cases:
            with self.subTest(label):
                result = self.run_zera2("-t", *args, env=env, cwd=self.path("C", "docs") if args == [".."] else None)
                self.assertEqual((result.status, result.out.decode().split("\n")), (0, expected + [""]))
        # A root stated through a link as long as the root itself: a host
        # path written from either is read as the drive's.
        link = os.path.join(self.base, "L")
        os.symlink(c, link)
        for written in (c, link):
            with self.subTest(root_written_as=written):
                result = self.run_zera2("-t", written + "/lib2/libsub/", env=dict(env, KIV_DRIVE_C=link))
                self.assertEqual(result.out.decode(), "1\n" + link + "/lib2/libsub/deep\n")
        # Without the variable, drive paths as ever.
        self.assertEqual(self.run_zera2("-t", "apps").out, b"1\nC:/Projects/apps\n")

    def test_the_shells_own_words(self):
        cases = [
            (["--help"], "Usage:\tkiv ", "See 'man zera2' for the options, the drives and the menu keys.\n"),
            (["-p", "--help"], "Usage:\tkpushd ", "See 'man zera2'"),
            (["apps", "--version"], "zera2 1.", None),
        ]
        for args, shown, last in cases:
            with self.subTest(args=args):
                result = self.run_zera2(*args, env={"ZERA2_SHELL": "zsh"})
                out = result.out.decode()
                self.assertEqual((result.status, result.err), (0, b""))
                self.assertIn(shown, out)
                if last:
                    self.assertTrue(out.endswith(last) or last in out, out)
        # The bare program keeps its answers: the banner with status 1, and
        # "--version" a search string like any other.
        self.assertEqual(self.run_zera2("--help").status, 1)
        self.assertEqual(self.run_zera2("-t", "--version").out, b"0\n")

    def test_a_run_that_only_builds_says_what_it_built(self):
        gone = os.path.join(self.base, "gone")
        self.map_drive("E", gone)
        os.rmdir(gone)
        cases = [
            ("the current drive", ["-s"], self.path("D", "work"), 0, "D: 2 directories\n", ""),
            ("in the order typed, each once", ["-SD", "-scC", "-sd"], None, 0,
             "D: 2 directories\nC: 9 directories\n", ""),
            ("a drive not in the table", ["-sqd"], None, 1, "D: 2 directories\n",
             "Q:/DirTree.kiv: No such file or directory\n"
             "zera2: drive Q is not in the drive table: export KIV_DRIVE_Q=/path adds it\n"),
            ("a drive without its root", ["-se"], None, 1, "",
             "E:/DirTree.kiv: No such file or directory\n"
             "zera2: drive E is %s, which is not a directory (KIV_DRIVE_E sets it)\n" % gone),
        ]
        for label, args, cwd, code, out, err in cases:
            with self.subTest(label):
                result = self.run_zera2(*args, env={"ZERA2_SHELL": "bash"}, cwd=cwd)
                self.assertEqual((result.status, result.out.decode(), result.err.decode()), (code, out, err))
        # A build with a search, or the bare program, says nothing of it.
        self.assertEqual(self.run_zera2("-sc").status, 1)
        self.assertEqual(self.run_zera2("-sc", "-t", ":", env={"ZERA2_SHELL": "bash"}).out, b"0\n")

    def test_the_hint_after_a_tree_file_that_cannot_be_read(self):
        os.unlink(self.path("D", "DirTree.kiv"))
        home = os.path.join(self.base, "home")
        os.makedirs(home)
        not_built = ("D:/DirTree.kiv: No such file or directory\n"
                     'zera2: D:/DirTree.kiv is not built yet: "kiv -sd" builds it (drive D is %s)\n'
                     % self.drives["D"])
        no_q = "Q:/DirTree.kiv: No such file or directory\nzera2: drive Q is not in the drive table: "
        default_table = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home}
        cases = [
            ("not built yet", ["d:zera2"], {}, not_built),
            ("kpushd, the same", ["-p", "d:zera2"], {}, not_built),
            ("a drive not in a table of the shell's", ["q:x"], {}, no_q + "export KIV_DRIVE_Q=/path adds it\n"),
            ("fish says it its way", ["q:x"], {"ZERA2_SHELL": "fish"}, no_q + "set -gx KIV_DRIVE_Q /path adds it\n"),
            ("with no table set, the settings file", ["q:x"], default_table,
             no_q + "the line KIV_DRIVE_Q=/path in ~/.config/environment.d/zera2.conf adds it\n"),
            # Without an absolute HOME there is no settings file to name.
            ("with no home, the environment", ["q:x"], {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None},
             no_q + "export KIV_DRIVE_Q=/path adds it\n"),
            ("with a relative home, the same", ["q:x"], {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": "home"},
             no_q + "export KIV_DRIVE_Q=/path adds it\n"),
            ("no drive letter, no hint", ["1:x"], {}, "1:/DirTree.kiv: No such file or directory\n"),
            # A build says for itself, a live scan reads no tree file.
            ("a build and a search", ["-sc", "d:zera2"], {}, "D:/DirTree.kiv: No such file or directory\n"),
            ("a miss after a refresh", ["nothing-here"], {},
             'zera2: C: refreshed (9 directories, #.## s)\nCan\'t find "NOTHING-HERE".\n'
             "C:/DirTree.kiv was built 0 seconds ago\n"),
            ("no refresh with KIV_REFRESH=no", ["nothing-here"], {"KIV_REFRESH": "no"},
             'Can\'t find "NOTHING-HERE".\nC:/DirTree.kiv was built 0 seconds ago\n'),
        ]
        for label, args, env, err in cases:
            with self.subTest(label):
                status, written, said = self.jump(*args, env=env)
                self.assertEqual((status, written, said), (1, b"", err))
        # The bare program adds no hint.
        status, _, said = self.jump("d:zera2", shell=None)
        self.assertEqual((status, said), (1, "D:/DirTree.kiv: No such file or directory\n"))


if __name__ == "__main__":
    unittest.main()
