"""The command line: the banner, the order of the argument scan, the choice
of the search string and of the drives, and the four ends of a run."""

import os
import subprocess
import time
import unittest

from harness import (NOBODY, WINE, Result, Terminal, World, can_drop_privileges, posix_only, locale_by,
                     private_locale, record, release)
from test_search import wait_until_asleep

BANNER = (
    b"zera2: Talvane%s's fast directory changer for the command shell\n"
    b"Written by Talvane%s; free to use, copy and share.\n"
    b"\n"
    b"Usage:\t%s  [-s[drive_letters...]]  [drive:]search_string\n"
    b"\t%s  -n  [[drive:]search_string]\n"
)

CALLER = b'"ZERA2.EXE" must be called from "KIV.CMD".\n'


# The white star in UTF-8, which the C locale of the tests is read as on
# POSIX hosts; the Windows code page of Wine has none.
STAR = b"" if WINE else b"\xe2\x98\x86"


def banner(name=b"kiv", star=STAR):
    return BANNER % (star, star, name, name)


class Banner(World):
    def test_banner_cases(self):
        cases = [
            ([], b"kiv"),
            (["-h"], b"kiv"),
            (["-H"], b"kiv"),
            (["-?"], b"kiv"),
            (["/?"], b"kiv"),
            (["-help"], b"kiv"),
            (["foo", "-h"], b"kiv"),
            (["-p", "-h"], b"kiv"),
            (["-h", "-p"], b"kpushd"),
            (["-p"], b"kpushd"),
            (["-t", "-p"], b"kpushd"),
            (["/?x", "-oout"], b"kiv"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                result = self.run_zera2(*args)
                self.assertEqual(result.out, banner(name))
                self.assertEqual(result.err, b"")
                self.assertEqual(result.status, 1)

    @posix_only
    def test_white_star_in_a_multibyte_locale(self):
        # UTF-8, and the C locale read as UTF-8, have the star; a
        # single-byte locale set on purpose has none. The locale is taken
        # whole or not at all: one category named after a locale that is
        # not there leaves the C locale, whichever category it is.
        latin1 = private_locale("en_US", "ISO-8859-1")
        missing = "xx_XX.UTF-8"
        cases = [
            ("C.UTF-8", {"LC_ALL": "C.UTF-8"}, b"\xe2\x98\x86"),
            ("C", {"LC_ALL": "C"}, b"\xe2\x98\x86"),
            ("no locale", {"LC_ALL": None}, b"\xe2\x98\x86"),
            ("ISO-8859-1", latin1, b""),
            ("ISO-8859-1 by LANG", locale_by(latin1, "LANG"), b""),
            ("ISO-8859-1 by LC_CTYPE alone", locale_by(latin1, "LC_CTYPE"), b""),
            ("ISO-8859-1, LC_ALL empty", locale_by(latin1, "LANG", LC_ALL=""), b""),
            ("ISO-8859-1, collation C", locale_by(latin1, "LANG", LC_COLLATE="C"), b""),
            ("ISO-8859-1, numbers missing", locale_by(latin1, "LANG", LC_NUMERIC=missing), b"\xe2\x98\x86"),
            ("ISO-8859-1, messages missing", locale_by(latin1, "LANG", LC_MESSAGES=missing), b"\xe2\x98\x86"),
            ("ISO-8859-1, identification missing", locale_by(latin1, "LANG", LC_IDENTIFICATION=missing),
             b"\xe2\x98\x86"),
            ("LC_ALL over the missing ones", latin1 and dict(latin1, LC_TIME=missing, LANG=missing), b""),
            ("character type missing", locale_by(latin1, "LANG", LC_CTYPE=missing), b"\xe2\x98\x86"),
        ]
        for label, env, star in cases:
            with self.subTest(label):
                if env is None:
                    self.skipTest("needs localedef and the locale source for en_US")
                result = self.run_zera2("-h", env=env)
                self.assertEqual((result.status, result.out), (1, banner(star=star)))

    def test_arguments_left_of_the_banner_are_never_looked_at(self):
        # -s to the left of -h would build; it must not.
        result = self.run_zera2("-s", "-h")
        self.assertEqual(result.out, banner())
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))

    def test_no_caller(self):
        for args in (["foo"], ["-n", "foo"], ["-n"], [""]):
            with self.subTest(args=args):
                result = self.run_zera2(*args)
                self.assertEqual(result.out, b"")
                self.assertEqual(result.err, CALLER)
                self.assertEqual(result.status, 1)


class SearchString(World):
    def setUp(self):
        super().setUp()
        self.write_tree("C", [("foo", 11), ("bar", 11), ("-x", 11), ("a-b", 11), ("x.cmd", 11)])
        self.mkdirs("C", "foo", "bar", "-x", "a-b", "x.cmd")

    def test_which_argument_is_searched(self):
        cases = [
            (["foo", "bar"], ["C:/foo"]),
            (["bar", "foo"], ["C:/bar"]),
            (["-x"], ["C:/-x"]),
            (["-X"], ["C:/-x"]),
            (["-"], ["C:/-x", "C:/a-b"]),
            (["/"], ["C:/"]),
            (["FOO"], ["C:/foo"]),
            (["f\\o"], []),
            ([""], ["C:/foo", "C:/bar", "C:/-x", "C:/a-b", "C:/x.cmd"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.listing(*args), expected)

    @posix_only
    def test_backslash_after_a_byte_of_each_kind(self):
        # A backslash stays only as the second byte of a double-byte
        # character; UTF-8 has none, so there every one becomes "/".
        utf8 = {"LC_ALL": "C.UTF-8"}
        gbk = private_locale("zh_CN", "GBK")
        sjis = private_locale("ja_JP", "SHIFT_JIS")
        cases = [
            (utf8, "UTF-8", b"x\xc3\\old", b"X\xc3/OLD"),
            (utf8, "UTF-8", b"\xe2\\\x98\\a", b"\xe2/\x98/A"),
            (utf8, "UTF-8", b"\x7f\\a\xc2\\b\xf4\\c\xf5\\d", b"\x7f/A\xc2/B\xf4/C\xf5/D"),
            (gbk, "GBK", b"\x7f\\a\x80\\b", b"\x7f/A\x80/B"),
            (gbk, "GBK", b"\x81\\a\xfd\\b", b"\x81\\A\xfd\\B"),
            (gbk, "GBK", b"\x81\x81\\a", b"\x81\x81/A"),
            (sjis, "Shift_JIS", b"\x7f\\a\x80\\b\xa0\\c\xdf\\d", b"\x7f/A\x80/B\xa0/C\xdf/D"),
            (sjis, "Shift_JIS", b"\x81\\a\x9f\\b\xe0\\c", b"\x81\\A\x9f\\B\xe0\\C"),
        ]
        for env, encoding, argument, normalised in cases:
            with self.subTest(encoding=encoding, argument=argument):
                if env is None:
                    self.skipTest("needs localedef and the locale source for " + encoding)
                result = self.run_zera2("-o" + self.command_file(), argument, env=env)
                self.assertEqual(result.err, b"Can't find \"" + normalised + b"\".\n")
                self.assertEqual(result.status, 1)
        # The slash it becomes finds the directory below.
        self.write_tree("C", [(b"x\xc3", 11), ("old", 12)])
        self.assertEqual(self.listing(b"\xc3\\old", env=utf8), ["C:/x\xc3/old"])

    def test_options_are_case_insensitive_and_only_the_letter_counts(self):
        self.mkdirs("C", "live-only")
        self.assertEqual(self.listing("-Tq", "c:live"), [])
        self.assertEqual(self.listing("-nxyz", "-Tq", "c:live"), ["C:/live-only"])
        result = self.run_zera2("-T", "foo")
        self.assertEqual(result.out, b"1\nC:/foo\n")

    def test_leftmost_output_file_counts(self):
        a = os.path.join(self.base, "a")
        b = os.path.join(self.base, "b")
        result = self.run_zera2("-o" + a, "-o" + b, "foo")
        self.assertEqual(result.status, 0, result)
        with open(a, "rb") as f:
            self.assertEqual(f.read(), b'@C:\r\n@cd "\\foo"')
        self.assertFalse(os.path.exists(b))

    def test_o_alone_gives_an_empty_name(self):
        result = self.run_zera2("-o", "x.cmd")
        self.assertEqual(result.err, b"No such file or directory\n")
        self.assertEqual(result.status, 1)

    def test_list_mode_leaves_the_output_file_alone(self):
        out = self.command_file()
        with open(out, "wb") as f:
            f.write(b"earlier")
        result = self.run_zera2("-t", "-o" + out, "foo")
        self.assertEqual(result.out, b"1\nC:/foo\n")
        self.assertEqual(result.status, 0)
        self.assertEqual(self.read_command_file(), b"earlier")

    def test_not_found(self):
        result = self.run_zera2("-o" + self.command_file(), "nothing")
        self.assertEqual(result.err, b"Can't find \"NOTHING\".\n")
        self.assertEqual(result.status, 1)
        self.assertFalse(os.path.exists(self.command_file()))


class Drives(World):
    def setUp(self):
        super().setUp()
        self.write_tree("C", [("apps", 11), ("foo", 11)])
        self.write_tree("D", [("apps", 11), ("food", 11)])

    def test_drive_prefixes(self):
        cases = [
            (["c:foo"], ["C:/foo"]),
            (["d:foo"], ["D:/food"]),
            (["cd:foo"], ["C:/foo", "D:/food"]),
            (["dc:foo"], ["C:/foo", "D:/food"]),
            (["dd:foo"], ["D:/food", "D:/food"]),
            ([":foo"], []),
            (["c:"], ["C:/apps", "C:/foo"]),
            (["c:/"], ["C:/"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.listing(*args, env={"DOZA": "d"}), expected)

    def test_no_drive_named_and_nothing_found(self):
        result = self.run_zera2("-o" + self.command_file(), ":foo")
        self.assertEqual(result.err, b"Can't find \"FOO\".\n")
        self.assertEqual(result.status, 1)

    def test_doza(self):
        cases = [
            (None, ["C:/apps"]),
            ("d", ["C:/apps", "D:/apps"]),
            ("c d d", ["C:/apps", "D:/apps", "D:/apps"]),
            ("  D", ["C:/apps", "D:/apps"]),
        ]
        for doza, expected in cases:
            with self.subTest(doza=doza):
                self.assertEqual(self.listing("apps", env={"DOZA": doza}), expected)

    def test_doza_separator_is_taken_as_a_drive(self):
        result = self.run_zera2("-t", "apps", env={"DOZA": "D,E"})
        self.assertEqual(result.err, b",:/DirTree.kiv: No such file or directory\n")
        self.assertEqual(result.status, 1)

    def test_live_search_reads_no_doza(self):
        self.mkdirs("C", "apps")
        self.mkdirs("D", "apps")
        self.assertEqual(self.listing("-n", "apps", env={"DOZA": "d"}), ["C:/apps"])

    def test_live_search_without_a_string_is_the_empty_string(self):
        self.mkdirs("C", "one/deeper", "two")
        result = self.run_zera2("-n", "-o" + self.command_file(), stdin=b"1",
                                env={"DOZA": "d"})
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"0: C:\x1b[33;1m\x1b[0;41m/one\x1b[m \n", result.out)
        self.assertIn(b"1: C:\x1b[33;1m\x1b[m/two\x1b[m \n", result.out)
        self.assertNotIn(b"deeper", result.out)
        self.assertNotIn(b"D:", result.out)


class DriveTable(World):
    @posix_only
    def test_default_table_is_root_and_home(self):
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, "src"))
        env = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": home, "DOZA": "C"}
        cwd = os.path.join(home, "src")
        with open(os.path.join(home, "DirTree.kiv"), "wb") as f:
            f.write(b"EXT4\n" + record("src", 11))
        self.assertEqual(self.listing("/", env=env, cwd=cwd), ["H:/", "C:/"])
        self.assertEqual(self.listing(".", "-t", env=dict(env, DOZA=None), cwd=cwd)[:1],
                         ["H:. (H:/src)"])

    def test_home_that_is_not_a_directory_gives_no_drive(self):
        env = {"KIV_DRIVE_C": None, "KIV_DRIVE_D": None, "HOME": "/nonexistent-home",
               "DOZA": "H"}
        self.assertEqual(self.listing("/", env=env), ["C:/", "H:/"])
        result = self.run_zera2("-t", "h:x", env=env)
        self.assertEqual(result.err, b"H:/DirTree.kiv: No such file or directory\n")

    def test_current_drive_is_the_longest_root_containing_the_working_directory(self):
        inner = self.map_drive("E", os.path.join(self.drives["C"], "inner"))
        os.makedirs(os.path.join(inner, "x"))
        self.assertEqual(self.listing("/", cwd=os.path.join(inner, "x")), ["E:/"])
        self.assertEqual(self.listing("/", cwd=self.drives["C"]), ["C:/"])
        if not WINE:
            # Outside every root: the lowest letter of the table.
            self.assertEqual(self.listing("/", cwd=self.base), ["C:/"])

    def test_relative_or_empty_variables_name_no_drive(self):
        env = {"KIV_DRIVE_E": "relative/path", "KIV_DRIVE_F": ""}
        result = self.run_zera2("-t", "e:x", env=env)
        self.assertEqual(result.err, b"E:/DirTree.kiv: No such file or directory\n")


NO_DRIVE = b"zera2: %s lies on no drive of KIV_DRIVE_A .. KIV_DRIVE_Z\n"


@posix_only
class TypedPaths(World):
    """A search string typed as a host path names its directory: the one
    match, as a drive path of the drive that holds it, without a search.
    The tree file of C lists other directories than the disk holds, so
    that a search shows."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "projects/webshop/src", "projects/engine/src")
        self.mkdirs("D", "doc")
        self.outside = os.path.join(self.base, "outside", "dir")
        os.makedirs(self.outside)
        os.symlink(self.path("D", "doc"), self.path("C", "projects/engine/to-doc"))
        with open(self.path("C", "projects/engine/a-file"), "w"):
            pass
        # The first name of the test's folder: a directory of the host with
        # one name, a fragment all the same.
        self.top = self.base.split("/")[1]
        self.write_tree("C", [("no", 11), ("such", 12), ("src", 11), ("webshop", 11), (self.top, 11)])
        self.cwd = self.path("C", "projects/engine")

    def test_paths_and_fragments(self):
        c = self.drives["C"]
        cases = [
            ("the parent's child", ["../webshop"], b"1\nC:/projects/webshop\n"),
            ("a child", ["./src"], b"1\nC:/projects/engine/src\n"),
            ("here", ["./"], b"1\nC:/projects/engine\n"),
            ("the parent", ["../"], b"1\nC:/projects\n"),
            ("up to the root", ["../../"], b"1\nC:/\n"),
            ("another drive", ["../../../d/doc"], b"1\nD:/doc\n"),
            ("through a link", ["./to-doc"], b"1\nD:/doc\n"),
            ("absolute, as ~/projects/webshop gives", [c + "/projects/webshop"], b"1\nC:/projects/webshop\n"),
            ("absolute with a closing slash", [c + "/projects/"], b"1\nC:/projects\n"),
            ("absolute, a drive's root", [self.drives["D"]], b"1\nD:/\n"),
            # Only an existing directory: otherwise an absolute path is a
            # fragment, and one name always is.
            ("absolute, missing", ["/no/such"], b"1\nC:/no/such\n"),
            ("one name", ["/src"], b"1\nC:/src\n"),
            ("one name that exists", ["/" + self.top], b"1\nC:/%s\n" % self.top.encode()),
            ("a fragment that begins with a dot", [".web"], b"0\n"),
            ("the root", ["/"], b"1\nC:/\n"),
            ("the current directory", ["."], b"1\nC:. (C:/projects/engine)\n"),
            ("the parent directory", [".."], b"1\nC:.. (C:/projects)\n"),
            ("a live scan", ["-n", "../webshop"], b"1\nC:/projects/webshop\n"),
        ]
        for label, args, out in cases:
            with self.subTest(label):
                result = self.run_zera2("-t", *args)
                self.assertEqual((result.status, result.out, result.err), (0, out, b""))

    def test_a_typed_path_keeps_every_byte(self):
        # No byte of a typed path is searched: a single-byte locale, which
        # leaves names from 0x80 up out of the matches, enters it too.
        latin1 = private_locale("en_US", "ISO-8859-1")
        if latin1 is None:
            self.skipTest("needs localedef and the locale source for en_US")
        self.mkdirs("C", "projects/engine/Bj\xf6rk")
        result = self.run_zera2("-t", "./Bj\xf6rk".encode(), env=latin1)
        self.assertEqual((result.status, result.out), (0, b"1\nC:/projects/engine/Bj\xc3\xb6rk\n"))

    def test_the_jump_goes_through_the_command_file(self):
        cases = [
            ("../webshop", b'@C:\r\n@cd "\\projects\\webshop"'),
            ("./to-doc", b'@D:\r\n@cd "\\doc"'),
            (self.drives["D"], b'@D:\r\n@cd "\\"'),
        ]
        for argument, commands in cases:
            with self.subTest(argument=argument):
                result = self.run_zera2("-o" + self.command_file(), argument)
                self.assertEqual((result.status, result.out, result.err), (0, b"", b""))
                self.assertEqual(self.read_command_file(), commands)

    def test_paths_that_name_no_directory_of_a_drive(self):
        outside = self.outside.encode()
        cases = [
            ("missing", "./missing", b"./missing: No such file or directory\n"),
            ("a file", "./a-file", b"./a-file: Not a directory\n"),
            ("missing above", "../nothing/src", b"../nothing/src: No such file or directory\n"),
            ("on no drive", self.outside, NO_DRIVE % outside),
            ("on no drive, relative", "../../../outside/dir", NO_DRIVE % outside),
            ("above every drive", "../../..", NO_DRIVE % self.base.encode()),
        ]
        for label, argument, err in cases:
            for args in (["-t"], ["-o" + self.command_file()]):
                with self.subTest(label, args=args):
                    if os.path.exists(self.command_file()):
                        os.unlink(self.command_file())
                    result = self.run_zera2(*args, argument)
                    self.assertEqual((result.status, result.out, result.err), (1, b"", err))
                    self.assertFalse(os.path.exists(self.command_file()))

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv to run as nobody")
    def test_a_folder_the_caller_may_not_enter(self):
        # The path names a directory that nobody may not enter: it is
        # reported under the name typed with the system's reason, as a
        # path that names none is, status 1; no tree file is blamed, since
        # none named it. The command file, opened first, stays empty. -t
        # enters nothing and lists it.
        closed = self.path("C", "projects/engine/closed")
        os.makedirs(closed)
        os.chmod(closed, 0o700)
        writable = os.path.join(self.base, "writable")
        os.makedirs(writable)
        os.chmod(writable, 0o777)
        command_file = os.path.join(writable, "out.cmd")
        for argument in ("./closed", closed, "../engine/closed/"):
            with self.subTest(argument=argument):
                result = self.run_zera2("-o" + command_file, argument, prefix=NOBODY)
                self.assertEqual((result.status, result.out, result.err),
                                 (1, b"", argument.encode() + b": Permission denied\n"))
                with open(command_file, "rb") as f:
                    self.assertEqual(f.read(), b"")
                result = self.run_zera2("-t", argument, prefix=NOBODY)
                self.assertEqual((result.status, result.out, result.err),
                                 (0, b"1\nC:/projects/engine/closed\n", b""))


@posix_only
class LiveScanOutsideTheDrives(World):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "doc")
        self.mkdirs("D", "doc")
        self.outside = os.path.join(self.base, "outside")
        os.makedirs(os.path.join(self.outside, "doc"))

    def test_a_live_scan_needs_the_working_directory_on_a_drive(self):
        # Outside every drive -n walks no other drive; a drive named walks
        # that drive's root as ever, and a search reads the tree files.
        said = b"zera2: the working directory %s lies on no drive of KIV_DRIVE_A .. KIV_DRIVE_Z\n"
        self.write_tree("C", [("doc", 11)])
        cases = [
            ("outside", self.outside, ["-n", "doc"], 1, b"", said % self.outside.encode()),
            ("above the roots", self.base, ["-n", "doc"], 1, b"", said % self.base.encode()),
            ("no fragment", self.outside, ["-n"], 1, b"", said % self.outside.encode()),
            ("a drive named", self.outside, ["-n", "d:doc"], 0, b"1\nD:/doc\n", b""),
            ("no live scan", self.outside, ["doc"], 0, b"1\nC:/doc\n", b""),
            ("a drive's root", self.drives["D"], ["-n", "doc"], 0, b"1\nD:/doc\n", b""),
        ]
        for label, cwd, args, status, out, err in cases:
            for mode in (["-t"], ["-o" + self.command_file()]):
                with self.subTest(label, mode=mode):
                    result = self.run_zera2(*mode, *args, cwd=cwd)
                    # Outside -t, nothing: into a pipe no erase either.
                    expected = out if mode == ["-t"] else b""
                    self.assertEqual((result.status, result.out, result.err), (status, expected, err))


@posix_only
class DesktopObjects(World):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.base, "bin")
        os.makedirs(self.bin)
        self.record = os.path.join(self.base, "opened")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s|" "$@" >> "{self.record}"\necho >> "{self.record}"\n')
        os.chmod(opener, 0o755)
        self.env = {"PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def opened(self, wait=True):
        deadline = time.time() + (5 if wait else 0.5)
        while time.time() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return text.splitlines()
            time.sleep(0.02)
        return []

    def test_object_paths(self):
        self.mkdirs("C", "os2/apps")
        self.mkdirs("D", "work")
        home = os.path.join(self.base, "home")
        os.makedirs(os.path.join(home, "Desktop"))
        cases = [
            ("-wC:/os2/apps", self.path("C", "os2/apps")),
            ("-wc:\\os2", self.path("C", "os2")),
            ("-wD:/work", self.path("D", "work")),
            ("-w\\os2\\apps", self.path("C", "os2/apps")),
            ("-w<WP_DESKTOP>", os.path.join(home, "Desktop")),
            # ".." at a root stays at the root, as for a change of directory.
            ("-wC:/../../..", self.drives["C"]),
            ("-wC:/os2/../../../os2/./apps", self.path("C", "os2/apps")),
            ("-wC:..\\..\\..", self.drives["C"]),
            ("-w\\..\\..\\os2", self.path("C", "os2")),
            # Any other name is taken from the working directory, and the
            # opener gets it as an absolute path, never as an option.
            ("-w--help", self.path("C", "--help")),
            ("-wos2\\apps", self.path("C", "os2/apps")),
        ]
        with open(self.path("C", "--help"), "w"):
            pass
        for argument, host in cases:
            with self.subTest(argument=argument):
                if os.path.exists(self.record):
                    os.unlink(self.record)
                result = self.run_zera2(argument, env=dict(self.env, HOME=home))
                self.assertEqual((result.status, result.out, result.err), (0, b"", b""))
                self.assertEqual(self.opened(), [host + "|"])

    def test_unknown_object_opens_nothing(self):
        result = self.run_zera2("-wC:/missing", env=self.env)
        self.assertEqual((result.status, result.out, result.err), (0, b"", b""))
        self.assertEqual(self.opened(wait=False), [])

    def test_order_against_a_build(self):
        self.mkdirs("C", "os2")
        result = self.run_zera2("-wC:/os2", "-s", env=self.env)
        self.assertEqual(result.status, 0)
        self.assertTrue(os.path.exists(self.path("C", "DirTree.kiv")))
        self.assertEqual(self.opened(), [self.path("C", "os2") + "|"])

        os.unlink(self.path("C", "DirTree.kiv"))
        os.unlink(self.record)
        result = self.run_zera2("-s", "-wC:/os2", env=self.env)
        self.assertEqual(result.status, 0)
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))
        self.assertEqual(self.opened(), [self.path("C", "os2") + "|"])


class OutputOffATerminal(World):
    """Into anything that is not a terminal (a pipe, a file) no escape
    sequence and no carriage return goes, in any mode, on either stream;
    on a terminal the progress line and its erase stay. Each stream counts
    for itself: the erase before an error follows standard error."""

    def setUp(self):
        super().setUp()
        self.mkdirs("C", "apps", "tools")
        self.mkdirs("D", "more")
        self.run_zera2("-sc")
        os.rmdir(self.path("C", "tools"))

    def run_into(self, sink, args, env):
        """The run with standard output and standard error off a terminal:
        into pipes, or into files."""
        if sink == "pipes":
            return self.run_zera2(*args, env=env)
        out_path, err_path = (os.path.join(self.base, name) for name in ("stdout", "stderr"))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(self.program_command(args), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, env=self.environment(env), cwd=self.cwd, timeout=60).returncode
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return Result(status, self.host_text(out.read()), self.host_text(err.read()))

    def assert_clean(self, result, status, out):
        self.assertEqual((result.status, result.out), (status, out), result)
        for stream in (result.out, result.err):
            self.assertNotIn(b"\x1b", stream, result)
            self.assertNotIn(b"\r", stream, result)

    def test_every_mode_off_a_terminal(self):
        f = "-o" + self.command_file()
        listing = b"1\nC:/apps\n"
        # Each with a piece of what it says on standard error, so that the
        # row shows the mode it names. The directory gone comes first: the
        # builds after it drop it from the tree file.
        cases = [
            ("a directory gone", [f, "tools"], {}, 1, b"", b"Can't change current directory"),
            ("a first build", ["-sd"], {}, 1, b"", b""),
            ("a rebuild", ["-sc"], {}, 1, b"", b""),
            ("a search", [f, "apps"], {}, 0, b"", b""),
            ("a listing", ["-t", "apps"], {}, 0, listing, b""),
            ("a live search", ["-n", f, "apps"], {}, 0, b"", b""),
            ("a live listing", ["-n", "-t", "apps"], {}, 0, listing, b""),
            ("a miss", [f, "nothing"], {}, 1, b"", b'Can\'t find "NOTHING".'),
            ("a miss refreshed", [f, "nothing"], {"ZERA2_MISS": "refresh"}, 1, b"", b"refreshed"),
            ("a miss with the ages", [f, "nothing"], {"ZERA2_MISS": "age"}, 1, b"", b"was built"),
            ("a typed path", [f, "./apps"], {}, 0, b"", b""),
            ("a tree file missing", [f, "e:apps"], {"KIV_DRIVE_E": self.path("D", "more")}, 1, b"",
             b"E:/DirTree.kiv: No such file or directory\n"),
            ("a listing after a build, -s read first", ["apps", "-t", "-s"], {}, 0, listing, b""),
            ("a search after a build, -s read first", ["apps", f, "-s"], {}, 0, b"", b""),
        ]
        for label, args, env, status, out, said in cases:
            for sink in ("pipes", "files"):
                with self.subTest(label, sink=sink):
                    result = self.run_into(sink, args, env)
                    self.assert_clean(result, status, out)
                    self.assertIn(said, result.err)

    @posix_only
    def test_the_waiting_line_off_a_terminal(self):
        # While another process builds the tree file, a search and a
        # listing wait in silence.
        for args, out in (([f"-o{self.command_file()}", "apps"], b""), (["-t", "apps"], b"1\nC:/apps\n")):
            with self.subTest(args=args):
                holder = self.hold_lock(self.path("C", "DirTree.kiv"), "-x")
                process = self.start_zera2(*args)
                wait_until_asleep(process)
                release(holder)
                stdout, stderr = process.communicate(timeout=20)
                self.assert_clean(Result(process.returncode, stdout, stderr), 0, out)

    def test_on_a_terminal_as_ever(self):
        # The build of -s, read before -t: its progress line and erase,
        # then the listing; an error after its erase, on standard error.
        if WINE:
            self.skipTest("the terminal of the POSIX layer")
        terminal = Terminal(self, "apps", "-t", "-s")
        status, output, err = terminal.finish()
        self.assertEqual((status, output, err),
                         (0, b"C:/ \x1b[K\rC:/apps \x1b[K\r\x1b[K1\nC:/apps\n", b""))
        # The erase before an error goes where standard error is a
        # terminal, whatever standard output is.
        args, env = [f"-o{self.command_file()}", "e:apps"], {"KIV_DRIVE_E": self.path("D", "more")}
        said = b"E:/DirTree.kiv: No such file or directory\n"
        terminal = Terminal(self, env=env, command=self.program_command(args))
        status, output, err = terminal.finish()
        self.assertEqual((status, output), (1, b"\x1b[K" + said))
        status, output, err = Terminal(self, *args, env=env).finish()
        self.assertEqual((status, output, err), (1, b"", said))
        out_file = os.path.join(self.base, "stdout")
        command = ["sh", "-c", 'exec "$@" > "$0"', out_file] + self.program_command(args)
        status, output, err = Terminal(self, env=env, command=command).finish()
        with open(out_file, "rb") as f:
            self.assertEqual((status, output, f.read()), (1, b"\x1b[K" + said, b""))
