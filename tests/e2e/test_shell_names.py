"""Names of every kind through the real shell functions, in every locale a
user may run them in: C, C.UTF-8, the double-byte Shift_JIS, GBK and Big5
(whose second byte may be 0x5C, the backslash) and the single-byte
ISO-8859-1. Whatever the bytes of a name, the shell lands in exactly that
directory, byte for byte; a typed path goes where the shell's own cd would
take it, logically through a symbolic link.

Where a shell stands afterwards is read from a child it starts: the PWD it
hands over ("command printenv PWD", the logical directory, as the shell
keeps it) and the working directory the child inherits ("command pwd -P",
the physical one). Neither goes through the shell's own text encoding, which
fish applies to what its pwd builtin prints."""

import os
import shlex
import shutil
import subprocess
import time
import unittest

from harness import TmuxTerminal, World, ZERA2, mask_seconds, parse_tree, private_locale

BUILD_DIR = os.path.dirname(ZERA2)
FILES = {"bash": "kiv.bash", "zsh": "kiv.bash", "fish": "kiv.fish"}

# The locales: how each is set (the host's own, or one made for the run
# from a source and a character map), and whether a search there finds a
# path holding bytes of 0x80 and above: a single-byte locale set on purpose
# leaves such paths out of every list.
LOCALES = [
    ("C", {"LC_ALL": "C"}, True),
    ("C.UTF-8", {"LC_ALL": "C.UTF-8"}, True),
    ("Shift_JIS", ("ja_JP", "SHIFT_JIS"), True),
    ("GBK", ("zh_CN", "GBK"), True),
    ("Big5", ("zh_TW", "BIG5"), True),
    ("ISO-8859-1", ("en_US", "ISO-8859-1"), False),
]

# A character of each double-byte encoding whose second byte is 0x5C.
DOUBLE_BYTE = {"Shift_JIS": b"\x95\x5c", "GBK": b"\x81\x5c", "Big5": b"\xa5\x5c"}

# The folders below drive C's root: a label, the folder, and the fragment
# that a search finds it by (None: reached only as a typed path, which the
# tree files leave out), in every locale or only in the one named. Every
# folder is typed too, as "./NAME" from its parent and as its absolute path.
NAMES = [
    ("plain", b"plain/engine", b"engine", None),
    ("a blank", b"n/with blank", b"with blank", None),
    ("blanks at both ends", b"n/ both ends ", b" both ends ", None),
    ("a backslash", b"bs/a\\b", None, None),
    ("a slash beside it, which a search of a\\b finds", b"bs/a/b", b"a\\b", None),
    ("a byte 0xFF", b"n/\xff", b"\xff", None),
    ("a byte 0x80 alone", b"n/x\x80y", b"x\x80y", None),
    ("a carriage return", b"n/cr\rname", b"cr\rname", None),
    ("a leading dash", b"n/-lead", b"lead", None),
    ("a command substitution", b"n/$(touch pwned)", b"$(touch pwned)", None),
    ("quotes", b"n/it's \"q\"", b"it's \"q\"", None),
] + [(locale, b"dbcs/" + pair + locale.encode(), pair + locale.encode(), locale)
     for locale, pair in DOUBLE_BYTE.items()]

# A folder whose path no line of the command file can carry: typed, it is
# refused, and the shell stays where it was.
LINE_FEED = b"n/line\nfeed"
REFUSED = (b"zera2: the chosen directory's path holds a line feed, which no shell can be handed; "
           b"the directory is unchanged\n")

# Typed paths from inside a symbolic link, "link" to "real/sub": a label,
# the argument, the directory the shell's cd reaches (logically), and the
# one it stands in physically.
FROM_A_LINK = [
    ("../x from a link", b"../x", b"x", b"x"),
    ("./x from a link", b"./x", b"link/x", b"real/sub/x"),
]


def locale_environment(label, how):
    """The variables that set the locale, or None where it cannot be made."""
    return how if isinstance(how, dict) else private_locale(*how)


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


# The script of each shell: after the functions are loaded, each case is
# three arguments (the directory to start from, the function, its one
# argument), run in turn; case N leaves its status, standard error and the
# shell's directory in RESULTS/N.*.
SCRIPTS = {
    "posix": """source "$ZERA2_TEST_FILE"
__case=0
while [ $# -gt 0 ]; do
    __case=$((__case + 1))
    __to=$ZERA2_TEST_RESULTS/$__case
    cd -- "$1" || exit 9
    "$2" "$3" 2>"$__to.err"
    printf '%s\\n' "$?" >"$__to.status"
    command printenv PWD >"$__to.pwd"
    command pwd -P >"$__to.real"
    shift 3
done
""",
    "fish": """source $ZERA2_TEST_FILE
set -l case 0
while set -q argv[3]
    set case (math $case + 1)
    set -l to $ZERA2_TEST_RESULTS/$case
    cd $argv[1]; or exit 9
    $argv[2] $argv[3] 2>$to.err
    echo $status >$to.status
    command printenv PWD >$to.pwd
    command pwd -P >$to.real
    set -e argv[1..3]
end
""",
}


class NamesWorld(World):
    shell = None

    def setUp(self):
        if shutil.which(self.shell) is None:
            self.skipTest(self.shell + " is not installed")
        super().setUp()
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        root = self.drives["C"].encode()
        for folder in [folder for _, folder, _, _ in NAMES] + [LINE_FEED]:
            os.makedirs(os.path.join(root, folder))
        self.mkdirs("C", "x", "real/x", "real/sub/x")
        os.symlink("real/sub", self.path("C", "link"))

    def shell_environment(self, locale, extra=None):
        env = self.environment(dict(locale, **(extra or {})))
        env.update(PATH=BUILD_DIR + ":" + env["PATH"], TMPDIR=self.tmp, HOME=self.base)
        return env

    def build_tree(self, locale):
        """Builds drive C's tree file in `locale`: which names it holds
        depends on the locale's characters. A run that only builds ends
        with status 1, having written no command file."""
        built = self.run_zera2("-sc", env=locale)
        self.assertEqual((built.status, built.err), (1, b""))
        return len(parse_tree(self.tree_file("C"))[1])

    def run_cases(self, locale, cases):
        """Runs the cases (start, function, argument; paths below drive C's
        root) in one shell; gives (status, stderr, logical directory,
        physical directory) of each."""
        results = os.path.join(self.base, "results")
        shutil.rmtree(results, ignore_errors=True)
        os.makedirs(results)
        env = self.shell_environment(locale, {"ZERA2_TEST_FILE": os.path.join(BUILD_DIR, FILES[self.shell]),
                                              "ZERA2_TEST_RESULTS": results})
        root = self.drives["C"].encode()
        words = [w for start, function, argument in cases
                 for w in (os.path.join(root, start) if start else root, function.encode(), argument)]
        if self.shell == "fish":
            command = ["fish", "--no-config", "-c", SCRIPTS["fish"]] + words
        else:
            flags = ["--norc", "--noprofile"] if self.shell == "bash" else ["-f"]
            command = [self.shell] + flags + ["-c", SCRIPTS["posix"], self.shell] + words
        process = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env, cwd=self.base, timeout=120)
        self.assertEqual(process.returncode, 0, process)

        def read(number, kind):
            with open(os.path.join(results, f"{number}.{kind}"), "rb") as f:
                return f.read()
        return [(int(read(n, "status")), read(n, "err"), read(n, "pwd").removesuffix(b"\n"),
                 read(n, "real").removesuffix(b"\n")) for n in range(1, len(cases) + 1)]

    def cases_for(self, label, high_bytes_found, directories):
        """The table's rows for the locale `label`: (row label, start,
        function, argument, expected status, stderr, logical directory,
        physical directory). `directories` is what drive C's tree holds."""
        root = self.drives["C"].encode()

        def entered(logical, physical=None):
            return 0, b"", os.path.join(root, logical), os.path.join(root, physical or logical)
        rows = [("kpushd engine", b"", "kpushd", b"engine") + entered(b"plain/engine")]
        for name, folder, fragment, only_in in NAMES:
            parent, last = os.path.split(folder)
            if fragment is not None and only_in in (None, label):
                expected = entered(folder)
                if not high_bytes_found and max(fragment) >= 0x80:
                    # Not found, so the tree is refreshed, and still not.
                    expected = (1, b"zera2: C: refreshed (%d directories, #.## s)\nCan't find \"%s\".\n"
                                b"C:/DirTree.kiv was built 0 seconds ago\n" % (directories, fragment.upper()),
                                root, root)
                rows.append((name + ", searched", b"", "kiv", fragment) + expected)
            rows.append((name + ", typed ./", parent, "kiv", b"./" + last) + entered(folder))
            rows.append((name + ", typed absolute", b"", "kiv", os.path.join(root, folder)) + entered(folder))
        rows += [(name, b"link", "kiv", argument) + entered(logical, physical)
                 for name, argument, logical, physical in FROM_A_LINK]
        rows += [("a line feed, typed ./", b"n", "kiv", b"./" + os.path.basename(LINE_FEED), 1, REFUSED,
                  os.path.join(root, b"n"), os.path.join(root, b"n")),
                 ("a line feed, typed absolute", b"", "kiv", os.path.join(root, LINE_FEED), 1, REFUSED, root, root)]
        return rows

    def test_every_name_is_entered_exactly_in_every_locale(self):
        for label, how, high_bytes_found in LOCALES:
            with self.subTest(locale=label):
                locale = locale_environment(label, how)
                if locale is None:
                    self.skipTest(f"no {label} locale can be made here (localedef or its source is missing)")
                rows = self.cases_for(label, high_bytes_found, self.build_tree(locale))
                results = self.run_cases(locale, [row[1:4] for row in rows])
                for row, (status, err, logical, physical) in zip(rows, results):
                    with self.subTest(locale=label, case=row[0], argument=row[3]):
                        self.assertEqual((status, mask_seconds(err), logical, physical), row[4:])
                # Nothing of a name ever ran.
                self.assertEqual([folder for folder, _, files in os.walk(self.base) if "pwned" in files], [])

    # --- in a real terminal ----------------------------------------------------

    interactive = {
        "bash": ["bash", "--norc", "--noprofile"],
        "zsh": ["zsh", "-f"],
        "fish": ["fish", "--no-config"],
    }

    def terminal(self, locale, compinit=True):
        """The shell in tmux in `locale`, the functions loaded (zsh with
        compinit unless told), at drive C's root."""
        quote = fish_quote if self.shell == "fish" else shlex.quote
        tmux = TmuxTerminal(self, self.interactive[self.shell], self.shell_environment(locale, {"TERM": "xterm"}),
                            quote, width=200)
        setup = [f"source {quote(os.path.join(BUILD_DIR, FILES[self.shell]))}", f"cd {quote(self.drives['C'])}"]
        if self.shell == "zsh" and compinit:
            setup.append("autoload -Uz compinit && compinit -u -D")
        for line in setup:
            tmux.keys(line, "Enter")
        self.assertEqual(self.where(tmux), self.drives["C"].encode())
        return tmux

    def where(self, tmux):
        """The shell's logical directory, as bytes, once it has answered."""
        answer = os.path.join(self.base, "answer")
        if os.path.exists(answer):
            os.unlink(answer)
        tmux.keys(f"command printenv PWD > {tmux.quote(answer)}", "Enter")
        deadline = time.time() + 15
        while True:
            if os.path.exists(answer):
                with open(answer, "rb") as f:
                    data = f.read()
                if data.endswith(b"\n"):
                    return data[:-1]
            if time.time() > deadline:
                self.fail("the shell did not answer:\n" + tmux.screen())
            time.sleep(0.05)

    def double_byte_locale(self, label):
        locale = private_locale(*{name: how for name, how, _ in LOCALES}[label])
        if locale is None:
            self.skipTest(f"no {label} locale can be made here (localedef or its source is missing)")
        return locale

    def test_menu_of_double_byte_names(self):
        # Two matches named with a character of Shift_JIS whose second byte
        # is 0x5C; the key of the second one takes the shell there. (One
        # terminal a test: completion runs in GBK.)
        locale = self.double_byte_locale("Shift_JIS")
        names = [b"menu/" + DOUBLE_BYTE["Shift_JIS"] + b"pick" + end for end in (b"1", b"2")]
        for name in names:
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        self.build_tree(locale)
        tmux = self.terminal(locale)
        tmux.keys("kiv pick", "Enter")
        tmux.wait_for("Select =>")
        second = [line for line in tmux.screen().splitlines() if line.startswith("1: ")]
        self.assertEqual(len(second), 1, tmux.screen())
        chosen = names[1] if second[0].rstrip().endswith("pick2") else names[0]
        tmux.keys("1")
        tmux.wait_for("Select => 1")
        self.assertEqual(self.where(tmux), os.path.join(self.drives["C"].encode(), chosen), tmux.screen())

    def test_completion_of_a_blank_and_a_double_byte_character(self):
        # Tab puts the one match's host path on the line, quoted as the
        # shell reads it back, and Enter takes the shell there; in zsh
        # with and without compinit.
        locale = self.double_byte_locale("GBK")
        names = [b"comp/blank fold", b"comp/" + DOUBLE_BYTE["GBK"] + b"deepx"]
        for name in names:
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        self.build_tree(locale)
        folder = self.path("C", "comp") + "/"
        # zsh first without compinit, then with it, run after the file.
        tmux = self.terminal(locale, compinit=False)
        for compinit in (False, True) if self.shell == "zsh" else (None,):
            if compinit:
                tmux.keys("autoload -Uz compinit && compinit -u -D", "Enter")
            for fragment, name in zip(("fold", "deepx"), names):
                with self.subTest(name=name, compinit=compinit):
                    tmux.keys("clear", "Enter")
                    deadline = time.time() + 15
                    while any("kiv " in line for line in tmux.screen().splitlines()):
                        if time.time() > deadline:
                            self.fail("the screen was not cleared:\n" + tmux.screen())
                        time.sleep(0.05)
                    tmux.keys("kiv " + fragment, "Tab")
                    # The match in place of the fragment, with its "/"
                    # after it (zsh may put the path inside quotes).
                    while not any("kiv " in line and folder in line and fragment in line and line.rstrip().endswith("/")
                                  for line in tmux.screen().splitlines()):
                        if time.time() > deadline:
                            self.fail("no host path on the line:\n" + tmux.screen())
                        time.sleep(0.05)
                    tmux.keys("Enter")
                    self.assertEqual(self.where(tmux), os.path.join(self.drives["C"].encode(), name), tmux.screen())

class Bash(NamesWorld):
    shell = "bash"


class Zsh(NamesWorld):
    shell = "zsh"


class Fish(NamesWorld):
    shell = "fish"


del NamesWorld

if __name__ == "__main__":
    unittest.main()
