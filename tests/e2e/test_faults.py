"""Faults and concurrency: trees that change during a walk, very deep trees,
tree files cut short anywhere, builds that meet builds and searches, with
what the user sees and nothing lost."""

import errno
import os
import random
import shutil
import signal
import subprocess
import sys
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

HAS_STRACE = shutil.which("strace") is not None


def ignoring(numbers):
    """A command put before the program that starts it with the signals
    `numbers` ignored, as nohup or a shell's background job does."""
    code = "import os, signal, sys\nfor n in sys.argv[1].split(','):\n    signal.signal(int(n), signal.SIG_IGN)\n" \
        "os.execv(sys.argv[2], sys.argv[2:])"
    return [sys.executable, "-c", code, ",".join(str(int(n)) for n in numbers)]


def traced_child(tracer):
    """The process that the tracer `tracer` (a Popen) started, or None."""
    try:
        with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def wait_in_call_on(tracer, path, timeout=30):
    """The pid of the program that `tracer` runs, once it stands in a system
    call whose first or second argument is `path` (held there by strace)."""
    wanted = os.fsencode(path) + b"\0"
    deadline = time.time() + timeout
    while time.time() < deadline:
        pid = traced_child(tracer)
        try:
            with open("/proc/%d/syscall" % pid) as f:
                fields = f.read().split()
            with open("/proc/%d/mem" % pid, "rb") as memory:
                for argument in fields[1:3]:
                    memory.seek(int(argument, 16))
                    if memory.read(len(wanted)) == wanted:
                        return pid
        except (OSError, TypeError, ValueError, IndexError, OverflowError):
            pass
        time.sleep(0.001)
    raise AssertionError("the traced program never called on %s" % path)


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

    def __init__(self, world, *args, prefix=()):
        self.held = HeldOutput(world, "-s", *args, prefix=prefix)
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
                    self.place_tree_file("C", old)
                    build = BlockedBuild(self)
                    build.process.send_signal(number)
                    status, _, err = build.finish()
                    self.assertEqual((status, err), (-number, b""))
                    self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))
                    if old is None:
                        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))
                        result = self.run_zera2("-t", "old")
                        self.assertEqual(result.err, b"C:/DirTree.kiv: No such file or directory\n")
                    else:
                        self.assertEqual(self.tree_file("C"), old)
                        self.assertEqual(self.listing("old"), ["C:/old"])

    @posix_only
    def test_signals_ignored_at_the_start_stay_ignored_during_a_build(self):
        # Sent while the build holds its temporary file: the build ends as
        # if nothing had come.
        self.wide_tree()
        for numbers in ([signal.SIGUSR1], [signal.SIGHUP], [signal.SIGINT, signal.SIGQUIT], [signal.SIGTERM],
                        [signal.SIGPIPE, signal.SIGALRM]):
            with self.subTest(signals=numbers):
                tree = self.path("C", "DirTree.kiv")
                if os.path.exists(tree):
                    os.unlink(tree)
                build = BlockedBuild(self, "-t", "00042", prefix=ignoring(numbers))
                for number in numbers:
                    build.process.send_signal(number)
                status, out, err = build.finish()
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.endswith(b"1\nC:/wide/00042\n"), out[-40:])
                self.assertEqual(len(parse_tree(self.tree_file("C"))[1]), 10001)
                self.assertFalse(os.path.exists(tree + ".tmp"))

    @posix_only
    def test_closed_standard_streams_take_no_file_of_the_build(self):
        # A stream closed at the start is the null device: the warning about
        # KIV_PRUNE goes nowhere, never into a file the build opened.
        self.mkdirs("C", "a/b", "T4", "z")
        env = {"KIV_PRUNE": "C:proc"}
        tree = self.path("C", "DirTree.kiv")
        expected = {}
        for first in (True, False):
            if first and os.path.exists(tree):
                os.unlink(tree)
            result = self.run_zera2("-s", "-t", "a", env=env)
            self.assertIn(b"KIV_PRUNE", result.err)
            expected[first] = (result.status, result.out, result.err, self.tree_file("C"))
        for closed in ([0], [1], [2], [0, 2], [1, 2], [0, 1, 2]):
            for first in (True, False):
                with self.subTest(closed=closed, first_build=first):
                    if first:
                        os.unlink(tree)
                    result = self.run_zera2("-s", "-t", "a", env=env,
                                            preexec=lambda: [os.close(fd) for fd in closed])
                    status, out, err, data = expected[first]
                    self.assertEqual(self.tree_file("C"), data)
                    self.assertEqual((result.status, result.out, result.err),
                                     (status, b"" if 1 in closed else out, b"" if 2 in closed else err))
                    self.assertFalse(os.path.exists(tree + ".tmp"))

    @posix_only
    def test_closed_standard_streams_without_a_null_device(self):
        # In a bare chroot or container with no /dev/null, a closed stream
        # still takes no file of the build.
        without_null = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /dev && exec "$@" 2>&-', "sh"]
        if os.geteuid() != 0 or subprocess.run(without_null + ["test", "!", "-e", "/dev/null"]).returncode != 0:
            self.skipTest("needs root and unshare -m to hide /dev/null")
        self.mkdirs("C", "a/b", "T4", "z")
        env = {"KIV_PRUNE": "C:proc"}
        result = self.run_zera2("-s", "-t", "a", env=env)
        expected = self.tree_file("C")
        os.unlink(self.path("C", "DirTree.kiv"))
        result = self.run_zera2("-s", "-t", "a", env=env, prefix=without_null)
        self.assertEqual((result.status, result.out, result.err), (0, b"1\nC:/a\n", b""))
        self.assertEqual(self.tree_file("C"), expected)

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


@posix_only
@unittest.skipUnless(HAS_STRACE, "needs strace")
class FailedReplacements(World):
    """strace fails one system call on the new tree file (or its companion,
    or their folder) as a build puts it in place. Up to the rename the old
    file stays byte for byte, or none where there was none; no temporary
    file stays either way."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "a/b", "c", "new")
        self.tree = self.path("C", "DirTree.kiv")

    def build_failing(self, calls, error, when, *paths):
        """A build on one thread with the `when`th call (every one, for None)
        of `calls` that touches one of `paths` failed with `error`."""
        inject = "inject=%s:error=%s" % (calls, error) + (":when=%d" % when if when else "")
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e", inject]
        for path in paths:
            command += ["-P", path]
        return self.run_command(command + self.program_command(["-s"]),
                                env={"ZERA2_THREADS": "1", "ASAN_OPTIONS": "detect_leaks=0"})

    def assert_no_temporary_files(self):
        for suffix in (".tmp", ".state.tmp"):
            self.assertFalse(os.path.exists(self.tree + suffix), suffix)

    def test_a_failure_before_the_rename_keeps_the_old_file(self):
        # (calls, error, which call): the new file's make, fill, sync and close
        cases = [
            ("newfstatat,fstat,statx", "EIO", 1),  # the look at the new file, under its lock
            ("newfstatat,fstat,statx", "EIO", 2),  # and at what stands at its name
            ("fcntl", "EMFILE", 1),  # fdopen's, as the stream is made
            ("fchmod", "EPERM", 1),
            ("write", "ENOSPC", 1),
            ("fsync,fdatasync", "EIO", None),
            ("fcntl", "EMFILE", 2),  # the second descriptor that keeps the lock
            ("close", "ENOSPC", 1),  # the stream's, as a network file system reports its write-back
            ("close", "EIO", 1),
            ("close", "ENOSPC", None),  # each, under the temporary name and the tree file's own
            ("rename", "EIO", 1),
        ]
        old = b"EXT4\n" + record("old", 11)
        for calls, error, when in cases:
            for before in (old, None):
                with self.subTest(calls=calls, error=error, when=when, old_file=before is not None):
                    if before is None:
                        if os.path.exists(self.tree):
                            os.unlink(self.tree)
                    else:
                        with open(self.tree, "wb") as f:
                            f.write(before)
                    paths = [self.tree + ".tmp"] + ([self.tree] if when is None else [])
                    result = self.build_failing(calls, error, when, *paths)
                    message = "C:/DirTree.kiv: %s\n" % os.strerror(getattr(errno, error))
                    self.assertEqual((result.status, result.err), (1, message.encode()))
                    self.assert_no_temporary_files()
                    if before is None:
                        self.assertFalse(os.path.exists(self.tree))
                    else:
                        self.assertEqual(self.tree_file("C"), before)
        result = self.run_zera2("-s", "-t", "new")
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertTrue(result.out.endswith(b"1\nC:/new\n"), result.out)

    def test_after_the_rename_the_new_file_stands(self):
        # The folder's sync comes once the new file has its name; the
        # companion is left out when it cannot be made whole, and the next
        # build then walks the whole drive.
        self.run_zera2("-s")
        companion = self.tree + ".state"
        self.assertTrue(os.path.exists(companion))
        cases = [
            ("fsync,fdatasync", "EIO", None, self.drives["C"], True),
            ("fsync,fdatasync", "EIO", None, companion + ".tmp", False),
            ("close", "EIO", 1, companion + ".tmp", False),
        ]
        for n, (calls, error, when, path, companion_kept) in enumerate(cases):
            with self.subTest(calls=calls, path=os.path.basename(path)):
                self.mkdirs("C", "added%d" % n)
                result = self.build_failing(calls, error, when, path)
                self.assertEqual((result.status, result.err), (1, b""))
                self.assert_no_temporary_files()
                self.assertIn(b"\x0badded%d\n" % n, self.tree_file("C"))
                self.assertEqual(os.path.exists(companion), companion_kept)
                self.run_zera2("-s")
                self.assertTrue(os.path.exists(companion))

    def test_the_temporary_file_stays_locked_until_it_has_the_name(self):
        # strace holds a first build at the rename of its temporary file,
        # which its stream no longer holds and whose lock is all that keeps
        # other builds away: a second build meanwhile is refused. Killed,
        # strace lets the first one go on, and it completes.
        self.mkdirs("C", "later")
        temporary = self.tree + ".tmp"
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", temporary, "-e", "trace=rename,renameat,renameat2",
                   "-e", "inject=rename,renameat,renameat2:delay_enter=60000000"]
        tracer = subprocess.Popen(command + self.program_command(["-s", "-t", "later"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.cwd,
                                  env=self.environment({"ZERA2_THREADS": "1", "ASAN_OPTIONS": "detect_leaks=0"}))
        try:
            wait_in_call_on(tracer, temporary)
            second = self.run_zera2("-s", env={"ZERA2_WAIT": "no"})
            self.assertEqual((second.status, second.err), (1, b"C:/DirTree.kiv: Permission denied\n"))
            self.assertTrue(os.path.exists(temporary))
        finally:
            tracer.kill()
            out, err = tracer.communicate(timeout=60)
        self.assertEqual(err, b"")
        self.assertTrue(out.endswith(b"1\nC:/later\n"), out)
        self.assert_no_temporary_files()
        self.assertIn(b"\x0blater\n", self.tree_file("C"))
