"""Tab completion of kiv and kpushd in real interactive shells (bash, zsh
with and without compinit, fish) in tmux: several matches are listed in the
order of "zera2 -t" with the typed word left as it is; one match replaces
the word with its host path (its drive path after a drive letter that bash
and fish keep), a "/" and no blank, so that the next Tab descends; words
with blanks and quotes complete to words that the shell reads back as the
same directory."""

import os
import shlex
import shutil
import time
import unittest

from harness import TmuxTerminal, World, ZERA2

BUILD_DIR = os.path.dirname(ZERA2)
BASH_FILE = os.path.join(BUILD_DIR, "kiv.bash")
FISH_FILE = os.path.join(BUILD_DIR, "kiv.fish")
PROMPT = "@> "


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class CompletionWorld(World):
    shell = None
    compinit = False
    # How each shell starts, which file it loads, and how its prompt is set.
    shells = {
        "bash": (["bash", "--norc", "--noprofile"], BASH_FILE, f"PS1='{PROMPT}'"),
        "zsh": (["zsh", "-f"], BASH_FILE, f"PROMPT='{PROMPT}'"),
        "fish": (["fish", "--no-config"], FISH_FILE, f"function fish_prompt; printf '%s' '{PROMPT}'; end"),
    }

    def setUp(self):
        if shutil.which(self.shell) is None:
            self.skipTest(self.shell + " is not installed")
        super().setUp()
        self.mkdirs("C", "tools/alpha-lib", "misc/gamma-lib", "lib2/libsub/deep", "a/lib", "zlib",
                    "hostile/with space/inner", "hostile/it's", 'hostile/a"q', "hostile/bang!x")
        self.mkdirs("D", "work/zera2")
        self.run_zera2("-scd")
        self.quote = fish_quote if self.shell == "fish" else shlex.quote

    def terminal(self):
        """The shell in tmux with the functions loaded, a prompt of its own
        and drive C's root as its directory, waiting at the prompt."""
        command, file, prompt = self.shells[self.shell]
        tmp = os.path.join(self.base, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = self.environment({"PATH": BUILD_DIR + ":" + os.environ.get("PATH", ""), "TMPDIR": tmp,
                                "HOME": self.base, "TERM": "xterm"})
        # Wide enough that a list of host paths stands on one line.
        tmux = TmuxTerminal(self, command, env, self.quote, width=400)
        setup = [f"source {self.quote(file)}", f"cd {self.quote(self.drives['C'])}"]
        if self.compinit:
            setup.append("autoload -Uz compinit && compinit -u -D")
        for line in setup + [prompt, "clear"]:
            tmux.keys(line, "Enter")
        self.assertEqual(tmux.where(), self.drives["C"])
        self.clear(tmux)
        return tmux

    def clear(self, tmux):
        """An empty command line on a cleared screen, for the next case."""
        tmux.keys("C-e", "C-u", "clear", "Enter")
        self.wait_until(tmux, lambda lines: lines == [PROMPT.rstrip()])

    def wait_until(self, tmux, ready):
        """Waits until `ready` holds for the screen's lines (without the
        empty ones); gives them."""
        def lines():
            return [line for line in tmux.screen().splitlines() if line.strip()]
        deadline = time.time() + 15
        while not ready(lines()):
            if time.time() > deadline:
                self.fail("the screen did not come as expected:\n" + tmux.screen())
            time.sleep(0.05)
        return lines()

    def command_line(self, lines):
        """The last command line on the screen, without the prompt."""
        prompts = [line for line in lines if line.startswith(PROMPT)]
        return prompts[-1][len(PROMPT):] if prompts else None

    def ranked(self, fragment):
        """What completion lists: host paths, as the shell's cd names them;
        drive paths after a drive letter in bash and fish, where the
        letter stays on the line."""
        kept = self.shell != "zsh" and ":" in fragment
        out = self.run_zera2("-t", fragment, env=None if kept else {"ZERA2_SHELL": self.shell}).out.decode()
        return out.splitlines()[1:]

    def list_tab(self, tmux):
        """Types the Tab that lists several matches: bash rings the bell
        at the first and lists at the second."""
        tmux.keys("Tab")
        if self.shell == "bash":
            tmux.keys("Tab")

    # --- the cases, run for every shell ----------------------------------------

    def test_several_matches_listed_in_rank_order_with_the_word_kept(self):
        tmux = self.terminal()
        for fragment in ("lib", "c:lib"):
            with self.subTest(fragment=fragment):
                self.clear(tmux)
                expected = self.ranked(fragment)
                # Ranked is not sorted here, so a sorted list shows; all
                # stand on one line of the screen.
                self.assertNotEqual(expected, sorted(expected))
                tmux.keys("kiv " + fragment)
                self.list_tab(tmux)
                # fish gives a drive letter in the case it was typed.
                lines = self.wait_until(tmux, lambda lines: any(expected[-1][1:] in line for line in lines))
                listed = [word for line in lines if not line.startswith(PROMPT) for word in line.split()]
                if self.shell == "fish" and fragment.startswith("c:"):
                    listed = ["C" + word[1:] for word in listed]
                self.assertEqual(listed, expected, tmux.screen())
                self.assertEqual(self.command_line(lines), "kiv " + fragment, tmux.screen())

    def test_one_match_becomes_a_host_path_and_tab_descends(self):
        tmux = self.terminal()
        # "#" typed after Tab shows what Tab left before it: a "/" and no blank.
        tmux.keys("kiv libsu", "Tab", "#")
        self.wait_until(tmux, lambda lines: self.command_line(lines) == "kiv %s/#" % self.path("C", "lib2/libsub"))
        tmux.keys("BSpace", "Tab", "#")
        self.wait_until(tmux, lambda lines: self.command_line(lines) == "kiv %s/#" % self.path("C", "lib2/libsub/deep"))
        tmux.keys("BSpace", "Enter")
        self.assertEqual(tmux.where(), self.path("C", "lib2/libsub/deep"))

    def test_a_fragment_with_a_drive(self):
        # bash and fish keep the letter as typed; zsh writes the host path.
        tmux = self.terminal()
        tmux.keys("kpushd d:ze", "Tab", "#")
        self.wait_until(tmux, lambda lines: self.command_line(lines) in (
            "kpushd d:/work/zera2/#", "kpushd %s/#" % self.path("D", "work/zera2")))
        tmux.keys("BSpace", "Enter")
        self.assertEqual(tmux.where(), self.path("D", "work/zera2"))

    # Typed after "kiv ", the directory of drive C it completes to; whether
    # the word opens a quote that the completion must close.
    words = [
        ("'with sp", "hostile/with space", True),
        ('"with sp', "hostile/with space", True),
        ("with\\ sp", "hostile/with space", False),
        ("c:'with sp", "hostile/with space", True),
        ("it\\'s", "hostile/it's", False),
        ("'a\"q", 'hostile/a"q', True),
        ('"a\\"q', 'hostile/a"q', True),
        ('"bang', "hostile/bang!x", True),
    ]

    def test_words_with_blanks_and_quotes_read_back_as_the_same_path(self):
        tmux = self.terminal()
        for typed, directory, opens_a_quote in self.words:
            if opens_a_quote and self.shell == "zsh" and not self.compinit:
                continue  # compctl inserts inside the quote and leaves it open
            with self.subTest(typed=typed):
                self.clear(tmux)
                tmux.keys("kiv " + typed, "Tab")
                # The word is a path now, whatever its quoting.
                self.wait_until(tmux, lambda lines: "hostile" in (self.command_line(lines) or ""))
                tmux.keys("Enter")
                self.assertEqual(tmux.where(), self.path("C", directory), tmux.screen())


class Bash(CompletionWorld):
    shell = "bash"


class Zsh(CompletionWorld):
    shell = "zsh"


class ZshCompinit(CompletionWorld):
    shell = "zsh"
    compinit = True


class Fish(CompletionWorld):
    shell = "fish"


del CompletionWorld

if __name__ == "__main__":
    unittest.main()
