"""The change-directory command file: its exact bytes, the check that the
chosen directory exists, and every way the file cannot be written."""

import os
import unittest

from harness import WINE, World, can_drop_privileges, locale_by, posix_only, private_locale, NOBODY


class CommandFile(World):
    def setUp(self):
        super().setUp()
        self.mkdirs("C", "OS2/APPS", "Program Files/my app")
        self.mkdirs("D", "work")
        self.write_tree("C", [("OS2", 11), ("APPS", 12), ("Program Files", 11, 0x46),
                              ("my app", 12, 0x46)])
        self.write_tree("D", [("work", 11), ("gone", 11)])

    def choose(self, *args, env=None, cwd=None):
        return self.run_zera2("-o" + self.command_file(), *args, env=env, cwd=cwd)

    def test_written_commands(self):
        cases = [
            (["apps"], b'@C:\r\n@cd "\\OS2\\APPS"'),
            (["/"], b'@C:\r\n@cd "\\"'),
            (["."], b'@C:\r\n@cd "."'),
            (["my app"], b'@C:\r\n@cd "\\Program Files\\my app"'),
            (["d:work"], b'@D:\r\n@cd "\\work"'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = self.choose(*args)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.err, b"")
                self.assertEqual(self.read_command_file(), expected)

    def test_parent_target(self):
        result = self.choose("..", cwd=self.path("C", "OS2/APPS"))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd ".."')

    def test_directory_that_is_gone(self):
        with open(self.command_file(), "wb") as f:
            f.write(b"old content")
        result = self.choose("d:gone")
        self.assertEqual(
            result.err,
            b'Can\'t change current directory to "D:/gone"\n'
            b'"D:/DirTree.kiv" may be old.  Try kiv with "-sd" parameter\n',
        )
        self.assertEqual(result.status, 1)
        self.assertEqual(self.read_command_file(), b"")

    def test_output_that_cannot_be_opened(self):
        missing = os.path.join(self.base, "no", "such", "folder", "out.cmd")
        cases = [
            (missing, missing.encode() + b": No such file or directory\n"),
            # Windows refuses to open a folder as a file with "access denied".
            (self.base, self.base.encode() + (b": Permission denied\n" if WINE else b": Is a directory\n")),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                result = self.run_zera2("-o" + name, "apps")
                self.assertEqual(result.err, message)
                self.assertEqual(result.status, 1)

    @posix_only
    def test_full_disk_is_a_failed_write(self):
        result = self.run_zera2("-o/dev/full", "apps")
        self.assertEqual(result.err, b"/dev/full: No space left on device\n")
        self.assertEqual(result.status, 1)

    @posix_only
    def test_system_texts_in_the_language_of_the_locale(self):
        # The system's text for an error is in the language the locale's
        # messages name, written in its characters' encoding; a category
        # named after a locale that is not there leaves the C locale.
        if not os.path.exists("/usr/share/locale/de/LC_MESSAGES/libc.mo"):
            self.skipTest("needs the C library's German texts (/usr/share/locale/de)")
        utf8, latin1 = private_locale("de_DE", "UTF-8"), private_locale("de_DE", "ISO-8859-1")
        if utf8 is None or latin1 is None:
            self.skipTest("needs localedef and the locale source for de_DE")
        german = "/dev/full: Auf dem Ger\u00e4t ist kein Speicherplatz mehr verf\u00fcgbar\n"
        english = b"/dev/full: No space left on device\n"
        cases = [
            ("LC_ALL, UTF-8", utf8, german.encode("utf-8")),
            ("LC_ALL, ISO-8859-1", latin1, german.encode("latin-1")),
            ("LANG", locale_by(utf8, "LANG"), german.encode("utf-8")),
            ("LC_MESSAGES beside another LC_CTYPE", locale_by(utf8, "LC_MESSAGES", LC_CTYPE="C.UTF-8"),
             german.encode("utf-8")),
            ("LC_MESSAGES of C", locale_by(utf8, "LANG", LC_MESSAGES="C"), english),
            ("LC_TIME missing", locale_by(utf8, "LANG", LC_TIME="xx_XX.UTF-8"), english),
            ("LANGUAGE under C.UTF-8", {"LC_ALL": "C.UTF-8", "LANGUAGE": "de"}, german.encode("utf-8")),
            ("LANGUAGE under C", {"LANGUAGE": "de"}, english),
        ]
        for label, env, message in cases:
            with self.subTest(label):
                result = self.run_zera2("-o/dev/full", "apps", env=env)
                self.assertEqual((result.status, result.err), (1, message))

    def test_output_held_by_another_process(self):
        with open(self.command_file(), "wb") as f:
            f.write(b"theirs")
        self.hold_lock(self.command_file(), "-s")
        result = self.choose("apps")
        self.assertEqual(result.err, self.command_file().encode() + b": Permission denied\n")
        self.assertEqual(result.status, 1)
        self.assertEqual(self.read_command_file(), b"theirs")

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_output_in_a_folder_without_the_right_to_write(self):
        folder = os.path.join(self.base, "locked")
        os.makedirs(folder)
        os.chmod(folder, 0o555)
        os.chmod(self.drives["C"], 0o755)
        name = os.path.join(folder, "out.cmd")
        result = self.run_zera2("-o" + name, "apps", prefix=NOBODY)
        self.assertEqual(result.err, name.encode() + b": Permission denied\n")
        self.assertEqual(result.status, 1)
        self.assertFalse(os.path.exists(name))
