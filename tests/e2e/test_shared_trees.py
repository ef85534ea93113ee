"""Tree files that several users meet: what a file may tell those who can
read it, whose locks count, which files are read at all, builds that race
each other, and walks that run out of descriptors.

What a user may see is found by that user's own walk (a child Python run
as that user lists every folder it can), not by the program's rule."""

import os
import pwd
import random
import resource
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from harness import NOBODY, HeldOutput, World, can_drop_privileges, parse_tree, posix_only, record, release
from test_rebuild import age

PYTHON = shutil.which("python3", path="/usr/bin:/bin") or "python3"
needs_nobody = unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")

SEEN_SCRIPT = r"""
import os, sys
found = []
def walk(path, below):
    # A folder is listed as a shell user lists it: entered and read.
    if not os.access(path, os.R_OK | os.X_OK):
        return
    try:
        entries = list(os.scandir(path))
    except OSError:
        return
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            found.append(below + b"/" + entry.name)
            walk(entry.path, below + b"/" + entry.name)
walk(os.fsencode(sys.argv[1]), b"")
sys.stdout.buffer.write(b"\n".join(found))
"""


def seen_by(prefix, root, letter="C"):
    """The drive paths of every directory below `root` that the user whom
    `prefix` runs as finds by entering and listing the folders it may."""
    result = subprocess.run(list(prefix) + [PYTHON, "-c", SEEN_SCRIPT, root], capture_output=True, check=True)
    return {letter.encode() + b":" + path for path in result.stdout.split(b"\n") if path}


def recorded(data, letter="C"):
    return {path for path, _, _ in parse_tree(data, letter)[1]}


# Folders and their modes: what root may list, and what every user may.
LAYOUT = [
    ("open", 0o755),
    ("open/inner", 0o755),
    ("open/inner/deep", 0o755),
    ("open/closed", 0o700),
    ("open/closed/secret", 0o755),
    ("closed", 0o700),
    ("closed/secret", 0o755),
    ("enter_only", 0o711),
    ("enter_only/child", 0o755),
    ("enter_only/child/grand", 0o755),
    ("read_only", 0o744),
    ("read_only/hidden", 0o755),
    ("search_only_for_others", 0o751),
    ("search_only_for_others/child", 0o755),
    ("group_only", 0o750),
    ("group_only/member", 0o755),
    ("shared_tmp", 0o1777),
    ("shared_tmp/t", 0o755),
]


def make_layout(root):
    for path, _ in LAYOUT:
        os.makedirs(os.path.join(root, path), exist_ok=True)
    for path, mode in LAYOUT:
        os.chmod(os.path.join(root, path), mode)


def with_umask(mask):
    return lambda: os.umask(mask)


@posix_only
@needs_nobody
class WhatAFileTells(World):
    def build(self, preexec=None, prefix=()):
        result = self.run_zera2("-s", "-t", ":", preexec=preexec, prefix=prefix)
        self.assertEqual((result.status, result.err), (0, b""), result)
        return self.tree_file("C")

    def test_the_superusers_new_file_is_for_everyone_and_holds_what_everyone_sees(self):
        make_layout(self.drives["C"])
        data = self.build(preexec=with_umask(0o022))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("C", "DirTree.kiv")).st_mode), 0o644)
        everyone = seen_by(NOBODY, self.drives["C"])
        self.assertIn(b"C:/closed", everyone)
        self.assertNotIn(b"C:/closed/secret", everyone)
        self.assertEqual(recorded(data), everyone)

    def test_a_rebuild_keeps_the_mode_and_records_what_it_allows(self):
        make_layout(self.drives["C"])
        everything = seen_by((), self.drives["C"])
        everyone = seen_by(NOBODY, self.drives["C"])
        self.assertLess(everyone, everything)
        tree = self.path("C", "DirTree.kiv")
        # The read rights stay; no right to write or run is kept for others.
        for mode, expected, kept in ((0o600, everything, 0o600), (0o640, everyone, 0o640),
                                     (0o604, everyone, 0o604), (0o644, everyone, 0o644),
                                     (0o400, everything, 0o400), (0o660, everyone, 0o640),
                                     (0o666, everyone, 0o644), (0o777, everyone, 0o744)):
            with self.subTest(mode=oct(mode)):
                self.write_tree("C", [("old", 11)])
                os.chmod(tree, mode)
                self.assertEqual(recorded(self.build()), expected)
                self.assertEqual(stat.S_IMODE(os.stat(tree).st_mode), kept)

    def test_the_superusers_new_file_where_nobody_else_may_reach_it_is_private(self):
        make_layout(self.drives["C"])
        for closed in (self.base, self.drives["C"]):
            with self.subTest(closed=closed):
                tree = self.path("C", "DirTree.kiv")
                if os.path.exists(tree):
                    os.unlink(tree)
                os.chmod(closed, 0o750)
                data = self.build(preexec=with_umask(0o022))
                os.chmod(closed, 0o755)
                self.assertEqual(stat.S_IMODE(os.stat(tree).st_mode), 0o600)
                self.assertEqual(recorded(data), seen_by((), self.drives["C"]))

    def test_a_new_file_takes_the_umask(self):
        make_layout(self.drives["C"])
        data = self.build(preexec=with_umask(0o077))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("C", "DirTree.kiv")).st_mode), 0o600)
        self.assertEqual(recorded(data), seen_by((), self.drives["C"]))

    def test_a_users_new_file_is_private_until_the_user_shares_it(self):
        root = self.drives["C"]
        make_layout(root)
        subprocess.run(["chown", "-R", "65534:65534", root], check=True)
        data = self.build(prefix=NOBODY, preexec=with_umask(0o022))
        status = os.stat(self.path("C", "DirTree.kiv"))
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid), (0o600, 65534))
        # The owner's own folders, closed to others, are the owner's to see.
        self.assertIn(b"C:/closed/secret", recorded(data))
        self.assertEqual(recorded(data), seen_by(NOBODY, root))
        os.chmod(self.path("C", "DirTree.kiv"), 0o644)
        shared = self.build(prefix=NOBODY)
        self.assertNotIn(b"C:/closed/secret", recorded(shared))
        self.assertNotIn(b"C:/open/closed/secret", recorded(shared))
        self.assertIn(b"C:/open/closed", recorded(shared))

    def test_a_folder_closed_to_its_group_is_not_for_everyone(self):
        self.mkdirs("C", "group_denied/child", "open/child")
        os.chown(self.path("C", "group_denied"), 0, 64997)
        os.chmod(self.path("C", "group_denied"), 0o705)
        self.assertEqual(recorded(self.build(preexec=with_umask(0o022))),
                         {b"C:/group_denied", b"C:/open", b"C:/open/child"})

    def test_a_root_that_others_may_not_list_shares_no_name(self):
        self.mkdirs("C", "a/b", "c")
        os.chmod(self.drives["C"], 0o711)
        data = self.build(preexec=with_umask(0o022))
        self.assertEqual(parse_tree(data)[1], [])
        self.assertEqual(data.count(b"\n"), 1)


def access_lists_work(folder):
    """Whether setfacl can give `folder` an access list; the reason if not."""
    if shutil.which("setfacl") is None:
        return "needs setfacl"
    probe = os.path.join(folder, "acl-probe")
    os.mkdir(probe)
    result = subprocess.run(["setfacl", "-m", "u:65533:r-x", probe], capture_output=True)
    os.rmdir(probe)
    return None if result.returncode == 0 else "no access lists here: %r" % result.stderr


@posix_only
@needs_nobody
class AccessLists(World):
    """Root's shared file and folders with access lists: a folder counts as
    one everyone may see only where no entry of its list takes read or
    search from anyone; a private file records them all."""

    # (access list of a 0755 folder, or a mode, whether its child is
    # recorded in the file everyone may read)
    CASES = [
        ("none", None, True),
        ("a named user without rights", "u:nobody:---", False),
        ("a named user who may only read", "u:65533:r--", False),
        ("a named user who may only search", "u:65533:--x", False),
        ("a named user with read and search", "u:nobody:r-x", True),
        ("a named user with every right", "u:65533:rwx", True),
        ("a named group that may only search", "g:4242:--x", False),
        ("the group of nobody without rights", "g:65534:---", False),
        ("a named group with read and search", "g:4242:r-x", True),
        ("the owning group that may only read, with a named user", "u:65533:r-x,g::r--", False),
        ("a mask that takes the search right", "u:65533:rwx,m::rw-", False),
        ("a mask that leaves read and search", "u:65533:rwx,g:4242:r-x,m::r-x", True),
        ("the mode 0751", 0o751, False),
        ("the mode 0754", 0o754, False),
    ]

    def setUp(self):
        super().setUp()
        reason = access_lists_work(self.drives["C"])
        if reason:
            self.skipTest(reason)
        for number, (_, change, _) in enumerate(self.CASES):
            folder = self.path("C", "case%d" % number)
            os.makedirs(os.path.join(folder, "kid%d" % number, "grandkid%d" % number))
            if isinstance(change, int):
                os.chmod(folder, change)
            elif change:
                subprocess.run(["setfacl", "-m", change, folder], check=True)

    def build(self, env=None):
        result = self.run_zera2("-s", "-t", ":", env=env, preexec=with_umask(0o022))
        self.assertEqual((result.status, result.err), (0, b""), result)
        return self.tree_file("C")

    def expected(self, private=False):
        found = set()
        for number, (_, _, seen) in enumerate(self.CASES):
            found.add(b"C:/case%d" % number)
            if seen or private:
                found |= {b"C:/case%d/kid%d" % (number, number), b"C:/case%d/kid%d/grandkid%d" % ((number,) * 3)}
        return found

    def test_the_shared_file_holds_only_what_every_list_grants(self):
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                data = self.build(env={"ZERA2_THREADS": threads, "ZERA2_REBUILD": "full"})
                self.assertEqual(stat.S_IMODE(os.stat(self.path("C", "DirTree.kiv")).st_mode), 0o644)
                for number, (label, _, seen) in enumerate(self.CASES):
                    self.assertEqual(b"C:/case%d/kid%d" % (number, number) in recorded(data), seen, label)
                self.assertEqual(recorded(data), self.expected())
        # Nobody reads the file itself: no hidden name is in its bytes.
        read = subprocess.run(NOBODY + ["cat", self.path("C", "DirTree.kiv")], capture_output=True, check=True)
        self.assertEqual(read.stdout, data)
        for number, (label, _, seen) in enumerate(self.CASES):
            self.assertEqual(b"kid%d\n" % number in read.stdout, seen, label)

    def test_a_private_file_holds_every_folder(self):
        self.write_tree("C", [])
        os.chmod(self.path("C", "DirTree.kiv"), 0o600)
        self.assertEqual(recorded(self.build()), self.expected(private=True))

    def test_a_list_changed_since_the_last_build(self):
        # A changed list changes the folder's change time: the rebuild that
        # takes what it knew lists that folder again.
        age()  # so that the build trusts the folders it lists
        self.build()
        granted = next(n for n, (_, change, seen) in enumerate(self.CASES) if seen and change)
        hidden = next(n for n, (_, change, seen) in enumerate(self.CASES) if not seen and isinstance(change, str))
        subprocess.run(["setfacl", "-m", "u:65533:---", self.path("C", "case%d" % granted)], check=True)
        subprocess.run(["setfacl", "-b", self.path("C", "case%d" % hidden)], check=True)
        data = self.build()
        self.assertEqual(data, self.build(env={"ZERA2_REBUILD": "full"}))
        self.assertNotIn(b"C:/case%d/kid%d" % (granted, granted), recorded(data))
        self.assertIn(b"C:/case%d/kid%d" % (hidden, hidden), recorded(data))


@posix_only
@needs_nobody
class WhatOthersPlant(World):
    """A drive root that another user may write (a sticky 1777 one, as
    /tmp): what that user leaves at the tree file's names."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "a/b", "c")
        os.chmod(self.drives["C"], 0o1777)
        self.tree = self.path("C", "DirTree.kiv")
        self.temporary = self.tree + ".tmp"

    def as_nobody(self, script):
        subprocess.run(NOBODY + ["sh", "-c", script], check=True, cwd=self.drives["C"])

    def build(self, prefix=()):
        result = self.run_zera2("-s", "-t", ":", prefix=prefix)
        self.assertEqual((result.status, result.err), (0, b""), result)
        self.assertEqual(recorded(self.tree_file("C")), {b"C:/a", b"C:/a/b", b"C:/c"})
        self.assertFalse(os.path.lexists(self.temporary))

    def test_a_second_name_of_another_file_at_the_temporary_name_is_not_written(self):
        victim = os.path.join(self.base, "victim")
        with open(victim, "wb") as f:
            f.write(b"secret\n")
        os.chmod(victim, 0o600)
        os.link(victim, self.temporary)
        self.build()
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"secret\n")
        self.assertEqual((stat.S_IMODE(os.stat(victim).st_mode), os.stat(victim).st_nlink), (0o600, 1))

    def test_another_users_lock_on_the_temporary_name_refuses_no_build(self):
        for mode in ("-x", "-s"):
            with self.subTest(lock=mode):
                self.as_nobody("touch DirTree.kiv.tmp")
                holder = self.hold_lock(self.temporary, mode, prefix=NOBODY)
                self.build()
                release(holder)

    def test_another_users_leftover_that_can_be_removed_is_removed(self):
        self.as_nobody("umask 077; touch DirTree.kiv.tmp")
        os.chmod(self.drives["C"], 0o777)
        self.build(prefix=["setpriv", "--reuid=64998", "--regid=64998", "--clear-groups"])

    def test_a_mode_that_lets_others_write_is_not_kept(self):
        self.as_nobody("umask 0; : > DirTree.kiv; chmod 666 DirTree.kiv")
        self.build()
        status = os.stat(self.tree)
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid), (0o644, 0))


THIRD = ["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"]  # no entry in the password file


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


@posix_only
@needs_nobody
class AnotherUsersTreeFile(World):
    """A drive that is a user's own folder: the superuser's refresh passes
    its tree file by, and the superuser's build refuses it, so that the file
    stays its owner's, byte for byte; what a third user keeps private
    inside reaches no file."""

    def setUp(self):
        super().setUp()
        self.home = self.map_drive("H")
        self.mkdirs("H", "docs/notes", "third/private/secret", "third/public")
        subprocess.run(["chown", "-R", "65534:65534", self.home], check=True)
        subprocess.run(["chown", "-R", "65533:65533", self.path("H", "third")], check=True)
        os.chmod(self.path("H", "third/private"), 0o700)
        self.tree = self.path("H", "DirTree.kiv")
        self.out_name = os.path.join(self.base, "out.cmd")

    def owners_build(self, prefix=NOBODY):
        result = self.run_zera2("-sh", prefix=prefix)
        self.assertEqual((result.status, result.err), (1, b""), result)
        return self.tree_file("H")

    def state(self):
        status = os.stat(self.tree)
        return self.tree_file("H"), status.st_ino, status.st_mtime_ns, status.st_uid, status.st_gid, status.st_mode

    def refused(self, letter, uid):
        return b"%s:/DirTree.kiv belongs to %s: build it as that user (zera2 -s%s)\n" % (
            letter.encode(), user_name(uid).encode(), letter.lower().encode())

    def test_the_superuser_leaves_it_as_it_was(self):
        when = time.time() - 7200
        cases = [
            # (what the superuser runs, its extra drives, status, standard error)
            ("a refresh after a miss", ["-o" + self.out_name, "d:nothing"], {"ZERA2_MISS": "refresh"}, 1,
             b'Can\'t find "NOTHING".\nD:/DirTree.kiv was built 2 hours ago\n'),
            ("a refresh after a miss on the drive itself", ["-o" + self.out_name, "h:nothing"],
             {"ZERA2_MISS": "refresh"}, 1, b'Can\'t find "NOTHING".\nH:/DirTree.kiv was built 2 hours ago\n'),
            ("-sh", ["-sh"], {}, 1, self.refused("H", 65534)),
            ("-s on the current drive", ["-s", "-t", ":"], {"KIV_DRIVE_C": self.home}, 1, self.refused("C", 65534)),
            # The drives are built in turn: C before H, and none after H.
            ("-sch", ["-sch"], {}, 1, self.refused("H", 65534)),
            ("-shc", ["-shc"], {}, 1, self.refused("H", 65534)),
        ]
        for mode in (0o600, 0o644):
            for label, args, env, status, err in cases:
                with self.subTest(label, mode=oct(mode)):
                    self.owners_build()
                    os.chmod(self.tree, mode)
                    os.utime(self.tree, (when, when))
                    own = self.state()
                    c_tree = self.path("C", "DirTree.kiv")
                    if os.path.exists(c_tree):
                        os.unlink(c_tree)
                    result = self.run_zera2(*args, env=dict(env, KIV_DRIVE_D=self.home), cwd=self.base)
                    self.assertEqual((result.status, result.err), (status, err), result)
                    self.assertEqual(self.state(), own)
                    self.assertFalse(os.path.exists(self.tree + ".tmp"))
                    self.assertEqual(os.path.exists(c_tree), label == "-sch")
                    # The owner's searches and builds go on as before.
                    found = self.run_zera2("-t", "h:notes", prefix=NOBODY, cwd=self.base)
                    self.assertEqual((found.status, found.out), (0, b"1\nH:/docs/notes\n"), found)
                    self.assertEqual(self.owners_build(), own[0])

    def test_a_third_users_private_folder_reaches_no_file(self):
        # The owner's file, private or shared, and the third user's own
        # file of the same drive: none holds what only the third user may
        # list, however the superuser tries to build them.
        self.owners_build()
        for tries in (["-sh"], ["-o" + self.out_name, "h:nothing"]):
            self.run_zera2(*tries, env={"ZERA2_MISS": "refresh"}, cwd=self.base)
        self.assertEqual(recorded(self.tree_file("H"), "H"), seen_by(NOBODY, self.home, "H"))
        self.assertNotIn(b"secret", self.tree_file("H"))
        os.chmod(self.tree, 0o644)
        self.owners_build()
        self.assertIn(b"private", self.tree_file("H"))
        self.assertNotIn(b"secret", self.tree_file("H"))
        # The third user's own drive inside: its file is refused by number.
        third = self.map_drive("T", self.path("H", "third"))
        result = self.run_zera2("-st", prefix=THIRD)
        self.assertEqual((result.status, result.err), (1, b""), result)
        own = self.tree_file("T")
        self.assertIn(b"secret", own)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(third, "DirTree.kiv")).st_mode), 0o600)
        result = self.run_zera2("-st")
        self.assertEqual((result.status, result.err), (1, self.refused("T", 65533)))
        self.assertEqual(self.tree_file("T"), own)

    def test_what_passes_over_file_modes_makes_no_file_in_the_users_place(self):
        # A first build in the user's own folder would leave a file of the
        # builder's there, which the user could neither read nor replace;
        # a process with CAP_DAC_OVERRIDE is held to the superuser's rule.
        with_override = ["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                         "--inh-caps=+dac_override", "--ambient-caps=+dac_override"]
        if subprocess.run(with_override + ["true"], capture_output=True).returncode != 0:
            self.skipTest("setpriv cannot give CAP_DAC_OVERRIDE to another user here")
        names = [self.tree, self.tree + ".tmp", self.tree + ".state", self.tree + ".state.tmp"]
        cases = [("the superuser, a first build", (), False), ("a first build with CAP_DAC_OVERRIDE", with_override, False),
                 ("CAP_DAC_OVERRIDE, the owner's file there", with_override, True)]
        for label, prefix, owners_file in cases:
            with self.subTest(label):
                for name in names:
                    if os.path.exists(name):
                        os.unlink(name)
                own = self.state() if owners_file and self.owners_build() else None
                result = self.run_zera2("-sh", prefix=prefix, cwd=self.base)
                self.assertEqual((result.status, result.err), (1, self.refused("H", 65534)), result)
                if own is None:
                    self.assertEqual([name for name in names if os.path.lexists(name)], [])
                else:
                    self.assertEqual(self.state(), own)
                # The owner builds the file, private, and finds in it.
                self.assertIn(b"H:/docs/notes", recorded(self.owners_build(), "H"))
                status = os.stat(self.tree)
                self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (65534, 0o600))

    def test_a_file_another_user_put_in_the_superusers_folder_is_replaced(self):
        # Only the tree file and its folder count: the superuser's drive
        # that holds other users' folders is the superuser's to build, and
        # so is a file another user left in the superuser's sticky root.
        root = self.map_drive("R")
        self.mkdirs("R", "mine", "theirs/inner")
        os.chown(self.path("R", "theirs"), 65534, 65534)
        os.chmod(root, 0o1777)
        subprocess.run(NOBODY + ["sh", "-c", "umask 077; echo planted > DirTree.kiv"], cwd=root, check=True)
        result = self.run_zera2("-sr")
        self.assertEqual((result.status, result.err), (1, b""), result)
        status = os.stat(os.path.join(root, "DirTree.kiv"))
        self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (0, 0o600))
        self.assertEqual(recorded(self.tree_file("R"), "R"), {b"R:/mine", b"R:/theirs", b"R:/theirs/inner"})


@posix_only
class WhichFilesAreRead(World):
    def own_drive_for_nobody(self, letter="M"):
        root = self.map_drive(letter)
        os.chown(root, 65534, 65534)
        return root

    @needs_nobody
    def test_a_link_to_another_users_tree_file_is_not_read(self):
        self.mkdirs("C", "priv/secret1", "priv/secret2")
        os.chmod(self.path("C", "priv"), 0o700)
        self.write_tree("C", [("priv", 11), ("secret1", 12), ("secret2", 12)])
        os.chmod(self.path("C", "DirTree.kiv"), 0o644)
        mine = self.own_drive_for_nobody()
        os.symlink(self.path("C", "DirTree.kiv"), os.path.join(mine, "DirTree.kiv"))
        os.mkdir(os.path.join(mine, "priv"))
        for prefix in (NOBODY, ()):
            with self.subTest(as_nobody=bool(prefix)):
                result = self.run_zera2("-t", "M:secret", prefix=prefix)
                self.assertEqual((result.status, result.out),
                                 (1, b""))
                self.assertEqual(result.err, b"M:/DirTree.kiv: Too many levels of symbolic links\n")

    @needs_nobody
    def test_another_users_tree_file_with_a_second_name_is_not_read(self):
        self.write_tree("C", [("priv", 11), ("secret1", 12)])
        os.chmod(self.path("C", "DirTree.kiv"), 0o644)
        mine = self.own_drive_for_nobody()
        os.link(self.path("C", "DirTree.kiv"), os.path.join(mine, "DirTree.kiv"))
        result = self.run_zera2("-t", "M:secret", prefix=NOBODY)
        self.assertEqual((result.status, result.err), (1, b"M:/DirTree.kiv: Too many links\n"))
        # The owner reads a file of its own whatever its names.
        self.assertEqual(self.listing("M:secret"), ["M:/priv/secret1"])

    def test_what_is_no_regular_file_is_refused_at_once(self):
        self.mkdirs("C", "a")
        tree = self.path("C", "DirTree.kiv")

        def make(kind):
            if kind == "fifo":
                os.mkfifo(tree)
            elif kind == "directory":
                os.mkdir(tree)
            elif kind == "device":
                os.mknod(tree, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            else:
                holder = socket.socket(socket.AF_UNIX)
                holder.bind(tree)
                self.addCleanup(holder.close)

        texts = {"directory": b"Is a directory"}
        for kind in ("fifo", "directory", "device", "socket"):
            if kind == "device" and os.geteuid() != 0:
                continue
            with self.subTest(kind=kind):
                make(kind)
                expected = b"C:/DirTree.kiv: " + texts.get(kind, b"No such device or address") + b"\n"
                for args, env in ((("-s", "-t", ":"), None), (("-t", "a"), None),
                                  (("-t", "a"), {"ZERA2_WAIT": "no"}), (("-s", "-t", "a"), None)):
                    result = self.run_zera2(*args, env=env)
                    self.assertEqual((result.status, result.err), (1, expected), args)
                self.assertFalse(os.path.exists(tree + ".tmp"))
                self.assertEqual(stat.S_IFMT(os.lstat(tree).st_mode) == stat.S_IFREG, False)
                if os.path.isdir(tree) and not os.path.islink(tree):
                    os.rmdir(tree)
                else:
                    os.unlink(tree)


@posix_only
@needs_nobody
class WhoseLocksCount(World):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "alpha", "beta")
        result = self.run_zera2("-s", "-t", ":", preexec=with_umask(0o022))
        self.assertEqual(result.status, 0)
        self.tree = self.path("C", "DirTree.kiv")

    def test_another_users_exclusive_lock_stalls_no_search_and_no_build(self):
        self.hold_lock(self.tree, "-x", prefix=NOBODY)
        result = self.run_zera2("-t", "alpha")
        self.assertEqual((result.status, result.out, result.err), (0, b"1\nC:/alpha\n", b""))
        self.mkdirs("C", "gamma")
        result = self.run_zera2("-s", "-t", "gamma")
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertEqual(result.out, b"1\nC:/gamma\n")

    def test_another_users_shared_lock_refuses_no_build(self):
        self.hold_lock(self.tree, "-s", prefix=NOBODY)
        self.mkdirs("C", "gamma")
        result = self.run_zera2("-s", "-t", ":")
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertIn(b"C:/gamma", recorded(self.tree_file("C")))

    def test_the_owners_locks_still_count_for_the_owner(self):
        self.hold_lock(self.tree, "-s")
        result = self.run_zera2("-s", "-t", ":")
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Permission denied\n"))

    def test_the_owners_exclusive_lock_makes_the_owners_search_wait(self):
        self.hold_lock(self.tree, "-x")
        result = self.run_zera2("-t", "alpha", env={"ZERA2_WAIT": "no"})
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Permission denied\n"))

    def test_a_search_of_another_users_file_never_waits(self):
        self.hold_lock(self.tree, "-x")
        result = self.run_zera2("-t", "alpha", prefix=NOBODY, env={"ZERA2_WAIT": "no"})
        self.assertEqual((result.status, result.out, result.err), (0, b"1\nC:/alpha\n", b""))

    def test_two_builds_past_another_users_lock_do_not_share_the_temporary_file(self):
        self.hold_lock(self.tree, "-s", prefix=NOBODY)
        for n in range(10000):
            os.makedirs(self.path("C", "wide", "%05d" % n))
        # The first build stops in its walk, its output held.
        first = HeldOutput(self, "-s", "-t", ":")
        first.wait_until_held()
        self.assertTrue(os.path.exists(self.tree + ".tmp"), "the build did not start")
        second = self.run_zera2("-s", "-t", ":")
        self.assertEqual((second.status, second.err), (1, b"C:/DirTree.kiv: Permission denied\n"))
        out, err = first.communicate(timeout=60)
        self.assertEqual((first.returncode, err), (0, b""))
        self.assertEqual(len(parse_tree(self.tree_file("C"))[1]), 10003)


@posix_only
class BuildsThatRace(World):
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_build_that_locked_a_file_already_replaced_starts_over(self):
        # X opens the tree file, and its lock is granted only after W has
        # replaced the file and Y has begun a build of its own: X must not
        # take the old file for the one at the name.
        late = self.build_late_while_another_replaces_the_file()
        # Y: a build that stops in its walk, holding the new file.
        blocked = HeldOutput(self, "-s", "-t", ":")
        self.wait_until(lambda: os.path.exists(self.path("C", "DirTree.kiv.tmp")), "the third build did not start")
        out, err = late.communicate(timeout=60)
        self.assertEqual((late.returncode, err), (1, b"C:/DirTree.kiv: Permission denied\n"))
        out, err = blocked.communicate(timeout=60)
        self.assertEqual((blocked.returncode, err), (0, b""))
        self.assertEqual(len(parse_tree(self.tree_file("C"))[1]), 10001)
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_build_holds_the_file_at_the_name_not_the_one_it_replaced(self):
        # X's lock on the old file is granted after W replaced it: X starts
        # over on W's file, so that the owner's searches wait for X.
        late = self.build_late_while_another_replaces_the_file()
        # X's output is not read: it stops in its walk, holding its lock.
        self.wait_until(lambda: os.path.exists(self.path("C", "DirTree.kiv.tmp")),
                        "the delayed build did not begin its walk", timeout=30)
        result = self.run_zera2("-t", "00042", env={"ZERA2_WAIT": "no"})
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Permission denied\n"))
        out, err = late.communicate(timeout=60)
        self.assertEqual((late.returncode, err), (0, b""))
        self.assertEqual(self.listing("00042"), ["C:/wide/00042"])

    def build_late_while_another_replaces_the_file(self):
        """Starts X, a build whose every lock is granted 3 s late, on a wide
        tree, and once X has opened the tree file runs W, a whole build."""
        for n in range(10000):
            os.makedirs(self.path("C", "wide", "%05d" % n))
        self.write_tree("C", [("old", 11)])
        late = self.start_command(["strace", "-o", "/dev/null", "-e", "inject=flock:delay_enter=3000000"] +
                                  self.program_command(["-s", "-t", ":"]))
        self.wait_until(lambda: self.holds_open(late, self.path("C", "DirTree.kiv")),
                        "the delayed build did not open the tree file")
        result = self.run_zera2("-s", "-t", ":")
        self.assertEqual(result.status, 0, result)
        return late

    def wait_until(self, condition, message, timeout=20):
        deadline = time.time() + timeout
        while not condition():
            self.assertLess(time.time(), deadline, message)
            time.sleep(0.01)

    def start_command(self, command):
        # The leak check of a sanitizer build does not work under a tracer.
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environment({"ASAN_OPTIONS": "detect_leaks=0"}), cwd=self.cwd)

    def holds_open(self, tracer, path):
        """Whether the program that `tracer` runs has `path` open."""
        try:
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                children = f.read().split()
            for child in children:
                for fd in os.listdir("/proc/%s/fd" % child):
                    if os.readlink("/proc/%s/fd/%s" % (child, fd)) == path:
                        return True
        except OSError:
            pass
        return False

    def test_many_builders_and_searchers_see_only_whole_files(self):
        for n in range(1500):
            self.mkdirs("C", "t%02d/n%04d" % (n % 30, n))
        result = self.run_zera2("-s", "-t", ":")
        self.assertEqual(result.status, 0)
        whole = self.tree_file("C")
        expected = self.run_zera2("-t", "n00").out
        self.assertTrue(expected.startswith(b"16\n"), expected[:20])
        tree = self.path("C", "DirTree.kiv")
        stop = time.time() + 8
        problems, builders = [], []
        lock = threading.Lock()

        def note(text):
            with lock:
                problems.append(text)

        def build_loop():
            while time.time() < stop:
                process = self.start_zera2("-s", "-t", ":")
                with lock:
                    builders.append(process)
                out, err = process.communicate(timeout=60)
                with lock:
                    builders.remove(process)
                if process.returncode == 0 or process.returncode in (-signal.SIGKILL, -signal.SIGTERM):
                    continue
                if (process.returncode, err) != (1, b"C:/DirTree.kiv: Permission denied\n"):
                    note(("build", process.returncode, err))

        def search_loop(wait):
            while time.time() < stop:
                result = self.run_zera2("-t", "n00", env=None if wait else {"ZERA2_WAIT": "no"})
                out = result.out.rsplit(b"\r", 1)[-1] if wait else result.out
                refused = (result.status, result.err) == (1, b"C:/DirTree.kiv: Permission denied\n")
                if not (refused and not wait) and (result.status, out, result.err) != (0, expected, b""):
                    note(("search", result.status, out[:60], result.err))

        def watch_loop():
            while time.time() < stop:
                with open(tree, "rb") as f:
                    data = f.read()
                if data != whole:
                    note(("file", len(data)))

        def kill_loop():
            rng = random.Random(5)
            while time.time() < stop:
                time.sleep(rng.uniform(0.001, 0.02))
                with lock:
                    victims = list(builders)
                if victims:
                    try:
                        rng.choice(victims).send_signal(rng.choice([signal.SIGKILL, signal.SIGTERM]))
                    except OSError:
                        pass

        threads = [threading.Thread(target=build_loop) for _ in range(6)]
        threads += [threading.Thread(target=search_loop, args=(n % 2 == 0,)) for n in range(6)]
        threads += [threading.Thread(target=watch_loop), threading.Thread(target=kill_loop)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems, [])
        result = self.run_zera2("-s", "-t", ":")
        self.assertEqual(result.status, 0)
        self.assertEqual(self.tree_file("C"), whole)
        self.assertFalse(os.path.exists(tree + ".tmp"))


def few_descriptors(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


@posix_only
class ListingsThatFail(World):
    def test_a_walk_that_runs_out_of_descriptors_fails_and_says_so(self):
        deep = "/".join("d%02d" % n for n in range(40))
        self.mkdirs("C", deep)
        self.write_tree("C", [("old", 11)])
        old = self.tree_file("C")
        # A sanitizer build's leak check needs descriptors of its own.
        env = {"ZERA2_THREADS": "1", "ASAN_OPTIONS": "detect_leaks=0"}
        result = self.run_zera2("-s", "-t", ":", env=env, preexec=few_descriptors(20))
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Too many open files\n"))
        self.assertEqual(self.tree_file("C"), old)
        self.assertEqual(sorted(os.listdir(self.drives["C"])), ["DirTree.kiv", "d00"])
        result = self.run_zera2("-n", "-t", "nothing", env=env, preexec=few_descriptors(20))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.startswith(b"C:/d00/d01/"), result.err)
        self.assertTrue(result.err.endswith(b": Too many open files\n"), result.err)
        # With room enough, the same walks are whole.
        result = self.run_zera2("-s", "-t", ":", env=env, preexec=few_descriptors(200))
        self.assertEqual(result.status, 0)
        self.assertEqual(len(parse_tree(self.tree_file("C"))[1]), 40)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_mode_the_system_cannot_give_fails_the_walk(self):
        # Root's shared file asks every directory's mode (statx); the second
        # call fails with EIO, on the walk's thread or a worker's.
        self.mkdirs("C", "a/b", "c")
        self.write_tree("C", [("old", 11)])
        os.chmod(self.path("C", "DirTree.kiv"), 0o644)
        old = self.tree_file("C")
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                command = ["strace", "-f", "-o", "/dev/null", "-e", "inject=statx:error=EIO:when=2+"]
                env = {"ZERA2_THREADS": threads, "ASAN_OPTIONS": "detect_leaks=0"}
                result = self.run_command(command + self.program_command(["-s", "-t", ":"]), env=env)
                self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Input/output error\n"))
                self.assertEqual(self.tree_file("C"), old)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_each_check_of_a_shared_walk_that_fails_fails_the_build(self):
        # Root's shared file asks of every directory its mode (statx) and its
        # access list (fgetxattr). Each call in turn fails with EIO, once or
        # from then on, on the walk's thread or a worker's: the build fails
        # and says so with the old file kept, or (a worker's read given
        # again to the walk's thread) writes the bytes of a whole walk;
        # never a short file.
        self.mkdirs("C", "a/b/c", "a/d", "e/f", "g")
        self.write_tree("C", [("old", 11)])
        os.chmod(self.path("C", "DirTree.kiv"), 0o644)
        old = self.tree_file("C")
        env = {"ASAN_OPTIONS": "detect_leaks=0"}
        result = self.run_zera2("-s", "-t", ":", env=dict(env, ZERA2_REBUILD="full"))
        whole = self.tree_file("C")
        self.assertEqual((result.status, len(parse_tree(whole)[1])), (0, 7))
        trace = os.path.join(self.base, "checks.trace")
        for call in ("statx", "fgetxattr"):
            for threads in ("1", "4"):
                env.update(ZERA2_THREADS=threads, ZERA2_REBUILD="full")
                with open(self.path("C", "DirTree.kiv"), "wb") as f:
                    f.write(old)
                counted = self.run_command(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call]
                                           + self.program_command(["-s", "-t", ":"]), env=env)
                self.assertEqual(counted.status, 0, counted)
                with open(trace) as f:
                    calls = sum(1 for line in f if call + "(" in line)
                self.assertGreaterEqual(calls, 8, call)
                failed = 0
                for when in [str(n) for n in range(1, calls + 1)] + ["%d+" % n for n in range(1, calls + 1)]:
                    with self.subTest(call=call, threads=threads, when=when):
                        with open(self.path("C", "DirTree.kiv"), "wb") as f:
                            f.write(old)
                        command = ["strace", "-f", "-o", "/dev/null", "-e", "inject=%s:error=EIO:when=%s" % (call, when)]
                        result = self.run_command(command + self.program_command(["-s", "-t", ":"]), env=env)
                        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))
                        if result.status == 0:
                            self.assertEqual((result.err, self.tree_file("C")), (b"", whole))
                        else:
                            failed += 1
                            self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Input/output error\n"))
                            self.assertEqual(self.tree_file("C"), old)
                # One check a directory at least, each failing the build on
                # one thread; with workers, a read that failed on a worker's
                # thread may be given again to the walk's, as the threads
                # are scheduled, but a check failing from the first call on
                # fails every thread's.
                self.assertGreaterEqual(failed, 8 if threads == "1" else 1, (call, threads))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_listing_that_fails_on_the_way_fails_the_walk(self):
        # Every read of a directory after the first fails with EIO, on the
        # walk's thread and on every worker's.
        self.mkdirs("C", "a/b/c", "d/e", "f")
        self.write_tree("C", [("old", 11)])
        old = self.tree_file("C")
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                command = ["strace", "-f", "-o", "/dev/null", "-e", "inject=getdents64:error=EIO:when=2+"]
                env = {"ZERA2_THREADS": threads, "ASAN_OPTIONS": "detect_leaks=0"}
                result = self.run_command(command + self.program_command(["-s", "-t", ":"]), env=env)
                self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Input/output error\n"))
                self.assertEqual(self.tree_file("C"), old)
                self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))
                result = self.run_command(command + self.program_command(["-n", "-t", "nothing"]), env=env)
                self.assertEqual(result.status, 1)
                self.assertRegex(result.err, rb"^C:/[a-f/]*: Input/output error\n$")


if __name__ == "__main__":
    unittest.main()
