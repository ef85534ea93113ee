"""The shell functions kiv and kpushd in the real shells: the user's own
shell lands in the chosen directory, nothing in the command file ever runs,
and every other outcome leaves the shell where it was."""

import os
import shlex
import shutil
import subprocess
import time
import unittest

from harness import World, ZERA2

SHELL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell")
BASH_FILE = os.path.abspath(os.path.join(SHELL_DIR, "kiv.bash"))
FISH_FILE = os.path.abspath(os.path.join(SHELL_DIR, "kiv.fish"))

HOSTILE = ['a"; touch pwned; "b', "$(touch pwned)", "`touch pwned`", "with  space", "it's"]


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

    def run_shell(self, *lines, env=None, cwd=None, path_first=None):
        q = self.quote
        script = "\n".join([f"source {q(self.file)}", f"cd {q(cwd or self.drives['C'])}"] + list(lines))
        environment = self.environment(env)
        environment["PATH"] = (path_first + ":" if path_first else "") + self.bin + ":" + environment["PATH"]
        environment["TMPDIR"] = self.tmp
        environment.setdefault("HOME", self.base)
        process = subprocess.run(self.command + [script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, env=environment, timeout=60, cwd=self.base)
        return process.returncode, process.stdout.decode(errors="replace"), process.stderr.decode(errors="replace")

    def kiv(self, *args, function="kiv", env=None, cwd=None, path_first=None):
        """Runs the function; gives its status, the shell's directory after
        it, and what it wrote."""
        call = " ".join([function] + [self.quote(a) for a in args])
        code, out, err = self.run_shell(call, f"echo status={self.status_word}", "pwd",
                                        env=env, cwd=cwd, path_first=path_first)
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
        cases = [
            (["d:zera2"], None, self.path("D", "work/zera2")),
            (["/"], self.path("C", "docs/manual"), self.drives["C"]),
            ([".."], self.path("C", "docs/manual"), self.path("C", "docs")),
            (["d:/"], None, self.drives["D"]),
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

    def test_kpushd_keeps_the_old_directory(self):
        start = self.path("C", "docs")
        code, out, err = self.run_shell("kpushd apps >/dev/null", "pwd", "popd >/dev/null", "pwd", cwd=start)
        self.assertEqual(out.split("\n")[-3:], [self.path("C", "Projects/apps"), start, ""], err)
        self.assert_no_temporary_file()

    def test_outcomes_that_stay(self):
        start = self.path("C", "docs")
        cases = [
            (["-t", "apps"], 0, "1\nC:/Projects/apps"),
            (["nothing-like-it"], 1, ""),
            (["-h"], 1, "Usage:"),
            (["q:apps"], 1, ""),
            (["-wC:/docs"], 0, ""),
        ]
        for args, expected_status, shown in cases:
            with self.subTest(args=args):
                status, where, out, _ = self.kiv(*args, cwd=start)
                self.assertEqual((status, where), (expected_status, start))
                self.assertIn(shown, out)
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
            'touch pwned',
            '@C:\r\n@cd "\\docs"\r\n@touch pwned',
            '@C:\n@cd "\\docs"',
            '@C:\r\n@cd \\docs',
            '@c:\r\n@cd "\\docs"',
            '@Q:\r\n@cd "\\docs"',
            '@C:\r\n$(touch pwned)',
        ]
        start = self.path("C", "Projects")
        for content in contents:
            with self.subTest(content=content):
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


class Bash(ShellWorld):
    shell = "bash"

    def test_loading_prints_and_defines_nothing_else(self):
        code, out, err = self.run_shell("declare -F | sort")
        self.assertEqual(out.split(), ["declare", "-f", "__zera2_drive_root", "declare", "-f",
                                       "__zera2_enter", "declare", "-f", "__zera2_refuse", "declare",
                                       "-f", "__zera2_run", "declare", "-f", "kiv", "declare", "-f",
                                       "kpushd"])
        before = subprocess.run(["bash", "--norc", "-c", "true; compgen -v | sort"], stdout=subprocess.PIPE,
                                text=True).stdout
        after = subprocess.run(["bash", "--norc", "-c", f"source {shlex.quote(BASH_FILE)}; compgen -v | sort"],
                               stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(before, after)

    @unittest.skipUnless(shutil.which("shellcheck"), "shellcheck is not installed")
    def test_shellcheck(self):
        result = subprocess.run(["shellcheck", "-s", "bash", BASH_FILE], stdout=subprocess.PIPE, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_menu_in_a_real_terminal(self):
        socket = "zera2-test-%d" % os.getpid()
        result_file = os.path.join(self.base, "result")
        env = self.environment({"PATH": self.bin + ":" + os.environ.get("PATH", ""), "TMPDIR": self.tmp,
                                "HOME": self.base, "TERM": "xterm"})
        command = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + ["bash", "--norc", "--noprofile"]
        subprocess.run(["tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "150", "-y", "40",
                        shlex.join(command)], check=True)
        self.addCleanup(subprocess.run, ["tmux", "-L", socket, "kill-server"], check=False)

        def keys(*k):
            subprocess.run(["tmux", "-L", socket, "send-keys"] + list(k), check=True)

        def screen():
            return subprocess.run(["tmux", "-L", socket, "capture-pane", "-p"], stdout=subprocess.PIPE,
                                  text=True).stdout

        def wait_for(text):
            deadline = time.time() + 15
            while text not in screen():
                if time.time() > deadline:
                    self.fail(f"no {text!r} on the screen:\n{screen()}")
                time.sleep(0.05)

        keys(f"source {shlex.quote(BASH_FILE)}; cd {shlex.quote(self.drives['C'])}; clear", "Enter")
        keys("kiv c:/", "Enter")  # one match: no menu
        keys("kiv p", "Enter")
        wait_for("Select =>")
        self.assertIn("0: C:/", screen())
        self.assertIn("1: C:/", screen())
        menu = screen()
        entry = [line for line in menu.splitlines() if line.startswith("1: ")][0][3:].strip()
        time.sleep(0.2)
        keys("1")
        keys(f"pwd > {shlex.quote(result_file)}", "Enter")
        deadline = time.time() + 15

        def answer():
            if not os.path.exists(result_file):
                return ""
            with open(result_file) as f:
                return f.read()

        while not answer().endswith("\n"):
            if time.time() > deadline:
                self.fail("the shell did not answer:\n" + screen())
            time.sleep(0.05)
        self.assertEqual(answer().strip(), self.path("C", entry[3:]))
        self.assert_no_temporary_file()


class Zsh(ShellWorld):
    shell = "zsh"


class Fish(ShellWorld):
    shell = "fish"


del ShellWorld
