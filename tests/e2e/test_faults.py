"""Faults and concurrency: trees that change during a walk, very deep trees,
tree files cut short anywhere, builds that meet builds and searches, with
what the user sees and nothing lost."""

import os
import random
import shutil
import signal
import threading
import time
import unittest

from harness import HeldOutput, World, parse_tree, posix_only, record
from test_search import wait_until_asleep

# Every signal whose default action ends the process (SIGXFSZ excepted: the
# program ignores it, and a write beyond the limit fails as a write).
ENDING_SIGNALS = [getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1", "SIGSEGV",
    "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGVTALRM", "SIGPROF", "SIGIO",
    "SIGPWR", "SIGSYS") if hasattr(signal, name)]
if hasattr(signal, "SIGRTMIN"):
    ENDING_SIGNALS += [signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX - 1, signal.SIGRTMAX]


def well_formed(test, data):
    """A tree file as a build writes it: a header, then records that end in
    a line feed, start at depth 11 and go down at most one level at a time."""
    test.assertTrue(data.endswith(b"\n"))
    header, _, body = data.partition(b"\n")
    test.assertTrue(header)
    previous = 10
    for line in body.split(b"\n")[:-1]:
        test.assertGreaterEqual(len(line), 3, line)
        depth = line[1]
        test.assertGreaterEqual(depth, 11)
        test.assertLessEqual(depth, previous + 1)
        test.assertNotIn(b"/", line[2:])
        previous = depth


class BlockedBuild:
    """A build whose progress output is held, so that it stops in the middle
    of its walk, holding the tree file, until `finish` lets it go on."""

    def __init__(self, world, *args):
        self.held = HeldOutput(world, "-s", *args)
        self.process = self.held.process
        # It first writes its progress out once it holds its locks: the
        # tree file's, and the temporary file's, which is all a first build
        # holds.
        self.held.wait_until_held()
        if not os.path.exists(world.path("C", "DirTree.kiv.tmp")):
            raise AssertionError("the build did not start")

    def finish(self):
        out, err = self.held.communicate()
        return self.process.returncode, out, err


class Faults(World):
    def wide_tree(self, count=10000):
        for n in range(count):
            os.makedirs(self.path("C", "wide", "%05d" % n))

    def test_tree_that_changes_during_the_walk(self):
        for n in range(300):
            self.mkdirs("C", "stable/%03d/a/b" % n)
        stop = threading.Event()

        def churn():
            rng = random.Random(1)
            while not stop.is_set():
                name = self.path("C", "stable", "%03d" % rng.randrange(300), "churn%d" % rng.randrange(20))
                try:
                    if os.path.exists(name):
                        shutil.rmtree(name)
                    else:
                        os.makedirs(os.path.join(name, "x", "y"))
                except OSError:
                    pass

        worker = threading.Thread(target=churn)
        worker.start()
        try:
            for _ in range(5):
                result = self.run_zera2("-s")
                self.assertEqual((result.status, result.err), (1, b""))
                well_formed(self, self.tree_file("C"))
        finally:
            stop.set()
            worker.join()

    def test_two_hundred_levels(self):
        deep = self.drives["C"]
        for _ in range(200):
            deep = os.path.join(deep, "d")
        os.makedirs(deep)
        result = self.run_zera2("-s")
        self.assertEqual((result.status, result.err), (1, b""))
        _, records = parse_tree(self.tree_file("C"))
        # "C:" and 128 times "/d" fill 258 of the 259 characters.
        self.assertEqual(len(records), 128)
        self.assertEqual(records[-1][2], 138)
        # Every level holds a "d" of its own beyond its parent's mark.
        listed = self.listing("c:d")
        self.assertEqual(listed, ["C:/d" + "/d" * i for i in range(16)])
        self.assertEqual(len(self.listing("/d/d/d/d/d/d/d/d")), 16)
        self.assertEqual(self.listing("-n", "dd"), [])
        result = self.run_zera2("-n", "-t", "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d")
        # The live scan stops at the first match on the way down.
        self.assertEqual((result.status, result.out.split(b"\r")[-1]), (0, b"1\nC:" + b"/d" * 33 + b"\n"))

    def test_tree_file_cut_anywhere_is_searched(self):
        self.mkdirs("C", "a/b/c/d", "a/e", "f/g h/i", "f/j", "k")
        self.run_zera2("-s")
        whole = self.tree_file("C")
        everything = set(self.listing("c:"))
        paths = {p.decode() for p, _, _ in parse_tree(whole)[1]}
        rng = random.Random(9)
        for cut in sorted(rng.sample(range(1, len(whole)), min(40, len(whole) - 1))):
            with self.subTest(cut=cut):
                with open(self.path("C", "DirTree.kiv"), "wb") as f:
                    f.write(whole[:cut])
                for fragment in ("c:", "a", "/"):
                    listed = self.listing(fragment)
                    self.assertTrue(set(listed) <= paths | {"C:/"}, listed)
        self.assertTrue(everything <= paths)

    def test_two_builds_at_once(self):
        self.wide_tree()
        first = BlockedBuild(self)
        second = self.run_zera2("-s")
        self.assertEqual(second.err, b"C:/DirTree.kiv: Permission denied\n")
        self.assertEqual(second.status, 1)
        status, out, err = first.finish()
        self.assertEqual((status, err), (1, b""))
        data = self.tree_file("C")
        well_formed(self, data)
        self.assertEqual(len(parse_tree(data)[1]), 10001)
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))

    def test_searches_during_a_build_wait_for_the_whole_file(self):
        self.write_tree("C", [("old", 11)])
        self.wide_tree()
        self.mkdirs("C", "wide/99999/target")
        build = BlockedBuild(self)
        files = [os.path.join(self.base, "out%d.cmd" % i) for i in range(20)]
        searches = [self.start_zera2("-o" + name, "target") for name in files]
        # Each search waits (in silence, into a pipe) before the build may
        # end.
        for search in searches:
            wait_until_asleep(search)
        status, _, _ = build.finish()
        self.assertEqual(status, 1)
        for search, name in zip(searches, files):
            out, err = search.communicate(timeout=30)
            self.assertEqual((search.returncode, out, err), (0, b"", b""))
            with open(name, "rb") as f:
                self.assertEqual(f.read(), b'@C:\r\n@cd "\\wide\\99999\\target"')

    @posix_only
    @unittest.skipIf(os.environ.get("ZERA2_TSAN"), "ThreadSanitizer delivers signals its own way")
    def test_build_ended_by_a_signal_leaves_no_file_of_its_own(self):
        # The signal ends the program as it would have, after the temporary
        # file (and a tree file made only to be locked) is gone.
        self.wide_tree()
        for number in ENDING_SIGNALS:
            for old in (b"EXT4\n" + record("old", 11), None):
                with self.subTest(signal=number, old_file=old is not None):
                    tree = self.path("C", "DirTree.kiv")
                    if old is None:
                        if os.path.exists(tree):
                            os.unlink(tree)
                    else:
                        with open(tree, "wb") as f:
                            f.write(old)
                    build = BlockedBuild(self)
                    build.process.send_signal(number)
                    status, _, err = build.finish()
                    self.assertEqual((status, err), (-number, b""))
                    self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))
                    if old is None:
                        self.assertFalse(os.path.exists(tree))
                        result = self.run_zera2("-t", "old")
                        self.assertEqual(result.err, b"C:/DirTree.kiv: No such file or directory\n")
                    else:
                        self.assertEqual(self.tree_file("C"), old)
                        self.assertEqual(self.listing("old"), ["C:/old"])

    @posix_only
    def test_a_first_build_holds_its_temporary_file_and_leaves_nothing_when_killed(self):
        self.wide_tree()
        tree = self.path("C", "DirTree.kiv")
        build = BlockedBuild(self)
        # The owner's searches wait for it; a killed first build leaves no
        # empty tree file behind that would fail every search after it.
        result = self.run_zera2("-t", "00042", env={"ZERA2_WAIT": "no"})
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: Permission denied\n"))
        build.process.kill()
        build.finish()
        self.assertFalse(os.path.exists(tree))
        result = self.run_zera2("-t", "00042")
        self.assertEqual((result.status, result.err), (1, b"C:/DirTree.kiv: No such file or directory\n"))
        result = self.run_zera2("-s", "-t", "00042")
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertTrue(result.out.endswith(b"1\nC:/wide/00042\n"), result.out[-40:])
        self.assertFalse(os.path.exists(tree + ".tmp"))

    def test_build_during_a_search_fails_at_once(self):
        # A reader's hold on the file, as a search has it while it reads.
        self.write_tree("C", [("old", 11)])
        self.hold_lock(self.path("C", "DirTree.kiv"), "-s")
        started = time.time()
        result = self.run_zera2("-s")
        self.assertLess(time.time() - started, 5)
        self.assertEqual(result.err, b"C:/DirTree.kiv: Permission denied\n")
        self.assertEqual(self.tree_file("C"), b"EXT4\n" + record("old", 11))

    def test_names_of_every_kind_through_build_and_search(self):
        names = [b"line\rreturn", b'quo"te', b"it's", b"two  blanks", b"\xe9t\xe9", b"n" * 255, b"semi;colon"]
        for name in names:
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        self.run_zera2("-s")
        env = {"LC_ALL": "C.UTF-8"}
        for name in names:
            with self.subTest(name=name):
                result = self.run_zera2("-t", name[:6], env=env)
                self.assertIn(b"\nC:/" + name + b"\n", result.out)
                live = self.run_zera2("-n", "-t", name[:6], env=env)
                self.assertIn(b"\nC:/" + name + b"\n", live.out)
