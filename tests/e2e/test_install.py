"""Installation and the manual page: cmake --install puts the program, the
shell files, the completions where each shell finds them, the timed
rebuild and its systemd units and the manual page in place, and the page
renders cleanly; the rebuild script rebuilds the drives of the table."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import World, ZERA2, posix_only

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANUAL = os.path.join(os.path.dirname(ZERA2), "zera2.1")  # as the build writes it


class Install(unittest.TestCase):
    def test_install_tree(self):
        prefix = tempfile.mkdtemp(prefix="zera2-prefix-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", os.path.dirname(ZERA2), "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        for path in ["bin/zera2", "share/zera2/kiv.bash", "share/zera2/kiv.fish",
                     "share/zera2/KIV.CMD", "share/man/man1/zera2.1", "share/man/man1/kiv.1",
                     "share/man/man1/kpushd.1", "libexec/zera2-rebuild", "lib/systemd/user/zera2-rebuild.service",
                     "lib/systemd/user/zera2-rebuild.timer", "share/bash-completion/completions/kiv",
                     "share/bash-completion/completions/kpushd", "share/zsh/vendor-completions/_kiv",
                     "share/fish/vendor_conf.d/zera2.fish", "share/fish/vendor_completions.d/kiv.fish",
                     "share/fish/vendor_completions.d/kpushd.fish"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)))
        if shutil.which("man"):
            for name in ("zera2", "kiv", "kpushd"):
                with self.subTest(page=name):
                    page = subprocess.run(["man", "-M", os.path.join(prefix, "share/man"), name],
                                          stdout=subprocess.PIPE, text=True, env={"PATH": os.environ["PATH"]})
                    self.assertEqual(page.returncode, 0)
                    # The words, whatever the justification of the lines.
                    words = " ".join(page.stdout.split())
                    self.assertIn("zera2, kiv, kpushd", words)
                    self.assertIn("zera2 1.", words)
        self.assertTrue(os.access(os.path.join(prefix, "bin/zera2"), os.X_OK))
        result = subprocess.run([os.path.join(prefix, "bin/zera2"), "-h"], stdout=subprocess.PIPE)
        self.assertIn(b"Usage:\tkiv", result.stdout)


class Linking(unittest.TestCase):
    @unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
    def test_the_program_loads_no_shared_library(self):
        # A tool started for every change of directory: the loader and the
        # relocations of shared objects cost about as much as a whole
        # indexed search. The sanitizers' build needs them.
        dynamic = subprocess.run(["readelf", "-d", ZERA2], stdout=subprocess.PIPE, text=True, check=True).stdout
        needed = [line.split("[")[1].split("]")[0] for line in dynamic.splitlines() if "(NEEDED)" in line]
        if any(name.startswith(("libasan", "libubsan")) for name in needed):
            self.skipTest("a build with the sanitizers' run-time libraries")
        self.assertEqual(needed, [])
        headers = subprocess.run(["readelf", "-l", ZERA2], stdout=subprocess.PIPE, text=True, check=True).stdout
        self.assertNotIn("INTERP", headers)


class Manual(unittest.TestCase):
    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_renders_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MANUAL],
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_sections(self):
        result = subprocess.run(["man", "-l", MANUAL], stdout=subprocess.PIPE, text=True,
                                env={"PATH": os.environ["PATH"], "MANWIDTH": "100", "MAN_KEEP_FORMATTING": ""})
        text = result.stdout
        for heading in ["SYNOPSIS", "OPTIONS", "SEARCH STRING", "MENU KEYS", "DRIVES", "ENVIRONMENT",
                        "FILES", "SHELL FUNCTIONS", "EXIT STATUS", "EXAMPLES"]:
            self.assertIn("\n" + heading + "\n", text)
        for option in ["-ofile", "-t", "-n", "-s[drive_letters]", "-p", "-wobject", "DOZA", "TERM",
                       "KIV_DRIVE_A", "DirTree.kiv"]:
            self.assertIn(option, text)


@posix_only
class HourlyRebuild(World):
    """The script that the systemd user timer (or cron) runs."""

    def rebuild(self, env, table=None):
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, ".config", "environment.d"), exist_ok=True)
        if table is not None:
            with open(os.path.join(home, ".config", "environment.d", "zera2.conf"), "w") as f:
                f.write(table)
        script = os.path.join(os.path.dirname(ZERA2), "zera2-rebuild")
        return self.run_command([script], env=dict(env, HOME=home, ZERA2=ZERA2))

    def test_every_drive_of_the_table_is_rebuilt(self):
        self.mkdirs("C", "a/b", "c")
        self.mkdirs("D", "work")
        unset = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None}
        table = f"# drives\nKIV_DRIVE_D={self.drives['D']}\nKIV_DRIVE_C={self.drives['C']}\nKIV_DRIVE_E=relative\n"
        cases = [
            ("the file's table", unset, table, b"C: 3 directories\nD: 1 directories\n"),
            ("the environment's table first", {"KIV_DRIVE_C": None}, table, b"D: 1 directories\n"),
        ]
        for label, env, text, out in cases:
            with self.subTest(label):
                for letter in "CD":
                    if os.path.exists(self.path(letter, "DirTree.kiv")):
                        os.unlink(self.path(letter, "DirTree.kiv"))
                result = self.rebuild(env, text)
                self.assertEqual((result.status, result.out, result.err), (0, out, b""))

    def test_the_file_and_what_a_shell_exported_from_it(self):
        # The rule of the shell functions: KIV_PRUNE of the file counts; what
        # a shell exported from the file before it was edited gives way to
        # the file; what was set by hand wins.
        self.mkdirs("C", "a/b", "c")
        self.mkdirs("D", "work")
        c, d = self.drives["C"], self.drives["D"]
        unset = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None}
        earlier = dict(KIV_DRIVE_C=c, KIV_DRIVE_D=d, KIV_PRUNE="c",
                       ZERA2_FROM_CONF=f"KIV_DRIVE_C={c}\nKIV_DRIVE_D={d}\nKIV_PRUNE=c")
        cases = [
            ("KIV_PRUNE of the file", unset, f"KIV_DRIVE_C={c}\nKIV_PRUNE=a\n", b"C: 1 directories\n"),
            ("an earlier shell's export", earlier, f"KIV_DRIVE_C={c}\nKIV_PRUNE=a\n", b"C: 1 directories\n"),
            ("KIV_PRUNE by hand", dict(unset, KIV_PRUNE="c"), f"KIV_DRIVE_C={c}\nKIV_PRUNE=a\n",
             b"C: 2 directories\n"),
            ("a drive by hand since", dict(earlier, KIV_DRIVE_D=c), f"KIV_DRIVE_C={c}\n", b"D: 3 directories\n"),
        ]
        for label, env, text, out in cases:
            with self.subTest(label):
                result = self.rebuild(env, text)
                self.assertEqual((result.status, result.out, result.err), (0, out, b""))

    def test_failures_are_reported_and_the_other_drives_rebuilt(self):
        self.mkdirs("C", "a")
        missing = os.path.join(self.base, "missing")
        result = self.rebuild({"KIV_DRIVE_B": missing})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, b"C: 1 directories\nD: 0 directories\n")
        self.assertEqual(result.err, b"B:/DirTree.kiv: No such file or directory\n")

    def test_no_drive_set_up(self):
        result = self.rebuild({"KIV_DRIVE_C": None, "KIV_DRIVE_D": None})
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertIn(b"no drive is set up", result.err)
        # Where the environment names no home, no settings file is read.
        script = os.path.join(os.path.dirname(ZERA2), "zera2-rebuild")
        unset = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "ZERA2": ZERA2}
        cases = [
            ("no home", {}, b"export KIV_DRIVE_H=/home/you adds one\n"),
            ("a relative home", {"HOME": "home"}, b"export KIV_DRIVE_H=/home/you adds one\n"),
            ("a relative home, the file's folder given", {"HOME": "home", "XDG_CONFIG_HOME": self.base},
             b"put lines such as KIV_DRIVE_H=/home/you into %s/environment.d/zera2.conf\n" % self.base.encode()),
        ]
        for label, env, said in cases:
            with self.subTest(label):
                result = self.run_command([script], env=dict(unset, **env))
                self.assertEqual((result.status, result.out, result.err),
                                 (1, b"", b"zera2-rebuild: no drive is set up; " + said))

