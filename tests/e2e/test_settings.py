"""The settings file, zera2.conf, that the program reads on every run: its
drives, KIV_PRUNE, DOZA and KIV_RANK; the environment winning over it;
copies of it in the environment (an old shell's exports, a session
manager's) giving way to the file as it is now; the private record of the
versions seen; files that cannot be read, or read whole.

Each test makes a home of its own, HOME pointing there, and no KIV_DRIVE_*
in the environment unless a case sets one."""

import os
import stat
import subprocess
import unittest

from harness import NOBODY, World, can_drop_privileges, parse_tree, posix_only, record

NOBODY_ID = 65534
NOT_FOUND = "{}:/DirTree.kiv: No such file or directory\n"


@posix_only
class SettingsFile(World):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.base, "home")
        self.conf = os.path.join(self.home, ".config", "environment.d", "zera2.conf")
        os.makedirs(os.path.dirname(self.conf))
        self.state = os.path.join(self.home, ".local", "state", "zera2")
        self.record = os.path.join(self.state, "settings-seen")
        # Three roots, each with a tree file of one folder named for it.
        self.c, self.d = self.drives["C"], self.drives["D"]
        self.e = os.path.join(self.base, "e")
        for root, name in ((self.c, "in-c"), (self.d, "in-d"), (self.e, "in-e")):
            os.makedirs(os.path.join(root, name), exist_ok=True)
            self.tree_at(root, [name])

    def tree_at(self, root, names):
        with open(os.path.join(root, "DirTree.kiv"), "wb") as f:
            f.write(b"EXT4\n" + b"".join(record(name, 11) for name in names))

    def write_conf(self, text, path=None):
        with open(path or self.conf, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def env(self, **extra):
        """The environment of a run: this home, no drive unless given."""
        return dict({"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": self.home}, **extra)

    def search(self, *args, env=None, **keywords):
        result = self.run_zera2("-t", *args, env=self.env(**(env or {})), **keywords)
        return result.status, result.out.decode(), result.err.decode()

    def built(self, root):
        """The folders that the tree file of `root` records, or None."""
        try:
            with open(os.path.join(root, "DirTree.kiv"), "rb") as f:
                return sorted(path.decode() for path, _, _ in parse_tree(f.read())[1])
        except FileNotFoundError:
            return None

    def build_c(self, env):
        """Builds drive C, whatever root the run's table gives it."""
        result = self.run_zera2("-sc", "-t", ":", env=self.env(**env))
        self.assertEqual((result.status, result.err), (0, b""), result)

    # --- where the table comes from ------------------------------------------

    def test_the_table_from_the_file_the_environment_or_the_default(self):
        self.tree_at(self.home, ["in-home"])
        os.makedirs(os.path.join(self.home, "in-home"))
        xdg = os.path.join(self.base, "xdg")
        os.makedirs(os.path.join(xdg, "environment.d"))
        self.write_conf(f"KIV_DRIVE_E={self.d}\n", os.path.join(xdg, "environment.d", "zera2.conf"))
        table = f"# drives\nKIV_DRIVE_C={self.c}\nKIV_DRIVE_E={self.e}\n"
        cases = [
            ("the file's drives, none in the environment", {}, "e:in", (0, "1\nE:/in-e\n", "")),
            ("and the other one", {}, "c:in", (0, "1\nC:/in-c\n", "")),
            ("only the file's drives", {}, "d:in", (1, "", NOT_FOUND.format("D"))),
            ("a drive in the environment replaces the file's whole table", {"KIV_DRIVE_D": self.d}, "e:in",
             (1, "", NOT_FOUND.format("E"))),
            ("and is in the table", {"KIV_DRIVE_D": self.d}, "d:in", (0, "1\nD:/in-d\n", "")),
            ("a drive of the environment's that names no path, too", {"KIV_DRIVE_D": ""}, "e:in",
             (1, "", NOT_FOUND.format("E"))),
            ("XDG_CONFIG_HOME's file", {"XDG_CONFIG_HOME": xdg}, "e:in", (0, "1\nE:/in-d\n", "")),
            ("an empty XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": ""}, "e:in", (0, "1\nE:/in-e\n", "")),
            ("an XDG_CONFIG_HOME that is no absolute path", {"XDG_CONFIG_HOME": "xdg"}, "e:in",
             (0, "1\nE:/in-e\n", "")),
        ]
        for label, env, fragment, expected in cases:
            with self.subTest(label):
                self.write_conf(table)
                self.assertEqual(self.search(fragment, env=env, cwd=self.base), expected)
        # Without a drive line (one that names no absolute path is none) the
        # default table holds: H is the home.
        for text in ("KIV_PRUNE=x\n", "KIV_DRIVE_F=relative\n"):
            with self.subTest(text):
                self.write_conf(text)
                self.assertEqual(self.search("h:in", cwd=self.base), (0, "1\nH:/in-home\n", ""))
        # No HOME and no XDG_CONFIG_HOME: no file, and no drive H either.
        self.write_conf(table)
        self.assertEqual(self.search("e:in", env={"HOME": None}, cwd=self.base), (1, "", NOT_FOUND.format("E")))

    def test_an_edit_is_seen_by_the_next_run(self):
        for root, found in ((self.e, "E:/in-e"), (self.d, "E:/in-d"), (self.e, "E:/in-e")):
            self.write_conf(f"KIV_DRIVE_E={root}\n")
            self.assertEqual(self.search("e:in", cwd=self.base), (0, f"1\n{found}\n", ""))

    # --- the other settings ---------------------------------------------------

    def test_kiv_prune_from_the_file_and_by_hand(self):
        self.write_conf(f"KIV_DRIVE_C={self.c}\nKIV_PRUNE=skip in-c\n")
        os.makedirs(os.path.join(self.c, "skip", "below"))
        os.makedirs(os.path.join(self.c, "kept"))
        cases = [
            ("the file's", {}, ["C:/kept"]),
            ("one set by hand wins", {"KIV_PRUNE": "kept"}, ["C:/in-c", "C:/skip", "C:/skip/below"]),
            ("an empty one set by hand too", {"KIV_PRUNE": ""}, ["C:/in-c", "C:/kept", "C:/skip", "C:/skip/below"]),
        ]
        for label, env, folders in cases:
            with self.subTest(label):
                self.build_c(env)
                self.assertEqual(self.built(self.c), folders)

    def test_doza_from_the_file_and_by_hand(self):
        self.write_conf(f"KIV_DRIVE_C={self.c}\nKIV_DRIVE_D={self.d}\nKIV_DRIVE_E={self.e}\nDOZA=d\n")
        cases = [
            ("the file's", {}, "2\nC:/in-c\nD:/in-d\n"),
            ("one set by hand wins", {"DOZA": "e"}, "2\nC:/in-c\nE:/in-e\n"),
            ("an empty one set by hand too", {"DOZA": ""}, "1\nC:/in-c\n"),
        ]
        for label, env, out in cases:
            with self.subTest(label):
                self.assertEqual(self.search("in", env=env), (0, out, ""))

    def test_kiv_rank_from_the_file_and_by_hand(self):
        # As the nearer rule is tested with KIV_RANK itself: from
        # C:/projects/engine the engine's own src comes first under it.
        os.makedirs(os.path.join(self.c, "projects", "engine"))
        self.write_tree("C", [("projects", 11), ("webshop", 12), ("src", 13), ("engine", 12), ("src", 13)])
        engine = os.path.join(self.c, "projects", "engine")
        in_order = "2\nC:/projects/webshop/src\nC:/projects/engine/src\n"
        nearer = "2\nC:/projects/engine/src\nC:/projects/webshop/src\n"
        cases = [
            ("no line", "", {}, in_order),
            ("one set by hand", "", {"KIV_RANK": "nearer"}, nearer),
            ("the file's", "KIV_RANK=nearer\n", {}, nearer),
            ("one set by hand wins over the file's", "KIV_RANK=nearer\n", {"KIV_RANK": ""}, in_order),
        ]
        for label, line, env, out in cases:
            with self.subTest(label):
                self.write_conf(f"KIV_DRIVE_C={self.c}\n{line}")
                self.assertEqual(self.search("src", env=env, cwd=engine), (0, out, ""))

    # --- copies of the file in the environment --------------------------------

    def test_what_an_old_shell_exported_gives_way_to_the_file(self):
        # A shell started before the file's last edit exported its lines
        # then, and noted them in ZERA2_FROM_CONF.
        a, b = os.path.join(self.base, "a"), os.path.join(self.base, "b")
        for root in (a, b):
            os.makedirs(os.path.join(root, "skip"))
            os.makedirs(os.path.join(root, "kept"))
        old_shell = {"KIV_DRIVE_C": a, "ZERA2_FROM_CONF": f"KIV_DRIVE_C={a}"}
        with_prune = {"KIV_DRIVE_C": a, "KIV_PRUNE": "kept", "ZERA2_FROM_CONF": f"KIV_DRIVE_C={a}\nKIV_PRUNE=kept"}
        cases = [
            ("the file's drive and its new prune list", old_shell, f"KIV_DRIVE_C={b}\nKIV_PRUNE=skip\n",
             None, ["C:/kept"]),
            ("the old prune list gives way", with_prune, f"KIV_DRIVE_C={b}\nKIV_PRUNE=skip\n", None, ["C:/kept"]),
            ("a line gone from the file", with_prune, f"KIV_DRIVE_C={b}\n", None, ["C:/kept", "C:/skip"]),
            ("a value set by hand since wins", dict(with_prune, KIV_PRUNE="kept skip"), f"KIV_DRIVE_C={b}\n", None,
             []),
        ]
        for label, env, text, in_a, in_b in cases:
            with self.subTest(label):
                for root in (a, b):
                    if os.path.exists(os.path.join(root, "DirTree.kiv")):
                        os.unlink(os.path.join(root, "DirTree.kiv"))
                self.write_conf(text)
                self.build_c(env)
                self.assertEqual((self.built(a), self.built(b)), (in_a, in_b))
        # A drive set by hand since makes the table alone: the copied C
        # gives way, and with it the file's table.
        self.write_conf(f"KIV_DRIVE_C={b}\n")
        result = self.run_zera2("-sc", "-t", ":", env=dict(old_shell, KIV_DRIVE_D=self.d))
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: No such file or directory\n"))

    def test_what_a_session_manager_copied_gives_way_to_an_edit(self):
        # At login the session manager put the file's lines into every
        # process's environment; a run saw the file so. After an edit the
        # same environment gives way to the file; what it never held is the
        # user's own.
        a, b, c = (os.path.join(self.base, name) for name in ("a", "b", "by-hand"))
        for root in (a, b, c):
            for name in ("skip-old", "skip-new"):
                os.makedirs(os.path.join(root, name))
        login = {"KIV_DRIVE_C": a, "KIV_DRIVE_D": self.d, "KIV_PRUNE": "skip-old", "DOZA": "d"}
        self.write_conf(f"KIV_DRIVE_C={a}\nKIV_DRIVE_D={self.d}\nKIV_PRUNE=skip-old\nDOZA=d\n")
        self.assertEqual(self.search("in", env=login, cwd=a), (1, "", NOT_FOUND.format("C")))
        self.write_conf(f"KIV_DRIVE_C={b}\nKIV_DRIVE_D={self.d}\nKIV_PRUNE=skip-new\n")
        cases = [
            ("the login's environment", login, (None, ["C:/skip-old"], None)),
            ("a drive that the file never held", dict(login, KIV_DRIVE_C=c, KIV_DRIVE_D=None),
             (None, None, ["C:/skip-old"])),
            ("a prune list that the file never held", dict(login, KIV_PRUNE=""),
             (None, ["C:/skip-new", "C:/skip-old"], None)),
        ]
        for label, env, built in cases:
            with self.subTest(label):
                for root in (a, b, c):
                    if os.path.exists(os.path.join(root, "DirTree.kiv")):
                        os.unlink(os.path.join(root, "DirTree.kiv"))
                self.build_c(env)
                self.assertEqual((self.built(a), self.built(b), self.built(c)), built)
        # DOZA=d of the login gave way too: the edited file has none, and
        # drive D is not searched after C.
        self.assertEqual(self.search("in", env=login, cwd=b), (0, "0\n", ""))
        self.assertEqual(self.search("in", env=dict(login, DOZA="D"), cwd=b), (0, "1\nD:/in-d\n", ""))

    def test_the_two_cases_the_record_cannot_tell(self):
        # A copy of a version that no run saw counts as set by hand.
        a, b = os.path.join(self.base, "a"), os.path.join(self.base, "b")
        os.makedirs(a)
        os.makedirs(os.path.join(b, "old"))
        self.write_conf(f"KIV_DRIVE_C={b}\n")
        self.build_c({"KIV_DRIVE_C": a})
        self.assertEqual((self.built(a), self.built(b)), ([], None))
        # A value set by hand that the file held once, and a run saw, but
        # that the file no longer holds, counts as a copy.
        self.write_conf(f"KIV_DRIVE_C={b}\nKIV_PRUNE=old\n")
        self.build_c({"KIV_RANK": "x"})
        self.assertEqual(self.built(b), [])
        self.write_conf(f"KIV_DRIVE_C={b}\n")
        self.build_c({"KIV_PRUNE": "old"})
        self.assertEqual(self.built(b), ["C:/old"])

    # --- the record of the versions seen --------------------------------------

    def test_the_record_is_private_and_written_for_a_new_version_only(self):
        self.write_conf(f"KIV_DRIVE_C={self.c}\n")
        # With none of the settings in the environment, nothing is recorded.
        self.assertEqual(self.search("c:in"), (0, "1\nC:/in-c\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))
        # With one, under a umask that would give everybody every right.
        result = self.run_zera2("-t", "c:in", env=self.env(KIV_RANK="x"), preexec=lambda: os.umask(0))
        self.assertEqual((result.status, result.err), (0, b""), result)
        for folder in (".local", ".local/state", ".local/state/zera2"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, folder)).st_mode), 0o700, folder)
        self.assertEqual(stat.S_IMODE(os.stat(self.record).st_mode), 0o600)
        with open(self.record) as f:
            self.assertEqual(f.read(), f"zera2 settings seen 1\nKIV_DRIVE_C={self.c}\n-\n")
        self.assertEqual(os.listdir(self.state), ["settings-seen"])
        # The same version again: the record stays as it was.
        written = os.stat(self.record)
        self.assertEqual(self.search("c:in", env={"KIV_RANK": "x"})[0], 0)
        self.assertEqual(os.stat(self.record).st_ino, written.st_ino)

    def test_the_record_under_xdg_state_home(self):
        self.write_conf(f"KIV_DRIVE_C={self.c}\n")
        state = os.path.join(self.base, "state")
        cases = [("an absolute path, made where missing", state, os.path.join(state, "zera2", "settings-seen")),
                 ("no absolute path", "state", self.record), ("empty", "", self.record)]
        for label, setting, where in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", state, os.path.join(self.home, ".local")], check=True)
                result = self.run_zera2("-t", "c:in", env=self.env(KIV_RANK="x", XDG_STATE_HOME=setting),
                                        preexec=lambda: os.umask(0))
                self.assertEqual((result.status, result.err), (0, b""), result)
                with open(where) as f:
                    self.assertEqual(f.read(), f"zera2 settings seen 1\nKIV_DRIVE_C={self.c}\n-\n")
                if where != self.record:
                    self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
                    self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))

    def test_the_record_is_never_written_through_a_link(self):
        precious = os.path.join(self.base, "precious")
        elsewhere = os.path.join(self.base, "elsewhere")
        os.makedirs(elsewhere)
        self.write_conf(f"KIV_DRIVE_C={self.c}\n")
        # A link at the record's name, to a record whose version would make
        # the environment's drive a copy: neither read nor written through,
        # but replaced.
        a = os.path.join(self.base, "a")
        os.makedirs(a)
        os.makedirs(self.state)
        planted = f"zera2 settings seen 1\nKIV_DRIVE_C={a}\n-\n"
        self.write_conf(planted, precious)
        os.symlink(precious, self.record)
        os.unlink(os.path.join(self.c, "DirTree.kiv"))
        self.build_c({"KIV_DRIVE_C": a})
        self.assertEqual((self.built(a), self.built(self.c)), ([], None))
        self.tree_at(self.c, ["in-c"])
        with open(precious) as f:
            self.assertEqual(f.read(), planted)
        self.assertFalse(os.path.islink(self.record))
        with open(self.record) as f:
            self.assertEqual(f.read(), f"zera2 settings seen 1\nKIV_DRIVE_C={self.c}\n-\n")
        # A link at the folder's name, and at a folder above it: nothing is
        # written where they lead.
        for link in (self.state, os.path.dirname(self.state)):
            with self.subTest(link=link):
                subprocess.run(["rm", "-rf", os.path.join(self.home, ".local")], check=True)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(elsewhere, link)
                self.assertEqual(self.search("c:in", env={"KIV_RANK": "x"}), (0, "1\nC:/in-c\n", ""))
                self.assertEqual(os.listdir(elsewhere), [])

    def test_a_record_of_another_users_is_not_read(self):
        # The version it lists would make the environment's drive a copy.
        a = os.path.join(self.base, "a")
        os.makedirs(a)
        self.write_conf(f"KIV_DRIVE_C={self.c}\n")
        os.makedirs(self.state)
        cases = [("the caller's", None, (["C:/in-c"], None)), ("in another user's folder", self.state, (None, [])),
                 ("another user's file", self.record, (None, []))]
        for label, owned, built in cases:
            with self.subTest(label):
                for root in (a, self.c):
                    if os.path.exists(os.path.join(root, "DirTree.kiv")):
                        os.unlink(os.path.join(root, "DirTree.kiv"))
                os.chown(self.state, 0, 0)
                self.write_conf(f"zera2 settings seen 1\nKIV_DRIVE_C={a}\n-\n", self.record)
                if owned is not None:
                    os.chown(owned, NOBODY_ID, NOBODY_ID)
                self.build_c({"KIV_DRIVE_C": a})
                self.assertEqual((self.built(self.c), self.built(a)), built)

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv to run as another user")
    def test_root_with_another_users_home_leaves_nothing_there(self):
        # Root reads another user's file, but makes nothing in that user's
        # home: not where the file is nobody's, nor where the folders are.
        self.write_conf(f"KIV_DRIVE_E={self.e}\n")
        local = os.path.join(self.home, ".local")
        state_folders = [local, os.path.dirname(self.state), self.state]
        cases = [("the file", [self.conf]), ("the home", [self.home]), ("the state folders", state_folders)]
        for label, owned in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", local], check=True)
                subprocess.run(["chown", "-R", "0:0", self.home], check=True)
                if local in owned:
                    os.makedirs(self.state)
                for path in owned:
                    os.chown(path, NOBODY_ID, NOBODY_ID)
                self.assertEqual(self.search("e:in", env={"KIV_RANK": "x"}), (0, "1\nE:/in-e\n", ""))
                if local in owned:
                    self.assertEqual(os.listdir(self.state), [])
                else:
                    self.assertFalse(os.path.exists(local))
        # The owner itself records the version, as its own.
        subprocess.run(["chown", "-R", f"{NOBODY_ID}:{NOBODY_ID}", self.home], check=True)
        result = self.run_zera2("-t", "e:in", env=self.env(KIV_RANK="x"), prefix=NOBODY)
        self.assertEqual((result.status, result.out, result.err), (0, b"1\nE:/in-e\n", b""))
        status = os.stat(self.record)
        self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (NOBODY_ID, 0o600))

    # --- files that cannot be read, or not whole ------------------------------

    def test_a_file_that_cannot_be_read_is_no_file(self):
        # Drive C of the environment's stands, E of the file's is the test.
        cases = [("a folder", lambda: os.makedirs(self.conf)), ("a FIFO", lambda: os.mkfifo(self.conf)),
                 ("a dangling link", lambda: os.symlink(os.path.join(self.base, "none"), self.conf)),
                 ("no file", lambda: None)]
        for label, make in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", self.conf], check=True)
                make()
                self.assertEqual(self.search("e:in", env={"KIV_DRIVE_C": self.c}), (1, "", NOT_FOUND.format("E")))
                self.assertEqual(self.search("c:in", env={"KIV_DRIVE_C": self.c}), (0, "1\nC:/in-c\n", ""))

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv to run as another user")
    def test_an_unreadable_file_is_no_file(self):
        self.write_conf(f"KIV_DRIVE_E={self.e}\n")
        subprocess.run(["chown", "-R", f"{NOBODY_ID}:{NOBODY_ID}", self.home], check=True)
        for mode, expected in ((0o644, (0, b"1\nE:/in-e\n", b"")), (0o000, (1, b"", NOT_FOUND.format("E").encode()))):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.conf, mode)
                result = self.run_zera2("-t", "e:in", env=self.env(), prefix=NOBODY, cwd=self.base)
                self.assertEqual((result.status, result.out, result.err), expected)

    def test_the_forms_of_a_file(self):
        # A CR before a line feed belongs to the line end; 64 KiB are read,
        # and the lines that end within them taken.
        e = f"KIV_DRIVE_E={self.e}"
        filler = "#" * 70000 + "\n"
        cases = [
            ("no line end after the last line", e, "1\nE:/in-e\n"),
            ("CR LF line ends", f"DOZA=c\r\n{e}\r\n", "1\nE:/in-e\n"),
            ("a line holding a NUL byte", f"{e}\nKIV_DRIVE_E={self.d}\0\n", "1\nE:/in-e\n"),
            ("a huge file: its first lines", f"{e}\n{filler}KIV_DRIVE_E={self.d}\n", "1\nE:/in-e\n"),
            ("a huge file: a line the bound cuts", "#" * (65536 - len(e) - 1) + f"\n{e}/more\n", None),
            ("a huge file: a line just within it", "#" * (65536 - len(e) - 2) + f"\n{e}\n" + filler, "1\nE:/in-e\n"),
        ]
        for label, text, out in cases:
            with self.subTest(label):
                self.write_conf(text)
                expected = (0, out, "") if out else (1, "", NOT_FOUND.format("E"))
                self.assertEqual(self.search("e:in", cwd=self.base), expected)


if __name__ == "__main__":
    unittest.main()
