"""The rebuild that lists only what changed: on random trees changed step by
step in every way a folder can change (made, removed, renamed, swapped,
replaced, closed, turned into a link, given old times, mounted over), each
build that takes what the previous one knew writes the very bytes of a full
walk of the same tree; a companion that cannot be trusted makes a full
walk; the companion has the tree file's mode and never stays behind as a
temporary file.

How many directories a build lists is counted with strace (every listing
read to its end gives one getdents64 that returns 0), so that a test can
tell a build that took the recorded subdirectories from one that listed
everything, which write the same bytes."""

import ctypes
import io
import os
import random
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import time
import unittest

from harness import NOBODY, WINE, HeldOutput, World, can_drop_privileges, parse_tree, posix_only

COMPANION = "DirTree.kiv.state"
# The companion's header: magic, then the tree file's size and checksum, the
# context's hash, the build's start, the root's device, the number of
# entries and their checksum.
HEADER = struct.Struct("<8s7Q")
BUILD_START_AT = 8 + 3 * 8
PATH_MAX = 259
OLD_TIME = 978307200  # 2001-01-01 00:00:00 UTC
RENAME_EXCHANGE = 2
NOBODY_ID = 65534
HAS_STRACE = shutil.which("strace") is not None and not WINE
INSIDE_NAMESPACE = os.environ.get("ZERA2_TEST_MOUNT_NAMESPACE") == "1"
TSAN = bool(os.environ.get("ZERA2_TSAN"))


def age():
    """Waits until every change made so far is old enough to be trusted.

    A directory whose change time lies less than 50 ms before a build's
    start is listed again by the next build, since a change right after
    its listing might have kept the same time; a test that did not wait
    would never see a recorded subdirectory taken. The kernel stamps
    changes with a clock at most a tick behind the one read here, so
    0.1 s of this clock is enough. This waits on the clock, not on the
    program."""
    deadline = time.time_ns() + 100_000_000
    while time.time_ns() < deadline:
        time.sleep((deadline - time.time_ns()) / 1e9 + 0.001)


def renameat2_exchange(a, b):
    """Swaps two names in one step; False where the system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    number = {"x86_64": 316, "aarch64": 276}.get(os.uname().machine)
    if number is None:
        return False
    at_fdcwd = -100
    done = libc.syscall(number, at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), RENAME_EXCHANGE)
    if done != 0:
        error = ctypes.get_errno()
        if error in (38, 22, 95):  # ENOSYS, EINVAL, EOPNOTSUPP
            return False
        raise OSError(error, os.strerror(error), a)
    return True


def directories(root):
    """The paths (bytes, relative to `root`) of every directory below it,
    links not followed, parents before their children."""
    found = []
    for top, subdirectories, _ in os.walk(os.fsencode(root)):
        for name in subdirectories:
            full = os.path.join(top, name)
            if not os.path.islink(full):
                found.append(os.path.relpath(full, os.fsencode(root)))
    return found


def append(name):
    with open(name, "a") as f:
        f.write("x")


def records_of(data):
    return [path for path, _, _ in parse_tree(data)[1]]


# Names: plain, with blanks, with bytes of 0x80 and above, with marks that
# set the short-name mark of a record, and rarely names that no record can
# carry (a line feed, a backslash).
PLAIN = [b"a", b"B", b"src", b"Program Files", b"two  blanks", b" lead", b"trail ", b"caf\xe9", b"\xc3\xa9t\xc3\xa9",
         b"\xff\x80", b"x.y", b".hidden", b"x+y", b"ab.cdefg", b"abcdefghijk", b"semi;colon", b"[b]"]
RARE = [b"new\nline", b"back\\slash"]


def random_name(rng):
    if rng.random() < 0.03:
        return rng.choice(RARE) + b"%d" % rng.randrange(100)
    name = rng.choice(PLAIN)
    if rng.random() < 0.7:
        name += b"%d" % rng.randrange(1000)
    return name


class Rebuilds(World):
    """Builds of drive C, incremental or full, by root or by NOBODY."""

    prefix = ()
    extra = {}

    def setUp(self):
        super().setUp()
        self.tree = self.path("C", "DirTree.kiv")
        self.companion = self.path("C", COMPANION)

    def env(self, full=False, more=None):
        env = dict(self.extra)
        if full:
            env["ZERA2_REBUILD"] = "full"
        env.update(more or {})
        return env

    def assert_no_temporary_files(self):
        for name in ("DirTree.kiv.tmp", COMPANION + ".tmp"):
            self.assertFalse(os.path.lexists(self.path("C", name)), name)

    def build(self, full=False, env=None):
        """Builds drive C; the tree file's bytes."""
        result = self.run_zera2("-s", env=self.env(full, env), prefix=self.prefix)
        self.assertEqual((result.status, result.err), (1, b""), result)
        self.assert_no_temporary_files()
        return self.tree_file("C")

    def counted_build(self, full=False, env=None):
        """Builds drive C under strace: the directories listed, and the
        tree file's bytes. A full walk that reads listings ahead on other
        threads may read one twice, so the count is of one thread unless
        the test sets another."""
        trace = os.path.join(self.base, "listings.trace")
        command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=getdents64"]
        command += self.program_command(["-s"], self.prefix)
        # LeakSanitizer cannot work under a tracer.
        env = dict({"ZERA2_THREADS": "1", "ASAN_OPTIONS": "detect_leaks=0"}, **self.env(full, env))
        result = self.run_command(command, env=env)
        self.assertEqual((result.status, result.err), (1, b""), result)
        self.assert_no_temporary_files()
        with open(trace) as f:
            listed = sum(1 for line in f if "getdents64" in line and line.rstrip().endswith("= 0"))
        return listed, self.tree_file("C")

    def assert_same_tree(self, incremental, full, context):
        if incremental == full:
            return
        got, want = set(records_of(incremental)), set(records_of(full))
        self.fail("%s\nonly in the incremental build: %r\nonly in the full walk: %r\nsame records, other order: %s"
                  % (context, sorted(got - want)[:20], sorted(want - got)[:20], got == want))

    def header_of_companion(self):
        with open(self.companion, "rb") as f:
            return HEADER.unpack_from(f.read())


# ---- The random sequences ----------------------------------------------------


class Sequence:
    """One seeded run of random changes to drive C's tree, each followed by
    an incremental build compared with a full walk of the same state."""

    def __init__(self, world, seed, steps, mounts=False):
        self.world = world
        self.rng = random.Random(seed)
        self.seed = seed
        self.steps = steps
        self.mounts = mounts
        self.root = world.drives["C"]
        self.log = []
        self.prune = None
        self.closed = set()
        self.blocked_builds = 0
        self.mounted = []

    # -- the tree --

    def host(self, relative):
        return os.path.join(os.fsencode(self.root), relative)

    def drive_length(self, relative):
        return 3 + len(relative)

    def make_tree(self, count):
        rng = self.rng
        made = [b""]
        many = b"many children"
        os.mkdir(self.host(many))
        for n in range(120):
            os.mkdir(self.host(many + b"/%03d" % n))
        made.append(many)
        while len(made) < count:
            # Deep chains as often as wide folders.
            parent = rng.choice(made[-5:] if rng.random() < 0.4 else made)
            name = self.name_near_limit(parent) if rng.random() < 0.04 else random_name(rng)
            child = os.path.join(parent, name) if parent else name
            if os.path.lexists(self.host(child)) or len(name) > 255:
                continue
            os.mkdir(self.host(child))
            made.append(child)
            if rng.random() < 0.2:
                with open(os.path.join(self.host(child), b"file"), "wb") as f:
                    f.write(b"x")

    def name_near_limit(self, parent):
        """A name whose drive path ends 2 characters short of the limit to
        2 beyond it."""
        length = PATH_MAX - self.drive_length(parent) - (1 if parent else 0) + self.rng.randint(-2, 2)
        return b"L" * max(1, min(255, length))

    def pick(self, below=None, with_root=False):
        """A random directory (relative path), none if there is none."""
        found = directories(self.root)
        if below is not None:
            found = [d for d in found if d.startswith(below)]
        if with_root:
            found.append(b"")
        return self.rng.choice(found) if found else None

    def new_name_in(self, parent):
        while True:
            name = random_name(self.rng)
            path = os.path.join(parent, name) if parent else name
            if not os.path.lexists(self.host(path)):
                return path

    # -- the changes --

    def change_mkdir(self):
        parent = self.pick(with_root=True)
        path = self.new_name_in(parent)
        if self.rng.random() < 0.2:
            name = self.name_near_limit(parent)
            path = os.path.join(parent, name) if parent else name
            if os.path.lexists(self.host(path)):
                return "nothing"
        os.makedirs(self.host(path))
        if self.rng.random() < 0.5:
            os.makedirs(self.host(os.path.join(path, b"sub", random_name(self.rng))))
        return "mkdir %r" % path

    def change_remove(self):
        path = self.pick()
        if path is None:
            return "nothing"
        shutil.rmtree(self.host(path))
        return "rm -r %r" % path

    def change_rename_within(self):
        path = self.pick()
        if path is None:
            return "nothing"
        target = self.new_name_in(os.path.dirname(path))
        os.rename(self.host(path), self.host(target))
        return "mv %r %r" % (path, target)

    def change_move(self):
        path = self.pick()
        if path is None:
            return "nothing"
        parent = self.pick(with_root=True)
        if parent == path or parent.startswith(path + b"/"):
            return "nothing"
        target = self.new_name_in(parent)
        os.rename(self.host(path), self.host(target))
        return "mv %r %r" % (path, target)

    def two_apart(self):
        a, b = self.pick(), self.pick()
        if a is None or a == b or a.startswith(b + b"/") or b.startswith(a + b"/"):
            return None, None
        return a, b

    def change_swap(self):
        a, b = self.two_apart()
        if a is None:
            return "nothing"
        temporary = self.new_name_in(os.path.dirname(a))
        os.rename(self.host(a), self.host(temporary))
        os.rename(self.host(b), self.host(a))
        os.rename(self.host(temporary), self.host(b))
        return "swap %r %r" % (a, b)

    def change_exchange(self):
        a, b = self.two_apart()
        if a is None:
            return "nothing"
        if not renameat2_exchange(self.host(a), self.host(b)):
            return self.change_swap()
        return "renameat2 RENAME_EXCHANGE %r %r" % (a, b)

    def change_replace(self):
        path = self.pick()
        if path is None:
            return "nothing"
        children = [n for n in os.listdir(self.host(path)) if os.path.isdir(os.path.join(self.host(path), n))]
        shutil.rmtree(self.host(path))
        os.mkdir(self.host(path))
        # Some of the names it had, new folders now.
        for name in children[: self.rng.randint(0, 2)]:
            os.mkdir(os.path.join(self.host(path), name))
        return "replace %r" % path

    def change_rights(self):
        if self.closed and self.rng.random() < 0.5:
            path = self.rng.choice(sorted(self.closed))
            self.closed.discard(path)
            if os.path.isdir(self.host(path)) and not os.path.islink(self.host(path)):
                os.chmod(self.host(path), 0o755)
            return "chmod 755 %r" % path
        path = self.pick()
        if path is None:
            return "nothing"
        os.chmod(self.host(path), 0o000)
        self.closed.add(path)
        return "chmod 000 %r" % path

    def change_link(self):
        path, target = self.two_apart()
        if path is None:
            return "nothing"
        shutil.rmtree(self.host(path))
        os.symlink(self.host(target), self.host(path))
        return "ln -s %r for %r" % (target, path)

    def change_old_times(self):
        chosen = [self.pick(with_root=True) for _ in range(self.rng.randint(1, 5))]
        for path in chosen:
            os.utime(self.host(path), (OLD_TIME, OLD_TIME), follow_symlinks=False)
        return "touch -d 2001-01-01 %r" % chosen

    def change_tar(self):
        """Extracts a tar with old times over a folder: some of its members
        stand there already, others are new."""
        target = self.pick(with_root=True)
        names = [os.path.relpath(d, target) if target else d for d in directories(self.host(target))][:5]
        names += [random_name(self.rng) for _ in range(3)]
        names += [os.path.join(names[-1], random_name(self.rng))]
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w") as tar:
            for name in names:
                info = tarfile.TarInfo(os.fsdecode(name))
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                info.mtime = OLD_TIME
                tar.addfile(info)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            # Old times and all: as tar(1) extracts what it is given.
            options = {"filter": "fully_trusted"} if hasattr(tarfile, "fully_trusted_filter") else {}
            tar.extractall(os.fsdecode(self.host(target)), **options)
        return "tar x %r in %r" % (names, target)

    def change_files(self):
        """Files of a folder changed, its subfolders not: nothing to see."""
        path = self.pick(with_root=True)
        folder = self.host(path)
        for name in os.listdir(folder):
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full) and not name.startswith(b"DirTree"):
                with open(full, "ab") as f:
                    f.write(b"more")
        choice = self.rng.randrange(3)
        name = os.path.join(folder, b"file")
        if choice == 0 and not os.path.lexists(name):
            open(name, "wb").close()
        elif choice == 1 and os.path.isfile(name):
            os.unlink(name)
        return "files of %r" % path

    def change_prune(self):
        names = [os.path.basename(d) for d in directories(self.root)]
        names = [n for n in names if n.isascii() and b" " not in n and b"\\" not in n and b"\n" not in n and n]
        chosen = self.rng.sample(names, min(len(names), self.rng.randint(0, 2)))
        paths = [d for d in directories(self.root)[:40] if d.isascii() and b" " not in d and b"\\" not in d]
        if paths and self.rng.random() < 0.5:
            chosen.append(b"C:/" + self.rng.choice(paths))
        self.prune = b" ".join(chosen).decode()
        return "KIV_PRUNE=%r" % self.prune

    def change_inner_drive(self):
        if "E" in self.world.drives and self.rng.random() < 0.5:
            del self.world.drives["E"]
            return "drive E unmapped"
        path = self.pick()
        if path is None or not path.isascii():
            return "nothing"
        self.world.drives["E"] = os.fsdecode(self.host(path))
        return "KIV_DRIVE_E=%r" % path

    def change_mount(self):
        """Inside a mount namespace: a folder mounted over, by itself (the
        same file system, inode and change time, another mount) or by a
        tmpfs, or such a mount taken away."""
        if self.mounted and self.rng.random() < 0.4:
            path = self.mounted.pop()
            subprocess.run(["umount", "-l", self.host(path)], check=True)
            return "umount %r" % path
        path = self.pick()
        if path is None:
            return "nothing"
        if self.rng.random() < 0.7:
            command = ["mount", "--bind", self.host(path), self.host(path)]
        else:
            command = ["mount", "-t", "tmpfs", "zera2-test", self.host(path)]
        subprocess.run(command, check=True)
        self.mounted.append(path)
        return " ".join(os.fsdecode(c) for c in command)

    CHANGES = [("change_mkdir", 4), ("change_remove", 2), ("change_rename_within", 2), ("change_move", 2),
               ("change_swap", 2), ("change_exchange", 2), ("change_replace", 2), ("change_rights", 2),
               ("change_link", 1), ("change_old_times", 1), ("change_tar", 1), ("change_files", 1),
               ("change_prune", 1), ("change_inner_drive", 1)]

    def random_change(self):
        changes = self.CHANGES + ([("change_mount", 4)] if self.mounts else [])
        names = [name for name, _ in changes]
        weights = [weight for _, weight in changes]
        return getattr(self, self.rng.choices(names, weights)[0])()

    # -- the builds --

    def env(self):
        return {"KIV_PRUNE": self.prune}

    def context(self):
        return "seed %d, after:\n  %s" % (self.seed, "\n  ".join(self.log))

    def build_during_changes(self):
        """An incremental build that the changes meet halfway: its output
        goes to a terminal whose output is held, so the build stands still
        in the middle of its walk, at its first write of progress lines,
        while folders it has listed and folders it has yet to reach
        change."""
        world = self.world
        held = HeldOutput(world, "-s", env=world.env(more=self.env()), prefix=world.prefix)
        deadline = time.time() + 30
        while held.process.poll() is None:
            if held.is_held():
                self.blocked_builds += 1
                break
            world.assertLess(time.time(), deadline, "the build neither ended nor stopped")
            time.sleep(0.001)
        done = [self.random_change() for _ in range(self.rng.randint(1, 3))]
        _, err = held.communicate()
        world.assertEqual((held.returncode, err), (1, b""))
        world.assert_no_temporary_files()
        return "during a build: " + "; ".join(done)

    def run(self, count):
        world = self.world
        self.make_tree(count)
        age()
        world.build(env=self.env())
        for step in range(self.steps):
            if self.rng.random() < 0.12:
                self.log.append(self.build_during_changes())
            else:
                self.log.append(self.random_change())
            if self.rng.random() < 0.6:
                age()
            incremental = world.build(env=self.env())
            with open(world.companion, "rb") as f:
                known = f.read()
            full = world.build(full=True, env=self.env())
            world.assert_same_tree(incremental, full, self.context())
            # Half the time the next step starts from what the incremental
            # build knew, else from what the full walk knew.
            if self.rng.random() < 0.5:
                with open(world.companion, "wb") as f:
                    f.write(known)
                self.log.append("(from the incremental build's companion)")


class RandomChanges(Rebuilds):
    SEEDS = [11, 12]
    STEPS = 30

    def run_sequences(self, extra, prefix=(), seeds=None):
        for seed in seeds or self.SEEDS:
            with self.subTest(seed=seed, **{k: v for k, v in extra.items()}, nobody=bool(prefix)):
                self.extra, self.prefix = extra, prefix
                root = self.map_drive("C", os.path.join(self.base, "tree-%d-%s-%d" % (
                    seed, extra.get("ZERA2_THREADS"), bool(prefix))))
                self.cwd = root
                self.tree = self.path("C", "DirTree.kiv")
                self.companion = self.path("C", COMPANION)
                self.drives.pop("E", None)
                if prefix:
                    os.chown(root, NOBODY_ID, NOBODY_ID)
                sequence = Sequence(self, seed, self.STEPS)
                sequence.run(self.rng_count(seed))
                self.assertGreater(sequence.blocked_builds + (self.STEPS < 20), 0, "no build met a change")

    @staticmethod
    def rng_count(seed):
        return 200 + seed * 17 % 200

    def test_random_changes_on_one_thread_and_on_many(self):
        for threads in ("1", None):
            self.run_sequences({"ZERA2_THREADS": threads})

    @posix_only
    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_random_changes_built_by_a_user(self):
        # Root changes a tree that the user may list but not change (only
        # the drive's root is the user's, for the tree file).
        os.chmod(self.base, 0o755)
        for threads in ("1", None):
            self.run_sequences({"ZERA2_THREADS": threads}, prefix=NOBODY, seeds=[21])


@posix_only
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
class MountsOverKnownFolders(unittest.TestCase):
    def test_in_a_mount_namespace(self):
        # The whole sequence runs in a mount namespace of its own, where
        # the drive's root keeps one mount from the first build to the last.
        env = dict(os.environ, ZERA2_TEST_MOUNT_NAMESPACE="1")
        result = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m", "unittest",
                                 "-v", "test_rebuild.InsideMountNamespace"], env=env, cwd=os.path.dirname(
                                     os.path.abspath(__file__)), capture_output=True, timeout=300)
        output = result.stdout + result.stderr
        if result.returncode != 0 and b"unshare:" in result.stderr:
            self.skipTest("no mount namespace here: %r" % result.stderr[:200])
        self.assertEqual(result.returncode, 0, output.decode(errors="replace"))
        if b"skipped" in output:
            self.skipTest(output.decode(errors="replace").strip().splitlines()[-1])


@unittest.skipUnless(INSIDE_NAMESPACE, "runs inside the mount namespace of MountsOverKnownFolders")
class InsideMountNamespace(Rebuilds):
    def mount_or_skip(self, *command):
        result = subprocess.run(list(command), capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount: %r" % result.stderr)

    def test_random_changes_with_mounts(self):
        probe = self.path("C", "probe")
        os.mkdir(probe)
        self.mount_or_skip("mount", "--bind", probe, probe)
        subprocess.run(["umount", probe], check=True)
        os.rmdir(probe)
        for threads in ("1", None):
            with self.subTest(threads=threads):
                self.extra = {"ZERA2_THREADS": threads}
                root = self.map_drive("C", os.path.join(self.base, "mounts-%s" % threads))
                self.cwd = root
                self.tree = self.path("C", "DirTree.kiv")
                self.companion = self.path("C", COMPANION)
                sequence = Sequence(self, 31, 25, mounts=True)
                sequence.run(150)
                for path in reversed(sequence.mounted):
                    subprocess.run(["umount", "-l", sequence.host(path)], check=False)

    def test_a_folder_mounted_over_itself(self):
        # The same file system, inode and change time: only the mount tells.
        self.mkdirs("C", "p/q/r", "p/s", "t/u")
        self.build()
        age()
        for mounted in ("p", "p/q", "t"):
            with self.subTest(mounted=mounted):
                self.mount_or_skip("mount", "--bind", self.path("C", mounted), self.path("C", mounted))
                try:
                    incremental = self.build()
                    full = self.build(full=True)
                    self.assert_same_tree(incremental, full, "mount --bind over " + mounted)
                    self.assertNotIn(b"C:/" + mounted.encode() + b"/", b"\n".join(records_of(full)))
                finally:
                    subprocess.run(["umount", self.path("C", mounted)], check=True)
                age()
                self.assert_same_tree(self.build(), self.build(full=True), "after umount " + mounted)

    def test_a_companion_that_does_not_fit_on_the_disk(self):
        # A small tmpfs filled until the new tree file just fits: the
        # companion cannot be written, the tree file is, and the stale
        # companion goes.
        root = self.map_drive("C", os.path.join(self.base, "small"))
        self.cwd = root
        self.tree = self.path("C", "DirTree.kiv")
        self.companion = self.path("C", COMPANION)
        self.mount_or_skip("mount", "-t", "tmpfs", "-o", "size=1m", "zera2-small", root)
        try:
            for n in range(150):
                self.mkdirs("C", "folder-with-a-long-name-%03d/x" % n)
            age()
            first = self.build()
            self.assertTrue(os.path.exists(self.companion))
            free = os.statvfs(root)
            page = free.f_frsize
            tree_pages = (len(first) + page - 1) // page
            with open(os.path.join(root, "filler"), "wb") as f:
                f.write(b"\0" * (free.f_bavail * page - tree_pages * page))
            result = self.run_zera2("-s", "-t", ":", env=self.env())
            self.assertEqual((result.status, result.err), (0, b""), result)
            self.assert_no_temporary_files()
            self.assertEqual(self.tree_file("C"), first)
            self.assertFalse(os.path.exists(self.companion))
            os.unlink(os.path.join(root, "filler"))
            listed, again = self.counted_build() if HAS_STRACE else (None, self.build())
            self.assertEqual(again, first)
            if listed is not None:
                self.assertEqual(listed, 301)
        finally:
            subprocess.run(["umount", "-l", root], check=False)


# ---- What the companion proves, counted ------------------------------------------


@posix_only
@unittest.skipUnless(HAS_STRACE, "needs strace")
class ListingsTaken(Rebuilds):
    """Counts of listings: an unchanged tree lists only the root (which the
    tree file's replacement changes each time), a change lists what it
    touched."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "p/q/r", "p/s", "t/u/v", "w")
        for n in range(50):
            self.mkdirs("C", "wide/%02d/leaf" % n)
        self.all = 1 + len(directories(self.drives["C"]))
        age()
        listed, _ = self.counted_build()
        self.assertEqual(listed, self.all)
        age()

    def test_an_unchanged_tree_lists_only_its_root(self):
        for threads in ("1", None):
            with self.subTest(threads=threads):
                self.extra = {"ZERA2_THREADS": threads}
                listed, incremental = self.counted_build()
                self.assertEqual(listed, 1)
                self.assertEqual(incremental, self.build(full=True))
                age()

    def test_a_change_lists_the_folders_it_touched(self):
        # (change, folders listed: the root, the changed ones, the new ones)
        cases = [
            ("mkdir in one folder", lambda: self.mkdirs("C", "p/q/new"), 3),
            # Folders are matched by name: the renamed one is listed with
            # what it holds.
            ("rename within a folder", lambda: os.rename(self.path("C", "t/u"), self.path("C", "t/U")), 4),
            ("rmdir", lambda: os.rmdir(self.path("C", "wide/07/leaf")), 2),
            ("a file added", lambda: open(self.path("C", "w/file"), "w").close(), 2),
            ("a file written", lambda: append(self.path("C", "w/file")), 1),
            ("old times", lambda: os.utime(self.path("C", "p/s"), (OLD_TIME, OLD_TIME)), 2),
        ]
        for name, change, expected in cases:
            with self.subTest(change=name):
                change()
                age()
                listed, incremental = self.counted_build()
                self.assertEqual(listed, expected)
                self.assertEqual(incremental, self.build(full=True))
                age()

    def test_a_folder_changed_just_before_a_build_is_listed_again(self):
        # Its change time lies within 50 ms of the build's start: a change
        # right after its listing could have kept that time, so the next
        # build lists it again although nothing changed since.
        for attempt in range(5):
            self.mkdirs("C", "p/q/fresh%d" % attempt)
            self.build()
            start = self.header_of_companion()[4]
            changed = os.stat(self.path("C", "p/q")).st_ctime_ns
            if start - changed < 40_000_000:
                break
            age()
        else:
            self.skipTest("no build started within 40 ms of a change")
        age()
        listed, incremental = self.counted_build()
        # The root, p/q, and the new folder.
        self.assertEqual(listed, 3)
        self.assertEqual(incremental, self.build(full=True))

    def test_a_folder_with_another_inode_and_the_same_change_time(self):
        # Folders made in one tick share their change time; swapping their
        # parents puts one where the other was, with the other's time.
        # Made with nothing read in between: a change time read makes the
        # next change of its folder take a finer one.
        pairs = range(20)
        for n in pairs:
            for path in ("x%d" % n, "x%d/same" % n, "x%d/same/only-in-x" % n, "y%d" % n, "y%d/same" % n,
                         "y%d/same/only-in-y" % n):
                os.mkdir(self.path("C", path))
        ctime = lambda path: os.stat(self.path("C", path)).st_ctime_ns
        equal = [n for n in pairs if ctime("x%d/same" % n) == ctime("y%d/same" % n)]
        if not equal:
            self.skipTest("no two folders got the same change time")
        age()
        self.build()
        for n in equal:
            os.rename(self.path("C", "x%d" % n), self.path("C", "swap"))
            os.rename(self.path("C", "y%d" % n), self.path("C", "x%d" % n))
            os.rename(self.path("C", "swap"), self.path("C", "y%d" % n))
        self.assert_same_tree(self.build(), self.build(full=True), "swapped %r" % equal)


# ---- Companions that cannot be trusted ---------------------------------------------


def flip(offset):
    def change(world):
        with open(world.companion, "r+b") as f:
            f.seek(offset if offset >= 0 else os.path.getsize(world.companion) + offset)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
    return change


def truncate(world):
    with open(world.companion, "r+b") as f:
        f.truncate(os.path.getsize(world.companion) // 2)


def other_version(world):
    with open(world.companion, "r+b") as f:
        f.write(b"ZERA2KD2")


def build_start_in_the_future(world):
    # As if the clock now stood before the previous build.
    with open(world.companion, "r+b") as f:
        f.seek(BUILD_START_AT)
        f.write(struct.pack("<q", time.time_ns() + 86400 * 10**9))


def companion_of_another_drive(world):
    # Drive D holds the same folders, built on its own.
    for path in directories(world.drives["C"]):
        os.makedirs(os.path.join(os.fsencode(world.drives["D"]), path), exist_ok=True)
    result = world.run_zera2("-sd")
    world.assertEqual(result.status, 1, result)
    shutil.copyfile(world.path("D", COMPANION), world.companion)


def another_users(world):
    os.chown(world.companion, NOBODY_ID, NOBODY_ID)


def a_link(world):
    os.rename(world.companion, world.path("C", "saved.state"))
    os.symlink("saved.state", world.companion)


def a_second_name(world):
    os.link(world.companion, world.path("C", "second.state"))


def prune_changed(world):
    world.extra = {"KIV_PRUNE": "q"}


def inner_drive_added(world):
    world.map_drive("E", world.path("C", "t/u"))


def tree_file_edited(world):
    with open(world.tree, "ab") as f:
        f.write(b"\0\x0bextra\n")


def a_folder(world):
    os.unlink(world.companion)
    os.makedirs(world.path("C", COMPANION, "inside"))


def closed_to_others(world):
    # The file others could read (so that it held what everyone may see)
    # is now the owner's alone, and a folder is closed to others.
    os.chmod(world.tree, 0o600)
    os.chmod(world.path("C", "w/x"), 0o700)


def missing(world):
    os.unlink(world.companion)


# The capabilities that pass over file modes, out of the effective set of
# the superuser's next builds.
WITHOUT_MODE_BYPASS = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search"]
# The superuser with every capability, in a user namespace that maps the
# superuser alone: the capabilities pass over the modes of its files only.
IN_USER_NAMESPACE = ["unshare", "--user", "--map-root-user"]


def can_enter_user_namespace():
    try:
        return subprocess.run(IN_USER_NAMESPACE + ["true"], capture_output=True).returncode == 0
    except OSError:
        return False


def without_capability(name):
    def change(world):
        world.prefix = ["setpriv", "--inh-caps=-" + name, "--bounding-set=-" + name]
    return change


def other_groups(world):
    world.prefix = ["setpriv", "--groups=4242"]


@posix_only
class UntrustedCompanions(Rebuilds):
    # (what is done to the companion after a full build, whether the next
    # build still takes what it knew)
    CASES = [
        ("untouched", lambda world: None, True),
        ("missing", missing, False),
        ("truncated", truncate, False),
        ("a byte of the magic flipped", flip(3), False),
        ("a byte of the tree size flipped", flip(8), False),
        ("a byte of the tree checksum flipped", flip(16), False),
        ("a byte of the context flipped", flip(24), False),
        ("a byte of the root's device flipped", flip(40), False),
        ("a byte of the count flipped", flip(48), False),
        ("a byte of the entries' checksum flipped", flip(56), False),
        ("the first byte of the entries flipped", flip(64), False),
        ("the last byte flipped", flip(-1), False),
        ("of another version", other_version, False),
        ("the clock before the previous build", build_start_in_the_future, False),
        ("from another drive's tree file", companion_of_another_drive, False),
        ("another user's", another_users, False),
        ("a symbolic link to a good one", a_link, False),
        ("with a second name", a_second_name, False),
        ("a folder", a_folder, False),
        ("KIV_PRUNE changed", prune_changed, False),
        ("a drive root added inside", inner_drive_added, False),
        ("the tree file edited", tree_file_edited, False),
        ("the tree file closed to others", closed_to_others, False),
    ]
    # Changes of who lists, for the superuser only.
    AS_SUPERUSER = [
        ("other supplementary groups", other_groups, False),
        ("without CAP_DAC_OVERRIDE", without_capability("dac_override"), False),
        ("without CAP_DAC_READ_SEARCH", without_capability("dac_read_search"), False),
    ]

    def test_each_gives_the_bytes_of_a_full_walk(self):
        cases = self.CASES + (self.AS_SUPERUSER if can_drop_privileges() else [])
        for number, (name, damage, trusted) in enumerate(cases):
            with self.subTest(case=name):
                self.map_drive("C", os.path.join(self.base, "case-%d" % number))
                self.map_drive("D", os.path.join(self.base, "other-%d" % number))
                self.drives.pop("E", None)
                self.cwd = self.drives["C"]
                self.tree = self.path("C", "DirTree.kiv")
                self.companion = self.path("C", COMPANION)
                self.extra = {}
                self.prefix = ()
                self.mkdirs("C", "p/q/r", "p/s", "t/u/v", "w/x/y/z")
                age()
                self.build()
                age()
                damage(self)
                if HAS_STRACE:
                    listed, incremental = self.counted_build()
                else:
                    listed, incremental = None, self.build()
                full = self.build(full=True)
                self.assertEqual(incremental, full)
                if listed is not None:
                    # A full walk lists the root and every folder it records.
                    self.assertEqual(listed, 1 if trusted else 1 + len(records_of(full)))
                if damage is a_folder:
                    self.assertTrue(os.path.isdir(self.path("C", COMPANION, "inside")))


@posix_only
@unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
class WhoLists(Rebuilds):
    def check_builds_by(self, prefixes):
        # The superuser's private file holds a folder of another user's
        # that only the capabilities let it list; each build, by each
        # prefix in turn, writes what a full walk would.
        self.mkdirs("C", "closed/inner", "open/x")
        os.chown(self.path("C", "closed"), NOBODY_ID, NOBODY_ID)
        os.chmod(self.path("C", "closed"), 0o700)
        self.write_tree("C", [])
        os.chmod(self.tree, 0o600)
        for prefix, closed_listed in prefixes:
            with self.subTest(prefix=prefix):
                age()
                self.prefix = prefix
                incremental = self.build()
                self.assertEqual(incremental, self.build(full=True))
                self.assertEqual(b"C:/closed/inner" in records_of(incremental), closed_listed)
                self.assertIn(b"C:/closed", records_of(incremental))

    def test_a_build_without_the_mode_bypass_keeps_nothing_it_could_not_list(self):
        self.check_builds_by([((), True), (WITHOUT_MODE_BYPASS, False), ((), True)])

    @unittest.skipUnless(can_enter_user_namespace(), "needs unshare --user")
    def test_a_build_in_a_user_namespace_keeps_nothing_it_could_not_list(self):
        # The same user id and capabilities, but nobody's folder is not the
        # namespace's: the capabilities do not reach it.
        self.check_builds_by([((), True), (IN_USER_NAMESPACE, False), ((), True)])

    def test_many_groups_on_a_small_stack(self):
        # Who lists is read whole however many groups there are, on a
        # stack far smaller than the system's largest table of groups.
        self.mkdirs("C", "p/q", "r")
        many = ["setpriv", "--groups=" + ",".join(str(1000 + n) for n in range(3000))]
        small_stack = lambda: resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.RLIM_INFINITY))
        for build in ("first", "again"):
            with self.subTest(build):
                result = self.run_command(self.program_command(["-s"], many), preexec=small_stack)
                self.assertEqual((result.status, result.err), (1, b""), result)
                self.assertEqual(records_of(self.tree_file("C")), [b"C:/p", b"C:/p/q", b"C:/r"])


# ---- The companion as a file --------------------------------------------------------


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@posix_only
class CompanionFiles(Rebuilds):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "p/q/r", "p/s", "t/u")
        age()

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_it_has_the_tree_files_mode_and_owner(self):
        # (who builds, the tree file's mode before or None for a new one,
        # the mode both files get)
        cases = [((), None, 0o644), ((), 0o600, 0o600), ((), 0o640, 0o640), ((), 0o604, 0o604),
                 (NOBODY, None, 0o600), (NOBODY, 0o644, 0o644), (NOBODY, 0o640, 0o640)]
        for prefix, before, expected in cases:
            with self.subTest(nobody=bool(prefix), before=oct(before or 0)):
                self.prefix = prefix
                for name in (self.tree, self.companion):
                    if os.path.exists(name):
                        os.unlink(name)
                os.chown(self.drives["C"], NOBODY_ID if prefix else 0, NOBODY_ID if prefix else 0)
                if before is not None:
                    self.build()
                    os.chmod(self.tree, before)
                result = self.run_zera2("-s", prefix=prefix, preexec=lambda: os.umask(0o022))
                self.assertEqual((result.status, result.err), (1, b""), result)
                self.assertEqual((mode_of(self.tree), mode_of(self.companion)), (expected, expected))
                self.assertEqual(os.stat(self.companion).st_uid, os.stat(self.tree).st_uid)
                self.assertEqual(os.stat(self.companion).st_uid, NOBODY_ID if prefix else 0)
                self.assert_no_temporary_files()

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    @unittest.skipIf(TSAN, "ThreadSanitizer delivers signals its own way")
    def test_a_signal_as_the_companion_is_written_leaves_no_temporary_file(self):
        # strace sends the signal as the build makes, fills or renames the
        # companion's temporary file; the signals that end the program are
        # held only while files are put in place.
        # (system call, whether the new files are in place after it)
        cases = [("openat", False), ("fchmod", False), ("write", True), ("rename", True)]
        self.build()
        temporary = self.companion + ".tmp"
        for signal_name in ("SIGINT", "SIGTERM"):
            for call, committed in cases:
                with self.subTest(signal=signal_name, call=call):
                    with open(self.companion, "rb") as f:
                        before = f.read()
                    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", temporary, "-e", "trace=" + call,
                               "-e", "inject=%s:signal=%s" % (call, signal_name)] + self.program_command(["-s"])
                    result = self.run_command(command, env={"ASAN_OPTIONS": "detect_leaks=0"})
                    self.assertEqual(result.status, -getattr(signal, signal_name), result)
                    self.assert_no_temporary_files()
                    with open(self.companion, "rb") as f:
                        self.assertEqual(f.read() != before, committed)
                    age()
                    self.assert_same_tree(self.build(), self.build(full=True), "after " + call)

    def test_a_companion_that_cannot_be_written_leaves_none(self):
        # A folder with something in it stands at the temporary name.
        self.build()
        self.assertTrue(os.path.exists(self.companion))
        os.makedirs(self.path("C", COMPANION + ".tmp", "inside"))
        for full in (False, True, False):
            result = self.run_zera2("-s", "-t", ":", env=self.env(full))
            self.assertEqual((result.status, result.err), (0, b""), result)
            if full:
                self.assertEqual(self.tree_file("C"), incremental)
            incremental = self.tree_file("C")
            self.assertIn(b"\x0cinside\n", incremental)
            self.assertFalse(os.path.exists(self.companion))
            self.assertFalse(os.path.exists(self.tree + ".tmp"))
        self.assertTrue(os.path.isdir(self.path("C", COMPANION + ".tmp", "inside")))
        shutil.rmtree(self.path("C", COMPANION + ".tmp"))
        self.build()
        self.assertTrue(os.path.exists(self.companion))
