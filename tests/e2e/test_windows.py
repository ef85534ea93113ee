"""The Windows program in its own shell, under Wine: KIV.CMD run by cmd,
the chosen drive and directory taken over by the batch that called it, and
names in a double-byte code page."""

import os
import re
import subprocess
import time
import unittest

from harness import WINE, World, mask_seconds, private_locale

KIV_CMD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "KIV.CMD")


class KivCmdText(unittest.TestCase):
    """What can be told of KIV.CMD without cmd, in every run of the suite
    (cmd runs it under Wine alone): faults that cmd shows only when the
    line that holds them runs, or never."""

    def setUp(self):
        with open(KIV_CMD, "rb") as f:
            self.data = f.read()
        lines = [line.strip() for line in self.data.split(b"\r\n")]
        self.code = [line for line in lines if line and not re.match(rb"(?i)rem\b", line)]

    def commands(self):
        """Each command of the code, split at "&" outside quotes, with the
        depth of setlocal it runs at."""
        scope = 0
        for line in self.code:
            for piece in re.findall(rb'(?:"[^"]*"|[^&"])+', line):
                piece = piece.strip()
                if re.match(rb"(?i)\(?\s*setlocal\b", piece):
                    scope += 1
                elif re.match(rb"(?i)\(?\s*endlocal\b", piece):
                    scope -= 1
                yield piece, scope

    def test_lines_end_in_cr_lf(self):
        # cmd reads a batch by CR LF lines; with a lone line feed its jumps
        # land in the wrong place.
        self.assertTrue(self.data.endswith(b"\r\n"))
        self.assertNotIn(b"\n", self.data.replace(b"\r\n", b""))
        self.assertNotIn(b"\r", self.data.replace(b"\r\n", b""))

    def test_every_jump_has_its_label(self):
        labels = {line[1:].split()[0].lower() for line in self.code if line.startswith(b":")}
        targets = {t.lower() for line in self.code for t in re.findall(rb"(?i)\bgoto\s+:?(\S+)", line)}
        self.assertTrue(targets)
        self.assertLessEqual(targets - {b"eof"}, labels)

    def test_blocks_and_local_scopes_close(self):
        depth = 0
        for line in self.code:
            for byte in re.sub(rb'"[^"]*"', b"", line):
                depth += {ord("("): 1, ord(")"): -1}.get(byte, 0)
                self.assertGreaterEqual(depth, 0, line)
        self.assertEqual(depth, 0)
        scopes = [scope for _, scope in self.commands()]
        self.assertEqual((min(scopes), scopes[-1]), (0, 0))

    def test_what_it_sets_for_the_caller_is_cleared(self):
        # Every set quotes the whole assignment, so that no blank at the
        # end of a line joins the value; what is set outside setlocal, in
        # the caller's own environment, is cleared before the end; no "!"
        # asks for delayed expansion, which is off.
        left = set()
        for command, scope in self.commands():
            found = re.search(rb"(?i)(?:^|[\s(])set\s+(.*?)\)?$", command)
            if found is None:
                continue
            assignment = re.fullmatch(rb'"([A-Za-z_][A-Za-z0-9_]*)=([^"]*)"', found.group(1).strip())
            self.assertIsNotNone(assignment, command)
            name, value = assignment.groups()
            if scope == 0:
                (left.add if value else left.discard)(name)
        self.assertEqual(left, set())
        for line in self.code:
            self.assertNotIn(b"!", line)
            self.assertNotRegex(line, rb"(?i)EnableDelayedExpansion")
        # The read of the command file, whose name may hold a "!", runs
        # with delayed expansion turned off whatever the caller's cmd has.
        read = next(at for at, line in enumerate(self.code) if re.match(rb"(?i)for /f\b", line))
        self.assertTrue(any(re.match(rb"(?i)setlocal disabledelayedexpansion$", line) for line in self.code[:read]))


@unittest.skipUnless(WINE, "runs zera2.exe and cmd under Wine")
class KivCmd(World):
    def setUp(self):
        super().setUp()
        self.temp = os.path.join(self.base, "temp")
        os.makedirs(self.temp)

    def kiv(self, arguments, stdin=b"", env=None, after=b"", before=b"", switches=()):
        """Runs a batch in cmd (started with `switches`) that runs the lines
        `before` and calls KIV.CMD with `arguments` from C:\\, then shows the
        status and the current directory of drives C and D, then runs the
        lines `after`. Returns the program's output before that, the status
        and the lines the batch showed."""
        batch = os.path.join(self.base, "run.cmd")
        with open(batch, "wb") as f:
            f.write(b"@echo off\r\n"
                    b"set \"TEMP=Y:\\temp\"\r\n" + before +
                    b"call KIV.CMD " + arguments + b"\r\n"
                    b"echo ==status %ERRORLEVEL%\r\n"
                    b"cd\r\n"
                    b"C:\r\n"
                    b"cd\r\n"
                    b"D:\r\n"
                    b"cd\r\n" + after)
        result = self.run_command([WINE, "cmd", *switches, "/c", self.windows_path(batch)], env=env,
                                  cwd=self.drives["C"], stdin=stdin)
        out, _, shown = result.out.partition(b"==status ")
        lines = shown.split(b"\r\n")
        self.assertEqual(lines[-1], b"", result)
        self.assertEqual(os.listdir(self.temp), [], "the command file is left behind")
        return out, int(lines[0]), lines[1:-1], result.err

    def test_choice_changes_drive_and_directory(self):
        self.mkdirs("C", "one/apps", "two/apps")
        self.mkdirs("D", "work/src")
        self.run_zera2("-scd")
        cases = [
            # One match, taken at once, on the current drive.
            (b"one/apps", b"", [b"C:\\one\\apps", b"C:\\one\\apps", b"D:\\"]),
            # Another drive: it becomes current, drive C keeps its directory.
            (b"d:src", b"", [b"D:\\work\\src", b"C:\\", b"D:\\work\\src"]),
            # Two matches: the menu, and the key picks the second.
            (b"apps", b"1", [b"C:\\two\\apps", b"C:\\two\\apps", b"D:\\"]),
        ]
        for arguments, key, shown in cases:
            with self.subTest(arguments=arguments):
                out, status, lines, err = self.kiv(arguments, key)
                self.assertEqual((status, lines, err), (0, shown, b""), out)

    def test_no_change_after_a_listing_a_failure_or_a_cancel(self):
        self.mkdirs("C", "one/apps", "two/apps")
        self.run_zera2("-s")
        unchanged = [b"C:\\", b"C:\\", b"D:\\"]
        cases = [
            (b"-t apps", b"", 0, b"", b"2\nC:/one/apps\nC:/two/apps\n"),
            # A miss refreshes the tree file, and names its age after.
            (b"missing", b"", 1, b"zera2: C: refreshed (4 directories, #.## s)\nCan't find \"MISSING\".\n"
             b"C:/DirTree.kiv was built 0 seconds ago\n", b""),
            (b"apps", b"q", 1, b"", b"Select => none\n"),
            (b"apps", b"\x1b", 1, b"", b"Select => none\n"),
        ]
        for arguments, key, status, err, out_end in cases:
            with self.subTest(arguments=arguments, key=key):
                out, shown_status, lines, shown_err = self.kiv(arguments, key)
                self.assertEqual((shown_status, lines, mask_seconds(shown_err)), (status, unchanged, err), out)
                self.assertTrue(out.endswith(out_end), out)

    def test_a_miss_refreshes_unless_turned_off(self):
        # KIV hands the request to zera2 for its one call: cmd's own
        # ZERA2_MISS, set or not, is as it was afterwards.
        self.mkdirs("C", "one/apps")
        self.run_zera2("-s")
        self.mkdirs("C", "one/fresh")
        when = time.time() - 2 * 3600 - 60
        os.utime(self.path("C", "DirTree.kiv"), (when, when))
        cases = [
            ({"KIV_REFRESH": "no"}, 1, [b"C:\\", b"C:\\", b"D:\\", b"[]"],
             b"Can't find \"FRESH\".\nC:/DirTree.kiv was built 2 hours ago\n"),
            ({"ZERA2_MISS": "age"}, 0, [b"C:\\one\\fresh", b"C:\\one\\fresh", b"D:\\", b"[age]"],
             b"zera2: C: refreshed (3 directories, #.## s)\n"),
        ]
        for env, status, shown, err in cases:
            with self.subTest(env=env):
                out, shown_status, lines, shown_err = self.kiv(b"fresh", env=env, after=b"echo [%ZERA2_MISS%]\r\n")
                self.assertEqual((shown_status, lines, mask_seconds(shown_err)), (status, shown, err), out)

    # Names that cmd takes apart when it runs a line that holds them, each
    # with the directory it would enter instead where there is one (made
    # after the build, so that only cmd can reach it). KIV reads the command
    # file as data, so each is entered as it is.
    NAMES = [
        ("a%OS%b", "aWindows_NTb"),  # a variable in percent signs
        ("p%%q", "p%q"),  # a doubled percent sign, which a second round halves
        ("c^d", "cd"),  # the escape character
        ("e&f", None),  # the end of a command
        ("g!h", "gh"),  # delayed expansion drops a lone "!"...
        ("x!OS!y", "xWindows_NTy"),  # ...and expands a pair
        ("Tool Box (x86)", None),  # blanks and parentheses
        ("@at;semi,comma=eq", None),  # the separators of for /f and of cd
    ]

    def test_names_reach_cd_as_they_are(self):
        for number, (name, instead) in enumerate(self.NAMES):
            self.mkdirs("C", "%s/leaf%d" % (name, number))
        self.run_zera2("-s")
        for number, (name, instead) in enumerate(self.NAMES):
            if instead is not None:
                self.mkdirs("C", "%s/leaf%d" % (instead, number))
        # Delayed expansion is off in cmd unless it is started with /V:ON.
        for switches in ((), ("/V:ON",)):
            for number, (name, _) in enumerate(self.NAMES):
                with self.subTest(name=name, switches=switches):
                    shown = ("C:\\%s\\leaf%d" % (name, number)).encode()
                    out, status, lines, err = self.kiv(b"leaf%d" % number, switches=switches)
                    self.assertEqual((status, lines, err), (0, [shown, shown, b"D:\\"], b""), out)

    def test_other_drives_and_the_directory_stack_are_kept(self):
        # C stays in \one while D becomes current, the directory stack holds
        # only the batch's own entry after the jump (popd returns to C:\),
        # and a jump on C leaves D's directory alone.
        self.mkdirs("C", "one", "two/apps")
        self.mkdirs("D", "work/src", "old")
        self.run_zera2("-scd")
        cases = [
            (b"d:src", b"pushd \\one\r\n", b"popd\r\ncd\r\n",
             [b"D:\\work\\src", b"C:\\one", b"D:\\work\\src", b"C:\\"]),
            (b"apps", b"D:\r\ncd \\old\r\nC:\r\npushd \\one\r\n", b"popd\r\ncd\r\n",
             [b"C:\\two\\apps", b"C:\\two\\apps", b"D:\\old", b"C:\\"]),
        ]
        for switches in ((), ("/V:ON",)):
            for arguments, before, after, shown in cases:
                with self.subTest(arguments=arguments, switches=switches):
                    out, status, lines, err = self.kiv(arguments, before=before, after=after, switches=switches)
                    self.assertEqual((status, lines, err), (0, shown, b""), out)

    def test_directory_with_blanks(self):
        self.mkdirs("C", "Program Files/Tool Box")
        self.run_zera2("-s")
        _, status, lines, _ = self.kiv(b"\"tool box\"")
        self.assertEqual((status, lines[0]), (0, b"C:\\Program Files\\Tool Box"))


@unittest.skipUnless(WINE, "runs zera2.exe under Wine")
class DesktopObjects(World):
    """-w asks the shell to open a folder: under Wine that starts the
    explorer on its full path."""

    def explorers(self):
        """The explorers running, but for the one that draws Wine's own
        desktop ("explorer.exe /desktop"), which Wine starts by itself when
        a program first needs it."""
        listing = subprocess.run(["ps", "-eo", "pid=,args="], stdout=subprocess.PIPE, text=True).stdout
        return {int(line.split(None, 1)[0]): line.split(None, 1)[1] for line in listing.splitlines()
                if "explorer.exe " in line and not line.rstrip().endswith("explorer.exe /desktop")}

    def stop_explorers(self, before):
        for pid in set(self.explorers()) - set(before):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def open_object(self, argument):
        """Runs -w with its output in files, which the explorer started for
        it inherits and keeps open; returns the status, the output and the
        command lines of the explorers that came."""
        before = self.explorers()
        self.addCleanup(self.stop_explorers, before)
        out_name, err_name = os.path.join(self.base, "out"), os.path.join(self.base, "err")
        with open(out_name, "wb") as out, open(err_name, "wb") as err:
            status = subprocess.run(self.program_command([argument]), stdout=out, stderr=err,
                                    env=self.environment(), cwd=self.drives["C"], timeout=60).returncode
        came = []
        deadline = time.time() + 5
        while time.time() < deadline and not came:
            came = [args for pid, args in self.explorers().items() if pid not in before]
            time.sleep(0.05)
        with open(out_name, "rb") as out, open(err_name, "rb") as err:
            return status, out.read() + err.read(), came

    def test_folders_open_in_the_explorer(self):
        self.mkdirs("C", "os2/apps")
        self.mkdirs("D", "work")
        for argument, shown in (("-wC:/os2/apps", "C:\\os2\\apps"), ("-w\\os2", "C:\\os2"),
                                ("-wd:/work", "d:\\work")):
            with self.subTest(argument=argument):
                status, output, came = self.open_object(argument)
                self.assertEqual((status, output), (0, b""))
                self.assertEqual([args.split("explorer.exe ", 1)[1] for args in came], [shown])

    def test_unknown_object_opens_nothing(self):
        status, output, came = self.open_object("-wC:/missing")
        self.assertEqual((status, output, came), (0, b"", []))


@unittest.skipUnless(WINE, "runs zera2.exe under Wine")
class DoubleByteCodePage(World):
    # Under a Japanese locale Wine's ANSI code page is 932, where the second
    # byte of a character may be 0x5C, the byte of "\".
    TABLE = "\u8868"  # 0x95 0x5C in code page 932

    def setUp(self):
        super().setUp()
        # Wine reads the host's names through the host locale.
        self.JAPANESE = private_locale("ja_JP", "UTF-8")
        if self.JAPANESE is None:
            self.skipTest("needs localedef and the locale source ja_JP")

    def test_trail_bytes_are_not_separators(self):
        self.mkdirs("C", self.TABLE + "/apps")
        result = self.run_zera2("-s", env=self.JAPANESE)
        self.assertEqual(self.tree_file("C"), b"NTFS\n\x00\x0b\x95\x5c\n\x00\x0c" b"apps\n")
        result = self.run_zera2("-t", "apps", env=self.JAPANESE)
        self.assertEqual(result.out, b"1\nC:/\x95\x5c/apps\n")
        result = self.run_zera2("-n", "-t", "apps", env=self.JAPANESE)
        self.assertEqual(result.out.split(b"\r")[-1], b"1\nC:/\x95\x5c/apps\n")
        result = self.run_zera2("-o" + self.command_file(), "apps", env=self.JAPANESE)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\\x95\x5c\\apps"')

    def test_white_star_of_the_code_page(self):
        for locale, star in (("ja_JP.UTF-8", b"\x81\x99"), ("ko_KR.UTF-8", b"\xa1\xd9"), ("C", b"")):
            with self.subTest(locale=locale):
                result = self.run_zera2("-h", env={"LC_ALL": locale})
                self.assertTrue(result.out.startswith(b"zera2: Talvane" + star + b"'s fast"), result)


if __name__ == "__main__":
    unittest.main()
