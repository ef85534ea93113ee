"""Listings read ahead by a pool of threads: a build and a live scan give
byte for byte what the walk on one thread gives (ZERA2_THREADS=1), on
random trees with every kind of directory the walk treats apart, and
survive a tree that changes under them."""

import os
import random
import shutil
import subprocess
import threading
import unittest

from harness import RUNNER, WINE, Terminal, World, can_drop_privileges, parse_tree, posix_only, NOBODY

THREADS = ["1", "2", "7", None]  # None: the default pool
NAMES = ["a", "B", "c.d", "Program Files", ".hidden", "x+y", "abcdefghi", "ab.cdef", "q q", "caf\u00e9"]


def random_tree(rng, root, count):
    """A tree of about `count` directories with the cases the walk leaves
    out or stops at: names with a line feed or a backslash, a chain of
    directories past the longest path, links to directories and files,
    unreadable directories (for a user other than root), one wide
    directory, and plain files."""
    made = []
    for _ in range(count):
        depth = rng.randint(1, 9)
        parts = [rng.choice(NAMES) + str(rng.randrange(4)) for _ in range(depth)]
        path = os.path.join(root, *parts)
        os.makedirs(path, exist_ok=True)
        made.append(path)
        if rng.random() < 0.3:
            open(os.path.join(path, "file%d" % rng.randrange(3)), "w").close()
    for path in rng.sample(made, min(len(made), 6)):
        os.makedirs(os.path.join(path, "line\nfeed", "below"), exist_ok=True)
        os.makedirs(os.path.join(path, "back\\slash", "below"), exist_ok=True)
        target = rng.choice(made)
        os.symlink(target, os.path.join(path, "link-to-dir"))
    deep = os.path.join(root, "deep")
    for level in range(40):
        deep = os.path.join(deep, "level%02d" % level)
    os.makedirs(deep, exist_ok=True)
    wide = os.path.join(root, "wide")
    for i in range(rng.randint(300, 900)):
        os.makedirs(os.path.join(wide, "w%04d" % i, "inner" if i % 7 == 0 else "."), exist_ok=True)
    closed = rng.sample(made, min(len(made), 6))
    for path in closed:
        os.makedirs(os.path.join(path, "closed", "hidden-below"), exist_ok=True)
    subprocess.run(["chmod", "-R", "o+rX", root], check=False)
    for number, path in enumerate(closed):
        # Neither listed, nor (the second kind) even entered.
        os.chmod(os.path.join(path, "closed"), 0o311 if number % 2 else 0o000)
    os.chmod(root, 0o777)


def names_of(data):
    return [path.rsplit(b"/", 1)[-1] for path, _, _ in parse_tree(data)[1]]


@posix_only
class SameBytesAsOneThread(World):
    def setUp(self):
        super().setUp()
        # One user for every run of a test, asked once: asked per run, a
        # setpriv that could not start for a moment (its user at the limit
        # of its processes, which the tests running as that user share)
        # sent that one run to root, who lists the closed folders.
        self.prefix = NOBODY if can_drop_privileges() else ()

    def run_as_user(self, *args, threads, cwd=None):
        env = {"ZERA2_THREADS": threads}
        for _ in range(100):
            result = self.run_zera2(*args, env=env, cwd=cwd, prefix=self.prefix)
            if not (self.prefix and result.status == 126 and result.err.startswith(b"setpriv: failed to execute")):
                break
        return result

    def test_random_trees(self):
        rng = random.Random(15)
        for round_number in range(4):
            root = self.map_drive("C", os.path.join(self.base, "tree%d" % round_number))
            random_tree(rng, root, rng.randint(200, 1500))
            self.cwd = root
            starts = [root, os.path.join(root, "wide"), os.path.join(root, "deep", "level00")]
            builds, scans = {}, {}
            for threads in THREADS:
                result = self.run_as_user("-s", threads=threads)
                self.assertEqual((result.status, result.err), (1, b""), threads)
                builds[threads] = self.tree_file("C")
                for start in starts:
                    for fragment in ("a", "w01", "level3", "q q", "zzz-none"):
                        result = self.run_as_user("-n", "-t", fragment, threads=threads, cwd=start)
                        scans[threads, start, fragment] = (result.status, result.out, result.err)
            with self.subTest(round=round_number):
                parse_tree(builds["1"])
                self.assertGreater(builds["1"].count(b"\n"), 300)
                for threads in THREADS[1:]:
                    self.assertEqual(builds[threads], builds["1"], threads)
                for (threads, start, fragment), outcome in scans.items():
                    self.assertEqual(outcome, scans["1", start, fragment], (threads, start, fragment))

    @unittest.skipUnless(shutil.which("prlimit") and can_drop_privileges(), "needs root, setpriv and prlimit")
    def test_workers_that_cannot_start_leave_the_walk_to_its_own_thread(self):
        # A user of its own at the limit of its processes, so that no worker
        # thread can start: the walk gives what one thread gives.
        self.mkdirs("C", "a/b", "c")
        os.chmod(self.drives["C"], 0o777)
        alone = ["setpriv", "--reuid=64999", "--regid=64999", "--clear-groups"]
        for args in (["-n", "-t", "b"], ["-s"]):
            with self.subTest(args=args):
                one = self.run_zera2(*args, env={"ZERA2_THREADS": "1"}, prefix=alone)
                # A sanitizer build's leak check needs a thread of its own.
                limited = self.run_zera2(*args, env={"ZERA2_THREADS": "4", "ASAN_OPTIONS": "detect_leaks=0"},
                                         prefix=["prlimit", "--nproc=1"] + alone)
                self.assertEqual((limited.status, limited.out, limited.err), (one.status, one.out, one.err))

    def test_settings_that_are_no_number_take_the_default(self):
        self.mkdirs("C", "one/two", "three")
        expected = None
        for threads in ("1", "0", "-3", "many", "", "100000"):
            with self.subTest(threads=threads):
                result = self.run_zera2("-s", env={"ZERA2_THREADS": threads})
                self.assertEqual(result.status, 1)
                expected = expected or self.tree_file("C")
                self.assertEqual(self.tree_file("C"), expected)

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs root and unshare")
    def test_mount_point_below_the_root(self):
        self.mkdirs("C", "above/mnt", "above/beside/deeper")
        mount = self.path("C", "above/mnt")
        files = {}
        for threads in THREADS:
            # A private mount namespace: the tmpfs is seen by this command only.
            script = ('mount -t tmpfs zera2-test "$1" && mkdir -p "$1/inside/far" && '
                      'exec env ${2:+ZERA2_THREADS=$2} "$3" -s')
            result = self.run_command(["unshare", "-m", "sh", "-c", script, "sh", mount, threads or "",
                                       self.program_command([])[0]])
            if result.status not in (0, 1) or b"mount" in result.err:
                self.skipTest("no mount namespace here: %r" % result.err)
            files[threads] = self.tree_file("C")
        names = names_of(files["1"])
        self.assertIn(b"mnt", names)
        self.assertNotIn(b"inside", names)
        for threads in THREADS[1:]:
            self.assertEqual(files[threads], files["1"], threads)


    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs root and unshare")
    def test_bind_mounts_below_the_root(self):
        # Bind mounts of a directory of the drive's own file system, one at a
        # path with a blank (which the mount table writes as \040), alone
        # and among 250 other mounts below the root, more mount points than
        # 8 KiB of their paths hold. The root is a mount's root itself, and
        # a live scan that begins inside a bind mount lists what is there.
        script = """
            mount -t tmpfs zera2-root "$1" || exit 9
            cd "$1" && mkdir -p source/inside/far above/bind "above/a b" || exit 9
            mount --bind source above/bind && mount --bind source "above/a b" || exit 9
            i=0
            while [ "$i" -lt "$4" ]; do
                point=many/tmpfs-mount-point-$i
                mkdir -p "$point" && mount -t tmpfs zera2-test "$point" && mkdir "$point/on-tmpfs" || exit 9
                i=$((i + 1))
            done
            for threads in 1 2 7 default; do
                if [ "$threads" = default ]; then unset ZERA2_THREADS; else export ZERA2_THREADS=$threads; fi
                "$2" -s >/dev/null 2>"$3/build-$threads.err"
                mv DirTree.kiv "$3/tree-$threads"
                "$2" -n -t inside >"$3/scan-$threads" 2>&1
                (cd "above/a b/inside" && "$2" -n -t far >"$3/inner-scan-$threads" 2>&1)
            done
        """
        for mounts in (0, 250):
            with self.subTest(mounts=mounts):
                root = self.map_drive("C", os.path.join(self.base, "mounts-%d" % mounts))
                result = self.run_command(["unshare", "-m", "sh", "-c", script, "sh", root,
                                           self.program_command([])[0], self.base, str(mounts)])
                if result.status == 9 or b"mount" in result.err:
                    self.skipTest("no mount namespace here: %r" % result.err)
                self.assertEqual(result.status, 0, result)
                expected = [b"C:/source", b"C:/source/inside", b"C:/source/inside/far", b"C:/above",
                            b"C:/above/bind", b"C:/above/a b"]
                expected += [b"C:/many"] * (mounts > 0)
                expected += [b"C:/many/tmpfs-mount-point-%d" % i for i in range(mounts)]
                trees = {}
                for threads in ("1", "2", "7", "default"):
                    with open(os.path.join(self.base, "build-" + threads + ".err"), "rb") as f:
                        self.assertEqual(f.read(), b"", threads)
                    with open(os.path.join(self.base, "tree-" + threads), "rb") as f:
                        trees[threads] = f.read()
                    with open(os.path.join(self.base, "scan-" + threads), "rb") as f:
                        scan = f.read()
                    self.assertEqual(scan.rsplit(b"\r", 1)[-1], b"1\nC:/source/inside\n", threads)
                    with open(os.path.join(self.base, "inner-scan-" + threads), "rb") as f:
                        scan = f.read()
                    self.assertEqual(scan.rsplit(b"\r", 1)[-1], b"1\nC:/above/a b/inside/far\n", threads)
                self.assertEqual(sorted(path for path, _, _ in parse_tree(trees["1"])[1]), sorted(expected))
                for threads in ("2", "7", "default"):
                    self.assertEqual(trees[threads], trees["1"], threads)

@posix_only
class ChangingTree(World):
    def test_directories_that_come_and_go_during_a_build(self):
        root = self.drives["C"]
        for i in range(300):
            os.makedirs(os.path.join(root, "stay%03d" % i, "inner"))
        stop = threading.Event()

        def churn():
            n = 0
            while not stop.is_set():
                path = os.path.join(root, "stay%03d" % (n % 300), "churn%d" % n)
                os.makedirs(os.path.join(path, "a", "b"), exist_ok=True)
                shutil.rmtree(path, ignore_errors=True)
                n += 1

        worker = threading.Thread(target=churn)
        worker.start()
        try:
            for _ in range(15):
                result = self.run_zera2("-s", env={"ZERA2_THREADS": "4"})
                self.assertEqual((result.status, result.err), (1, b""))
                names = names_of(self.tree_file("C"))
                for i in range(300):
                    self.assertIn(b"stay%03d" % i, names)
        finally:
            stop.set()
            worker.join()
        self.assertFalse(os.path.exists(os.path.join(root, "DirTree.kiv.tmp")))


if __name__ == "__main__":
    unittest.main()


@posix_only
class WalksOneAfterAnother(World):
    def test_builds_of_many_drives_in_one_run_end_on_a_busy_machine(self):
        # Each walk waits, as it begins, for the reads of the one before to
        # end; a read the walk took over itself must tell it too. On a busy
        # machine (a busy loop per processor) that is the last read often
        # enough for a missed word to hang one run in a few.
        letters = "CDEFGHIJ"
        for letter in letters:
            root = self.map_drive(letter)
            for n in range(300):
                os.makedirs(os.path.join(root, "w%03d" % n, "x"))
        busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 2)]
        try:
            for attempt in range(40):
                result = self.run_command(["timeout", "20"] + self.program_command(["-s" + letters.lower()]))
                self.assertEqual((result.status, result.err), (1, b""), attempt)
        finally:
            for process in busy:
                process.kill()
                process.wait()
        for letter in letters:
            self.assertEqual(len(parse_tree(self.tree_file(letter), letter)[1]), 600)


@posix_only
class NothingOfAWalkOutlivesIt(World):
    def test_the_menu_after_a_live_scan_holds_no_thread_and_nothing_of_the_drive(self):
        # While the menu waits for its key, the drive may be unmounted and
        # its tree file locked by anyone: no worker is left, and no table of
        # descriptors holds a directory of the drive.
        if RUNNER:
            self.skipTest("the threads of %s are not the program's" % RUNNER[0])
        root = self.drives["C"]
        for n in range(400):
            os.makedirs(os.path.join(root, "w%03d" % n, "match"))
        counts = {}
        for threads in ("1", "4", None):
            with self.subTest(threads=threads):
                terminal = Terminal(self, "-n", "-o" + self.command_file(), "match",
                                    env={"ZERA2_THREADS": threads})
                terminal.read_until(b"Select => ")
                tasks = os.listdir("/proc/%d/task" % terminal.process.pid)
                held = []
                for task in tasks:
                    folder = "/proc/%d/task/%s/fd" % (terminal.process.pid, task)
                    for fd in os.listdir(folder):
                        try:
                            held.append(os.readlink(os.path.join(folder, fd)))
                        except FileNotFoundError:
                            pass
                terminal.send(b"\x1b")
                status, _, _ = terminal.finish()
                self.assertEqual(status, 1)
                # As many threads as a walk that starts none has; once a
                # thread has run, ThreadSanitizer keeps one of its own.
                counts[threads] = len(tasks)
                allowed = counts["1"] + (1 if threads != "1" and os.environ.get("ZERA2_TSAN") else 0)
                self.assertLessEqual(len(tasks), allowed, tasks)
                self.assertEqual([path for path in held if path.startswith(root)], [])
        self.assertEqual(counts["1"], 1)


@posix_only
@unittest.skipUnless(shutil.which("strace") and not WINE, "needs strace")
class AheadOnlyWhereTheScanGoes(World):
    def test_nothing_below_a_hit_is_read_ahead(self):
        # A live scan enters no directory whose path holds the fragment, so
        # no thread lists what lies below one; the others are walked, and
        # the answer is that of one thread.
        if RUNNER:
            self.skipTest("the threads of %s are not the program's" % RUNNER[0])
        root = self.drives["C"]
        for n in range(40):
            for below in range(8):
                os.makedirs(os.path.join(root, "g%02d" % n, "FoundHere%d" % n, "below", "d%d" % below, "deeper"))
            os.makedirs(os.path.join(root, "g%02d" % n, "other", "found.here", "x"))
        trace = os.path.join(self.base, "opened.trace")
        env = {"ASAN_OPTIONS": "detect_leaks=0"}  # LeakSanitizer cannot work under a tracer
        alone = self.run_zera2("-n", "-t", "foundhere", env=dict(env, ZERA2_THREADS="1"), cwd=root)
        self.assertEqual(alone.status, 0, alone)
        self.assertEqual(alone.out.split(b"\n")[0], b"16")  # of the 40 hits, the best 16
        for threads in ("4", None):
            with self.subTest(threads=threads):
                command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,openat2"]
                command += self.program_command(["-n", "-t", "foundhere"])
                result = self.run_command(command, env=dict(env, ZERA2_THREADS=threads), cwd=root)
                self.assertEqual((result.status, result.out, result.err), (alone.status, alone.out, alone.err))
                with open(trace) as f:
                    opened = [line for line in f if "open" in line]
                self.assertTrue(any('other"' in line for line in opened), opened[:5])
                self.assertEqual([line for line in opened if "below" in line], [])
