"""Building tree files with -s: the records of a known tree, their order,
the progress line, the sharing protocol, and a build that fails leaving the
previous file as it was."""

import os
import resource
import shutil
import signal
import subprocess
import time
import unittest

from harness import (RUNNER, WINE, ZERA2, World, Terminal, can_drop_privileges, posix_only, parse_tree, private_locale, record,
                     release, NOBODY)


def host_fs_type(path):
    """The file-system type of `path` as the mount table names it, or as
    Wine reports every folder of the host."""
    if WINE:
        return "NTFS"
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                         stdout=subprocess.PIPE, text=True, check=False).stdout.strip()
    return {"vfat": "FAT", "msdos": "FAT", "iso9660": "CDFS", "udf": "CDFS"}.get(out, out.upper())


class Records(World):
    def test_known_tree(self):
        self.mkdirs("C", "os2/dll", "os2/apps/os2tools", "Program Files/bin", ".cfg/sub",
                    "a b", "abcdefgh.txt", "notes.text/x", "a+b")
        # Files and links are never recorded, nor what a link points to.
        open(self.path("C", "os2", "readme.txt"), "w").close()
        os.symlink(self.path("C", "os2"), self.path("C", "link-to-os2"))
        result = self.run_zera2("-s")
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err, b"")
        header, records = parse_tree(self.tree_file("C"))
        expected = {
            (b"C:/os2", 0, 11), (b"C:/os2/dll", 0, 12), (b"C:/os2/apps", 0, 12),
            (b"C:/os2/apps/os2tools", 0, 13),
            (b"C:/Program Files", 0x46, 11), (b"C:/Program Files/bin", 0x46, 12),
            (b"C:/.cfg", 0x2E, 11), (b"C:/.cfg/sub", 0x2E, 12),
            (b"C:/a b", 0, 11), (b"C:/abcdefgh.txt", 0, 11),
            (b"C:/notes.text", 0x74, 11), (b"C:/notes.text/x", 0x74, 12),
            (b"C:/a+b", 0x2B, 11),
        }
        self.assertEqual(set(records), expected)
        self.assertEqual(len(records), len(expected))
        self.assertEqual(header.decode(), host_fs_type(self.drives["C"]))
        self.assert_walk_order(records)

    def assert_walk_order(self, records):
        """Pre-order, depth first: every record's parent is the nearest
        earlier record one level up, and a subtree is never interrupted."""
        self.assertEqual(records[0][2], 11)
        seen = []
        for path, _, depth in records:
            if seen:
                self.assertLessEqual(depth, seen[-1][1] + 1)
            parent = path.rsplit(b"/", 1)[0]
            if depth > 11:
                earlier = [p for p, d in seen if d == depth - 1]
                self.assertEqual(earlier[-1], parent)
            seen.append((path, depth))

    def test_drive_without_subdirectories(self):
        open(self.path("C", "file"), "w").close()
        result = self.run_zera2("-s")
        # Into a pipe no progress line and no erase: nothing at all.
        self.assertEqual(result.out, b"")
        header, records = parse_tree(self.tree_file("C"))
        self.assertEqual(records, [])
        self.assertTrue(self.tree_file("C").endswith(b"\n"))
        self.assertEqual(self.tree_file("C").count(b"\n"), 1)

    def test_progress_line(self):
        # On a terminal: six columns of the path, a blank, the erase
        # sequence, a return; the erase at the end. The pseudo-terminal has
        # no width of its own, so COLUMNS counts.
        self.mkdirs("C", "alpha/beta")
        cases = [
            ({"COLUMNS": "8"}, b"C:/ \x1b[K\rC:/alp \x1b[K\rC:/alp \x1b[K\r\x1b[K"),
            ({}, b"C:/ \x1b[K\rC:/alpha \x1b[K\rC:/alpha/beta \x1b[K\r\x1b[K"),
        ]
        for env, out in cases:
            with self.subTest(env=env):
                self.assertEqual(self.run_zera2("-s", env=env).out, b"")
                if not WINE:
                    self.assertEqual(on_terminal(self, "-s", env=env), (1, out))

    def test_level_sixteen_and_deep_trees(self):
        deep = "/".join("d%d" % i for i in range(1, 17))
        self.mkdirs("C", deep)
        self.run_zera2("-s")
        _, records = parse_tree(self.tree_file("C"))
        self.assertEqual(records[-1], (b"C:/" + deep.encode(), 0, 0x1A))

    def test_paths_beyond_the_buffer_are_left_out_with_their_subtrees(self):
        # "C:" + "/" + 200 + "/" + 55 = 259 characters fits; one more does not.
        long_a = "a" * 200
        self.mkdirs("C", long_a + "/" + "b" * 55, long_a + "/" + "c" * 56 + "/under")
        self.run_zera2("-s")
        _, records = parse_tree(self.tree_file("C"))
        paths = [p for p, _, _ in records]
        self.assertEqual(paths, [b"C:/" + long_a.encode(),
                                 b"C:/" + long_a.encode() + b"/" + b"b" * 55])
        self.assertEqual(len(paths[1]), 259)

    @posix_only
    def test_parents_of_256_to_259_characters(self):
        # "C:/" and 200 bytes is 203 characters; the second names make
        # parents of 256, 257, 258 and 259 characters. A child is recorded
        # where its whole path has at most 259: "xy" below 256, "x" below
        # 257, nothing below 258 or 259.
        parents = self.make_parents_of_256_to_259()
        top = "a" * 200
        self.assertEqual({n: len("C:/" + p) for n, p in parents.items()}, {n: n for n in parents})
        expected = sorted([b"C:/" + top.encode()] + [b"C:/" + p.encode() for p in parents.values()] +
                          [b"C:/" + parents[256].encode() + b"/" + n for n in (b"x", b"xy")] +
                          [b"C:/" + parents[257].encode() + b"/x"])
        for threads in ("1", None):
            with self.subTest(threads=threads):
                self.run_zera2("-s", env={"ZERA2_THREADS": threads})
                _, records = parse_tree(self.tree_file("C"))
                self.assertEqual(sorted(p for p, _, _ in records), expected)
                self.assert_walk_order(records)

    @posix_only
    def test_names_beginning_with_two_periods_are_folders_like_any_other(self):
        # Only "." and ".." themselves are skipped.
        self.mkdirs("C", "..foo/in", ".../in", ".x", "..")
        expected = {(b"C:/..foo", 0x2E, 11), (b"C:/..foo/in", 0x2E, 12), (b"C:/...", 0x2E, 11),
                    (b"C:/.../in", 0x2E, 12), (b"C:/.x", 0x2E, 11)}
        for threads in ("1", None):
            env = {"ZERA2_THREADS": threads}
            with self.subTest(threads=threads):
                self.run_zera2("-s", env=env)
                _, records = parse_tree(self.tree_file("C"))
                self.assertEqual((set(records), len(records)), (expected, len(expected)))
                cases = [
                    (["foo"], ["C:/..foo"]),
                    (["in"], ["C:/..foo/in", "C:/.../in"]),
                    (["..."], ["C:/..."]),
                    (["-n", "foo"], ["C:/..foo"]),
                    (["-n", "in"], ["C:/..foo/in", "C:/.../in"]),
                    (["-n", "..."], ["C:/..."]),
                    (["-n", ".."], ["C:/..foo", "C:/..."]),
                ]
                for args, paths in cases:
                    self.assertEqual(sorted(self.listing(*args, env=env)), sorted(paths), args)

    def test_name_with_a_line_feed_is_left_out_with_its_subtree(self):
        self.mkdirs("C", "bad\nname/child", "good")
        self.run_zera2("-s")
        _, records = parse_tree(self.tree_file("C"))
        self.assertEqual(records, [(b"C:/good", 0, 11)])

    @posix_only
    def test_names_with_a_backslash_are_left_out_with_their_subtrees(self):
        # The shell functions read every backslash of the command file as
        # "/": such a name would land the shell in another directory.
        self.mkdirs("C", "a\\..\\..\\etc/inner", "proj\\old/sub", "proj/new", "etc")
        self.run_zera2("-s")
        _, records = parse_tree(self.tree_file("C"))
        self.assertEqual(sorted(p for p, _, _ in records), [b"C:/etc", b"C:/proj", b"C:/proj/new"])
        for args in (["etc"], ["-n", "etc"], ["old"], ["-n", "old"], ["-n", "sub"]):
            with self.subTest(args=args):
                self.assertEqual(self.listing(*args), ["C:/etc"] if "etc" in args else [])

    @posix_only
    def test_second_byte_of_a_double_byte_character_is_no_backslash(self):
        gbk = private_locale("zh_CN", "GBK")
        if gbk is None:
            self.skipTest("needs localedef and the locale source zh_CN")
        name = b"\x81\x5cab"  # one character of GBK whose second byte is 0x5C, then "ab"
        os.makedirs(os.path.join(self.drives["C"].encode(), name, b"in"))
        self.run_zera2("-s", env=gbk)
        self.assertEqual(self.tree_file("C").split(b"\n", 1)[1], record(name, 11) + record("in", 12))
        for args in (["-t", "ab"], ["-n", "-t", "ab"]):
            with self.subTest(args=args):
                result = self.run_zera2(*args, env=gbk)
                self.assertTrue(result.out.endswith(b"1\nC:/" + name + b"\n"), result)
        # Without double-byte characters the same byte is a backslash.
        self.run_zera2("-s")
        self.assertEqual(self.tree_file("C").split(b"\n", 1)[1], b"")

    @posix_only
    def test_backslash_after_a_byte_of_each_kind(self):
        # A 0x5C completes a character only after a lead byte of a
        # double-byte encoding; after any other byte, in UTF-8 after every
        # byte, it is a backslash and the name is left out.
        cases = [
            ({"LC_ALL": "C.UTF-8"}, "UTF-8", {0x7F: False, 0x80: False, 0xC2: False, 0xC3: False,
                                              0xE2: False, 0xF4: False, 0xF5: False}),
            (private_locale("zh_CN", "GBK"), "GBK", {0x7F: False, 0x80: False, 0x81: True, 0xFD: True}),
            (private_locale("ja_JP", "SHIFT_JIS"), "Shift_JIS",
             {0x7F: False, 0x80: False, 0x81: True, 0x9F: True, 0xA0: False, 0xDF: False, 0xE0: True}),
        ]
        for env, encoding, kept in cases:
            with self.subTest(encoding=encoding):
                if env is None:
                    self.skipTest("needs localedef and the locale source for " + encoding)
                root = self.map_drive("C", os.path.join(self.base, encoding))
                names = {b"proj" + bytes([byte]) + b"\\old": keep for byte, keep in kept.items()}
                # A 0x5C after a whole character (two bytes of a lead byte
                # in the double-byte encodings) is a backslash again.
                names[b"caf\xc3\xa9\\old" if encoding == "UTF-8" else b"x\x81\x81\\old"] = False
                names[b"plain"] = True
                for name in names:
                    os.makedirs(os.path.join(root.encode(), name, b"in"))
                expected = sorted(b"C:/" + name + b"/in" for name, keep in names.items() if keep)
                self.run_zera2("-s", env=env)
                _, records = parse_tree(self.tree_file("C"))
                self.assertEqual(sorted(p for p, _, d in records if d == 12), expected)
                self.assertEqual(len(records), 2 * len(expected))
                result = self.run_zera2("-n", "-t", "/in", env=env, cwd=root)
                self.assertEqual(sorted(result.out.split(b"\n")[1:-1]), expected, result)

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_unreadable_directory_is_skipped_silently(self):
        self.mkdirs("C", "open/inside", "closed/hidden")
        os.chmod(self.path("C", "closed"), 0o000)
        os.chmod(self.drives["C"], 0o777)
        result = self.run_zera2("-s", prefix=NOBODY)
        self.assertEqual(result.err, b"")
        _, records = parse_tree(self.tree_file("C"))
        self.assertEqual({p for p, _, _ in records},
                         {b"C:/open", b"C:/open/inside", b"C:/closed"})

    @posix_only
    def test_bytes_of_names_are_kept(self):
        names = [b"caf\xc3\xa9", b"\x80\xff", b"quote\"d", b"cr\rname", b"x" * 255]
        for name in names:
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        self.run_zera2("-s")
        _, records = parse_tree(self.tree_file("C"))
        self.assertEqual({p for p, _, _ in records}, {b"C:/" + n for n in names})


def on_terminal(world, *args, env=None):
    """The status and every byte of a run with standard output on a
    pseudo-terminal."""
    status, output, _ = Terminal(world, *args, env=env).finish()
    return status, output


class FileSystemNames(World):
    @posix_only
    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs root and unshare")
    def test_a_mount_point_whose_path_the_table_escapes(self):
        # The mount table writes a blank, a tab and a backslash in a mount
        # point as octal escapes ("\040"): the drive's file system is found
        # all the same and named in the header. The tree file stays in the
        # tmpfs, seen only inside the namespace: it is read there.
        for name in ("plain", "my disk", "tab\there", "back\\slash", "two  blanks "):
            with self.subTest(name=name):
                root = self.path("C", name)
                os.makedirs(root)
                script = 'mount -t tmpfs zera2-test "$1" && env KIV_DRIVE_E="$1" "$2" -se; head -n 1 "$1/DirTree.kiv"'
                result = self.run_command(["unshare", "-m", "sh", "-c", script, "sh", root, ZERA2])
                if b"mount" in result.err or b"unshare" in result.err:
                    self.skipTest("no mount namespace here: %r" % result.err)
                self.assertEqual((result.out, result.err), (b"TMPFS\n", b""))


class DriveOrder(World):
    def test_order_of_builds(self):
        # The order shows in the progress lines of a terminal; into a pipe
        # nothing is written.
        self.mkdirs("C", "c1")
        self.mkdirs("D", "d1")
        cases = [
            (["-scd"], b"C:/ \x1b[K\rC:/c1 \x1b[K\r\x1b[KD:/ \x1b[K\rD:/d1 \x1b[K\r\x1b[K"),
            (["-sc", "-sd"], b"D:/ \x1b[K\rD:/d1 \x1b[K\r\x1b[KC:/ \x1b[K\rC:/c1 \x1b[K\r\x1b[K"),
            (["-S"], b"C:/ \x1b[K\rC:/c1 \x1b[K\r\x1b[K"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                result = self.run_zera2(*args)
                self.assertEqual((result.status, result.out), (1, b""))
                if not WINE:
                    self.assertEqual(on_terminal(self, *args), (1, out))

    def test_build_then_search(self):
        # -t into a pipe: the count and the paths alone; on a terminal the
        # progress line, erased before the count.
        self.mkdirs("C", "c1/apps")
        result = self.run_zera2("-s", "-t", "apps")
        self.assertEqual((result.status, result.out), (0, b"1\nC:/c1/apps\n"))
        if not WINE:
            self.assertEqual(on_terminal(self, "-s", "-t", "apps"),
                             (0, b"C:/ \x1b[K\rC:/c1 \x1b[K\rC:/c1/apps \x1b[K\r\x1b[K1\nC:/c1/apps\n"))

    def test_drives_that_cannot_be_built(self):
        self.map_drive("E", os.path.join(self.base, "e-root"))
        os.rmdir(self.drives["E"])
        cases = [
            ("-sq", b"Q:/DirTree.kiv: No such file or directory\n"),
            ("-se", b"E:/DirTree.kiv: No such file or directory\n"),
            ("-s,", b",:/DirTree.kiv: No such file or directory\n"),
        ]
        for argument, err in cases:
            with self.subTest(argument=argument):
                result = self.run_zera2(argument, "-t", "x")
                self.assertEqual(result.err, err)
                self.assertEqual(result.out, b"")
                self.assertEqual(result.status, 1)
                if WINE:
                    continue
                # The erase before the message goes to a terminal alone:
                # with standard error on one, it comes first; with standard
                # output alone on one, neither stream has it.
                status, output, _ = Terminal(self, command=RUNNER + [ZERA2, argument, "-t", "x"]).finish()
                self.assertEqual((status, output), (1, b"\x1b[K" + err))
                status, output, err_piped = Terminal(self, argument, "-t", "x").finish()
                self.assertEqual((status, output, err_piped), (1, b"", err))

    def test_a_failed_drive_stops_the_builds_after_it(self):
        self.mkdirs("D", "d1")
        result = self.run_zera2("-sqd")
        self.assertEqual(result.status, 1)
        self.assertFalse(os.path.exists(self.path("D", "DirTree.kiv")))


class Protocol(World):
    OLD = b"EXT4\n" + record("old", 11)

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "new")
        with open(self.path("C", "DirTree.kiv"), "wb") as f:
            f.write(self.OLD)

    def test_file_held_by_another_process(self):
        for mode in ("-x", "-s"):
            with self.subTest(mode=mode):
                holder = self.hold_lock(self.path("C", "DirTree.kiv"), mode)
                result = self.run_zera2("-s")
                self.assertEqual(result.err, b"C:/DirTree.kiv: Permission denied\n")
                self.assertEqual(result.status, 1)
                self.assertEqual(self.tree_file("C"), self.OLD)
                release(holder)

    def test_build_replaces_the_file_and_removes_a_leftover(self):
        leftover = self.path("C", "DirTree.kiv.tmp")
        with open(leftover, "wb") as f:
            f.write(b"half a build")
        self.run_zera2("-s")
        header = host_fs_type(self.drives["C"]).encode()
        self.assertEqual(self.tree_file("C"), header + b"\n" + record("new", 11))
        self.assertFalse(os.path.exists(leftover))

    @posix_only
    def test_build_beyond_a_file_size_limit_is_reported_and_leaves_nothing(self):
        for n in range(300):
            self.mkdirs("C", "directory-%03d" % n)

        def small_files(ignored):
            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
            return limit

        for old in (self.OLD, None):
            for ignored in (True, False):
                with self.subTest(old_file=old is not None, caller_ignores_the_signal=ignored):
                    if old is None and os.path.exists(self.path("C", "DirTree.kiv")):
                        os.unlink(self.path("C", "DirTree.kiv"))
                    result = self.run_zera2("-s", preexec=small_files(ignored))
                    self.assertTrue(result.err.endswith(b"C:/DirTree.kiv: File too large\n"), result)
                    self.assertEqual(result.status, 1)
                    self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv.tmp")))
                    if old is None:
                        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))
                    else:
                        self.assertEqual(self.tree_file("C"), old)

    def test_temporary_name_taken_by_a_folder_is_named_in_the_message(self):
        os.makedirs(self.path("C", "DirTree.kiv.tmp", "inside"))
        result = self.run_zera2("-s")
        self.assertEqual(result.status, 1)
        self.assertEqual(self.host_text(result.err).split(b": ")[0], b"C:/DirTree.kiv.tmp")
        self.assertEqual(self.tree_file("C"), self.OLD)
        self.assertTrue(os.path.isdir(self.path("C", "DirTree.kiv.tmp", "inside")))
        os.unlink(self.path("C", "DirTree.kiv"))
        self.run_zera2("-s")
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_root_without_the_right_to_write(self):
        os.chmod(self.drives["C"], 0o755)
        os.chmod(self.path("C", "DirTree.kiv"), 0o666)
        result = self.run_zera2("-s", prefix=NOBODY)
        self.assertEqual(result.err, b"C:/DirTree.kiv: Permission denied\n")
        self.assertEqual(result.status, 1)
        self.assertEqual(self.tree_file("C"), self.OLD)

    def test_killed_build_leaves_the_old_file(self):
        # More progress output than the terminal and the program's buffer
        # hold: with nobody reading, the build stops in the middle of its
        # walk.
        for n in range(10000):
            self.mkdirs("C", "wide/%04d" % n)
        terminal = Terminal(self, "-s")
        temporary = self.path("C", "DirTree.kiv.tmp")
        deadline = time.time() + 10
        while not os.path.exists(temporary) and time.time() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        terminal.process.kill()
        terminal.finish()
        self.assertTrue(os.path.exists(temporary))
        self.assertEqual(self.tree_file("C"), self.OLD)
        self.assertEqual(self.listing("old"), ["C:/old"])
        self.run_zera2("-s")
        self.assertFalse(os.path.exists(temporary))
        self.assertEqual(len(self.listing("/0")), 16)


class PruneList(World):
    """KIV_PRUNE: folder names and drive paths that builds and live scans
    never enter."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "a/node_modules/x/node_modules", "a/src/node_modules", "a/Node_Modules", "b/keep",
                    "proc/sub", "x/proc", "junk/old")

    def paths(self, env=None):
        result = self.run_zera2("-s", env=env)
        self.assertEqual(result.status, 1)
        return result, [p for p, _, _ in parse_tree(self.tree_file("C"))[1]]

    def test_names_and_drive_paths_are_left_out_with_their_subtrees(self):
        _, everything = self.paths()
        kept_case = b"C:/a/Node_Modules"
        # Names compare as the file system does: exactly on POSIX, ignoring
        # case on Windows.
        folded = (lambda p: p.lower()) if WINE else (lambda p: p)
        cases = [
            ("node_modules", lambda p: b"/node_modules" not in folded(p)),
            ("c:/proc", lambda p: not p.startswith(b"C:/proc")),
            ("node_modules C:/proc C:/junk/",
             lambda p: b"/node_modules" not in folded(p) and not p.startswith((b"C:/proc", b"C:/junk"))),
        ]
        for setting, keep in cases:
            with self.subTest(setting=setting):
                result, paths = self.paths({"KIV_PRUNE": setting})
                self.assertEqual(result.err, b"")
                self.assertEqual(paths, [p for p in everything if keep(p)])
                self.assertIn(b"C:/x/proc", paths)
                if not WINE:
                    self.assertIn(kept_case, paths)
        result = self.run_zera2("-n", "-t", "node", env={"KIV_PRUNE": "node_modules"})
        self.assertEqual(result.out.split(b"\n")[1:-1], [] if WINE else [kept_case], result)

    def test_unset_or_empty_gives_the_same_bytes(self):
        self.run_zera2("-s")
        before = self.tree_file("C")
        for setting in ("", "   ", None):
            with self.subTest(setting=setting):
                self.run_zera2("-s", env={"KIV_PRUNE": setting})
                self.assertEqual(self.tree_file("C"), before)

    def test_malformed_entries_are_reported_once_and_left_out(self):
        result, paths = self.paths({"KIV_PRUNE": "C:proc node_modules /proc a/b"})
        self.assertEqual(result.err.split(b"\n")[:-1], [
            b'zera2: KIV_PRUNE: "%s" is neither a folder name nor a drive path such as C:/proc; left out' % entry
            for entry in (b"C:proc", b"/proc", b"a/b")])
        self.assertIn(b"C:/proc/sub", paths)
        self.assertNotIn(b"C:/a/node_modules", paths)


    @posix_only
    def test_near_misses_stay(self):
        # What find lists, less the folders each setting names outright: a
        # name that begins another name, a drive path that begins another,
        # another case, another drive and a deeper folder of the same name
        # all stay.
        self.mkdirs("C", "processes/sub", "proc2", "xproc", "Proc", "PROC/in", "ab/in", "abc/d/e", "AB",
                    "x/ab", "x/processes")
        found = subprocess.run(["find", ".", "-mindepth", "1", "-type", "d"], cwd=self.drives["C"],
                               stdout=subprocess.PIPE, check=True).stdout
        everything = {b"C:" + line[1:] for line in found.split(b"\n") if line}
        cases = [
            ("proc", {"C:/proc", "C:/proc/sub", "C:/x/proc"}),
            ("PROC", {"C:/PROC", "C:/PROC/in"}),
            ("C:/proc", {"C:/proc", "C:/proc/sub"}),
            ("C:/ab", {"C:/ab", "C:/ab/in"}),
            ("c:/ab/", {"C:/ab", "C:/ab/in"}),
            ("C:/abc/d", {"C:/abc/d", "C:/abc/d/e"}),
            ("C:/AB", {"C:/AB"}),
            ("D:/ab D:/proc", set()),
            ("c:/x/proc ab", {"C:/x/proc", "C:/ab", "C:/ab/in", "C:/x/ab"}),
        ]
        for setting, left_out in cases:
            kept = everything - {p.encode() for p in left_out}
            self.assertEqual(len(kept), len(everything) - len(left_out), setting)
            for threads in ("1", None):
                env = {"KIV_PRUNE": setting, "ZERA2_THREADS": threads}
                with self.subTest(setting=setting, threads=threads):
                    result, paths = self.paths(env)
                    self.assertEqual((result.err, sorted(paths)), (b"", sorted(kept)))
                    for fragment in (b"sub", b"in", b"/e", b"proc", b"ab"):
                        # The live scan stops at a match: the first folder
                        # of each branch that holds the fragment.
                        expected = sorted(p for p in kept if fragment.upper() in p[2:].upper() and
                                          fragment.upper() not in p[2:].rsplit(b"/", 1)[0].upper())
                        result = self.run_zera2("-n", "-t", fragment, env=env)
                        self.assertEqual(sorted(result.out.split(b"\r")[-1].split(b"\n")[1:-1]), expected,
                                         fragment)

@posix_only
class NestedDrives(World):
    """A drive whose root lies inside another's: the outer drive's walks
    leave it out, so each folder is found once."""

    def setUp(self):
        super().setUp()
        self.map_drive("H", self.path("C", "home/ann"))
        self.mkdirs("C", "home/bob/project", "srv/project", "home/ann/project/src", "home/ann/notes")

    def test_the_outer_drive_leaves_the_inner_root_out(self):
        self.assertEqual(self.run_zera2("-sch").status, 1)
        outer = [p for p, _, _ in parse_tree(self.tree_file("C"))[1]]
        inner = [p for p, _, _ in parse_tree(self.tree_file("H"), "H")[1]]
        self.assertEqual(sorted(outer), [b"C:/home", b"C:/home/bob", b"C:/home/bob/project", b"C:/srv",
                                         b"C:/srv/project"])
        self.assertEqual(sorted(inner), [b"H:/notes", b"H:/project", b"H:/project/src"])
        # Both drives searched: each folder once.
        result = self.run_zera2("-t", "ch:project")
        self.assertEqual(sorted(result.out.split(b"\n")[1:-1]),
                         [b"C:/home/bob/project", b"C:/srv/project", b"H:/project"])
        # The live scan of the outer drive leaves it out as well.
        result = self.run_zera2("-n", "-t", "project", cwd=self.path("C", "home"))
        self.assertEqual(result.out.split(b"\n")[1:-1], [b"C:/home/bob/project"])

    def test_inner_roots_directly_in_the_root_and_deeper(self):
        # D's root is a folder of C's root, E's four levels down; folders
        # of the same names elsewhere, and names that begin theirs, stay.
        self.map_drive("D", self.path("C", "inner"))
        self.map_drive("E", self.path("C", "a/b/c/deep"))
        self.mkdirs("C", "inner/x", "inne", "inner2", "other/inner", "a/inner", "a/b/c/deep/y", "a/b/c/deeper",
                    "a/b/c/dee")
        found = subprocess.run(["find", ".", "-mindepth", "1", "-type", "d"], cwd=self.drives["C"],
                               stdout=subprocess.PIPE, check=True).stdout
        everything = {b"C:" + line[1:] for line in found.split(b"\n") if line}
        left_out = {b"C:/inner", b"C:/inner/x", b"C:/a/b/c/deep", b"C:/a/b/c/deep/y", b"C:/home/ann",
                    b"C:/home/ann/project", b"C:/home/ann/project/src", b"C:/home/ann/notes"}
        self.assertLessEqual(left_out, everything)
        for threads in ("1", None):
            env = {"ZERA2_THREADS": threads}
            with self.subTest(threads=threads):
                self.assertEqual(self.run_zera2("-scde", env=env).status, 1)
                outer = [p for p, _, _ in parse_tree(self.tree_file("C"))[1]]
                self.assertEqual(sorted(outer), sorted(everything - left_out))
                self.assertEqual([p for p, _, _ in parse_tree(self.tree_file("D"), "D")[1]], [b"D:/x"])
                self.assertEqual([p for p, _, _ in parse_tree(self.tree_file("E"), "E")[1]], [b"E:/y"])
                cases = [
                    (self.drives["C"], "inner", ["C:/a/inner", "C:/inner2", "C:/other/inner"]),
                    (self.drives["C"], "deep", ["C:/a/b/c/deeper"]),
                    (self.drives["C"], "x", []),
                    (self.path("C", "a"), "dee", ["C:/a/b/c/dee", "C:/a/b/c/deeper"]),
                    (self.path("C", "a/b/c"), "y", []),
                    (self.path("C", "a/b/c/deep"), "y", ["E:/y"]),
                ]
                for cwd, fragment, expected in cases:
                    self.assertEqual(sorted(self.listing("-n", fragment, cwd=cwd, env=env)), expected,
                                     (cwd, fragment))

    def test_current_directories_inside_both_roots_stay(self):
        self.run_zera2("-sch")
        result = self.run_zera2("-t", "ch:.", cwd=self.path("C", "home/ann/project"))
        self.assertEqual(result.out, b"2\nC:. (C:/home/ann/project)\nH:. (H:/project)\n")
