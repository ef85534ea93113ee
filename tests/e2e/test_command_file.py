"""The change-directory command file: its exact bytes, the check that the
chosen directory exists, and every way the file cannot be written."""

import os
import unittest

from harness import WINE, World, can_drop_privileges, posix_only, NOBODY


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
