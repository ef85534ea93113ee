"""Builds and live scans under the limits of the system: threads that
cannot start, an address space of a few megabytes, few descriptors, and a
folder wider than many reads of its listing. The program never dies of a
signal and never leaves its temporary file; a tree file is the one the walk
on one thread writes without a limit, or the build fails with a message."""

import os
import resource
import shutil
import signal
import unittest

from harness import NOBODY, World, can_drop_privileges, parse_tree, posix_only

THREADS = ["1", "2", None]  # None: the default pool
# A sanitizer's build (CI sets these for its runs): its frames are several
# times the program's own, and its runtime takes the stack's last pages.
SANITIZED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("ZERA2_TSAN"))


def grid(root, width, depth=1):
    """`width` folders with `width` folders each, `depth` levels down."""
    paths = [root]
    for _ in range(depth + 1):
        paths = [os.path.join(p, "n%02d" % i) for p in paths for i in range(width)]
    for path in paths:
        os.makedirs(path)


def wide(root, count, length):
    """`count` folders of `length`-byte names below `root`; every fifth has
    a folder inside."""
    for i in range(count):
        name = ("w%05d" % i).ljust(length, "abcdefghij"[i % 10])
        os.makedirs(os.path.join(root, name, "inner") if i % 5 == 0 else os.path.join(root, name))


def limit(resource_id, value):
    """A preexec function that lowers one limit of the child."""
    return lambda: resource.setrlimit(resource_id, (value, value))


class LimitedWorld(World):
    def one_thread_tree(self):
        """The tree file of the walk on one thread, with no limit."""
        result = self.run_zera2("-s", env={"ZERA2_THREADS": "1"})
        self.assertEqual((result.status, result.err), (1, b""))
        return self.tree_file("C")

    def assert_whole_or_failed(self, result, expected, context):
        """Complete and the same as `expected`, or a failed build with a
        message; never a signal, never a temporary file left."""
        self.assertGreaterEqual(result.status, 0, (context, result))
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")), context)
        written = self.tree_file("C") if os.path.exists(self.path("C", "DirTree.kiv")) else None
        if written != expected:
            self.assertEqual(result.status, 1, context)
            self.assertIn(b"C:/DirTree.kiv", result.err, context)


@posix_only
class ThreadsThatCannotStart(LimitedWorld):
    """Under RLIMIT_NPROC (for a user other than root, whom it does not
    bind) the pool starts fewer workers or none: the walk goes on without
    them and writes the whole tree."""

    def test_process_limits(self):
        if not can_drop_privileges() or shutil.which("prlimit") is None:
            self.skipTest("needs root, setpriv and prlimit")
        root = self.drives["C"]
        grid(root, 12)
        wide(os.path.join(root, "wide"), 400, 120)
        os.chmod(root, 0o777)
        expected = self.one_thread_tree()
        for processes in (1, 2, 4, 8, 32):
            os.unlink(self.path("C", "DirTree.kiv"))
            with self.subTest(processes=processes):
                prefix = NOBODY + ["prlimit", "--nproc=%d" % processes]
                # A sanitizer build's leak check needs a thread of its own.
                result = self.run_zera2("-s", prefix=prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assertEqual((result.status, result.err), (1, b""))
                self.assertEqual(self.tree_file("C"), expected)
                self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))


@posix_only
class AddressSpaceLimits(LimitedWorld):
    """Under RLIMIT_AS, from the least address space in which the walk on
    one thread builds the tree up to plenty: thread stacks and allocations
    that fail cost the read-ahead its speed, never the tree or the
    process."""

    def least_space(self, low, high):
        """The least limit, to 64 KiB, at which the walk on one thread
        writes `expected`."""
        expected = self.tree_file("C")
        result = self.run_zera2("-s", env={"ZERA2_THREADS": "1"}, preexec=limit(resource.RLIMIT_AS, high))
        if result.status != 1 or self.tree_file("C") != expected:
            self.skipTest("no build under a limit on address space here (a sanitizer's build?)")
        while high - low > 64 << 10:
            middle = (low + high) // 2
            result = self.run_zera2("-s", env={"ZERA2_THREADS": "1"}, preexec=limit(resource.RLIMIT_AS, middle))
            whole = result.status == 1 and os.path.exists(self.path("C", "DirTree.kiv")) and \
                self.tree_file("C") == expected
            low, high = (low, middle) if whole else (middle, high)
        return high

    def setUp(self):
        super().setUp()
        root = self.drives["C"]
        grid(root, 10, depth=2)
        wide(os.path.join(root, "wide"), 300, 200)
        self.expected = self.one_thread_tree()
        self.least = self.least_space(1 << 20, 256 << 20)
        self.assertEqual(self.tree_file("C"), self.expected)

    def build(self, space, threads):
        return self.run_zera2("-s", env={"ZERA2_THREADS": threads}, preexec=limit(resource.RLIMIT_AS, space))

    def test_room_to_spare(self):
        for extra in [2 << 20, 4 << 20, 16 << 20, 64 << 20]:
            for threads in THREADS[1:]:
                with self.subTest(space=self.least + extra, threads=threads):
                    result = self.build(self.least + extra, threads)
                    self.assertEqual((result.status, result.err), (1, b""))
                    self.assertEqual(self.tree_file("C"), self.expected)
                    self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))

    # Just above the least space the walk's own listing of "wide", which
    # the walk on one thread never holds whole, can find no memory beside
    # the workers' stacks: such a build fails and says so, never leaving
    # the folder out in silence.
    def test_least_space_and_a_little_more(self):
        for extra in [0, 256 << 10, 512 << 10, 1 << 20]:
            for threads in THREADS[1:]:
                with self.subTest(space=self.least + extra, threads=threads):
                    result = self.build(self.least + extra, threads)
                    self.assert_whole_or_failed(result, self.expected, (self.least + extra, threads))


@posix_only
class WideFolders(LimitedWorld):
    """A folder whose listing takes many reads of 32 KiB (3,000 names of
    200 bytes), the first folder of a walk and a folder below it: every
    thread count writes the same tree and lists the same matches."""

    def test_builds_and_scans(self):
        root = self.drives["C"]
        wide(os.path.join(root, "wide"), 3000, 200)
        wide(os.path.join(root, "b", "c"), 1000, 200)
        os.makedirs(os.path.join(root, "after", "last"))
        builds, scans = {}, {}
        for threads in THREADS:
            result = self.run_zera2("-s", env={"ZERA2_THREADS": threads})
            self.assertEqual((result.status, result.err), (1, b""), threads)
            builds[threads] = self.tree_file("C")
            for start in (root, os.path.join(root, "wide"), os.path.join(root, "b")):
                for fragment in ("inner", "w0299", "last"):
                    result = self.run_zera2("-n", "-t", fragment, env={"ZERA2_THREADS": threads}, cwd=start)
                    scans[threads, start, fragment] = (result.status, result.out, result.err)
        self.assertEqual(len(parse_tree(builds["1"])[1]), 1 + 3000 + 600 + 2 + 1000 + 200 + 2)
        for threads in THREADS[1:]:
            self.assertEqual(builds[threads], builds["1"], threads)
        for (threads, start, fragment), outcome in scans.items():
            self.assertEqual(outcome, scans["1", start, fragment], (threads, start, fragment))
        self.assertIn(b"w02999", scans["1", root, "w0299"][1])


@posix_only
class DescriptorLimits(LimitedWorld):
    """With 20 descriptors, a chain of 40 folders: the whole tree, or a
    build that fails naming the tree file and the error."""

    def run_limited(self, threads, descriptors):
        chain = self.drives["C"]
        for level in range(40):
            chain = os.path.join(chain, "level%02d" % level)
        os.makedirs(chain)
        grid(self.drives["C"], 12)
        wide(self.path("C", "wide"), 400, 60)
        expected = self.one_thread_tree()
        for count in descriptors:
            os.unlink(self.path("C", "DirTree.kiv"))
            with self.subTest(descriptors=count):
                result = self.run_zera2("-s", env={"ZERA2_THREADS": threads},
                                        preexec=limit(resource.RLIMIT_NOFILE, count))
                self.assert_whole_or_failed(result, expected, threads)
                if result.err:
                    self.assertIn(b"Too many open files", result.err)
                else:
                    self.assertEqual(self.tree_file("C"), expected)

    def test_with_threads(self):
        # With 10, workers run out of descriptors all the time, and the
        # walk reads again what they could not.
        self.run_limited(None, [20, 10])

    # The walk on one thread holds a descriptor for every level: its
    # listings fail with EMFILE below level 15 or so, and the build fails
    # and says so.
    def test_on_one_thread(self):
        self.run_limited("1", [20])


@posix_only
@unittest.skipIf(SANITIZED, "a sanitizer's build needs stacks of its own size")
class SmallStacks(LimitedWorld):
    """Under a small RLIMIT_STACK, on a tree as deep as a drive path of 259
    characters allows: every mode gives what it gives without a limit, and
    a crash by overflow still removes the temporary file."""

    def setUp(self):
        super().setUp()
        deep = self.drives["C"]
        for _ in range(200):
            deep = os.path.join(deep, "d")
        os.makedirs(deep)
        grid(self.drives["C"], 6)

    def run_limited(self, stack, *args, env=None):
        return self.run_zera2(*args, env=env, preexec=None if stack is None else limit(resource.RLIMIT_STACK, stack))

    def test_every_mode(self):
        # (name, arguments, environment); the builds compare the tree file too
        modes = [
            ("full build", ["-s"], {"ZERA2_REBUILD": "full"}),
            ("rebuild", ["-s"], {}),
            ("build and list", ["-s", "-t", "d/d/d/d"], {}),
            ("search", ["-t", "d/d/d"], {}),
            ("search by drive", ["-t", "c:d"], {}),
            ("live scan", ["-n", "-t", "dd"], {}),
            ("live scan to the bottom", ["-n", "-t", "/".join(["d"] * 40)], {}),
        ]
        for threads in THREADS[1:]:
            for name, args, env in modes:
                env = dict(env, ZERA2_THREADS=threads)
                self.run_zera2("-s")
                expected = self.run_limited(None, *args, env=env)
                tree = self.tree_file("C")
                for kib in (256, 128, 64):
                    with self.subTest(threads=threads, mode=name, stack_kib=kib):
                        result = self.run_limited(kib << 10, *args, env=env)
                        self.assertEqual((result.status, result.out, result.err),
                                         (expected.status, expected.out, expected.err))
                        self.assertEqual(self.tree_file("C"), tree)
                        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))

    def test_a_crash_by_overflow_removes_the_temporary_file(self):
        # The least stack, to 4 KiB, on which a build of a shallow tree
        # completes is too small for the walk down the deep one: the build
        # dies of SIGSEGV inside its walk, with the temporary file open.
        shallow = self.map_drive("E")
        os.makedirs(os.path.join(shallow, "a", "b"))
        env = {"ZERA2_THREADS": "1", "ZERA2_REBUILD": "full", "ASAN_OPTIONS": "detect_leaks=0"}

        def builds(kib, letter):
            self.place_tree_file(letter, None)
            result = self.run_limited(kib << 10, "-s" + letter.lower(), env=env)
            return (result.status, result.err) == (1, b"") and os.path.exists(self.path(letter, "DirTree.kiv"))

        low, high = 4, 1024
        if not builds(high, "E"):
            self.skipTest("no build on a stack of 1 MiB here")
        while high - low > 4:
            middle = (low + high) // 2
            low, high = (low, middle) if builds(middle, "E") else (middle, high)
        tree = self.path("C", "DirTree.kiv")
        for before in (None, b"EXT4\n" + bytes([0, 11]) + b"old\n"):
            with self.subTest(old_file=before is not None):
                self.place_tree_file("C", before)
                result = self.run_limited(high << 10, "-sc", env=env)
                if result.status == 1 and result.err == b"":
                    self.skipTest("the walk's depth does not decide the stack that this build needs")
                self.assertEqual(result.status, -signal.SIGSEGV, (high, result))
                self.assertFalse(os.path.exists(tree + ".tmp"))
                if before is None:
                    self.assertFalse(os.path.exists(tree))
                else:
                    self.assertEqual(self.tree_file("C"), before)


if __name__ == "__main__":
    unittest.main()
