"""Searching: tree files written byte by byte so that the ranked list is
known exactly, damaged tree files, the round trip from a build, the live
scan of -n, and the wait for a builder."""

import os
import random
import time
import unittest

from harness import WINE, World, Terminal, can_drop_privileges, posix_only, private_locale, release, NOBODY

# The reader chosen for the processor, the one built for every processor,
# and the record-by-record reference.
READERS = [{}, {"ZERA2_READER": "baseline"}, {"ZERA2_READER": "plain"}]

# Names whose second byte stands next to a boundary of a to z or A to Z, or
# is 0x7F, 0x80 or a letter of Latin-1, and the fragments that find each:
# only a to z fold, so every other byte finds itself alone.
FOLDING_NAMES = [b"k_", b"k\x7f", b"k`", b"k\x80", b"k@", b"k{", b"k[", b"kz", b"kZ", b"k\xe0", b"k\xc0",
                 b"k\xff", b"k\xdf", b"k~", b"k^"]
FOLDING_CASES = [(bytes([b]), [b"k" + bytes([b])]) for b in b"_\x7f`\x80@{[\xe0\xc0\xff\xdf~^"]
FOLDING_CASES += [(b"z", [b"kz", b"kZ"]), (b"Z", [b"kz", b"kZ"]), (b"K\x80", [b"k\x80"]), (b"k\x7f", [b"k\x7f"])]
UTF8 = {"LC_ALL": "C.UTF-8"}

OS2_TREE = [("OS2", 11), ("APPS", 12), ("OS2TOOLS", 13), ("DLL", 12)]


class TreeFileSearch(World):
    def test_marks_of_the_mirror(self):
        self.write_tree("C", OS2_TREE)
        self.assertEqual(self.listing("os2"), ["C:/OS2", "C:/OS2/APPS/OS2TOOLS"])
        self.assertEqual(self.listing("s2/"), ["C:/OS2/APPS"])
        self.assertEqual(self.listing("dll"), ["C:/OS2/DLL"])
        self.assertEqual(self.listing("/os2/"), ["C:/OS2/APPS"])

    def test_match_offsets_in_the_menu(self):
        self.write_tree("C", OS2_TREE)
        self.write_tree("D", [("ZS2", 11), ("Q", 12)])
        result = self.run_zera2("-o" + self.command_file(), "s2/", stdin=b"1",
                                env={"DOZA": "d"})
        self.assertEqual(
            result.out,
            b"\n\x1b[0;41m"
            b"0: C:/O\x1b[33;1mS2/\x1b[0;41mAPPS\x1b[m \n"
            b"1: D:/Z\x1b[33;1mS2/\x1b[mQ\x1b[m \n"
            b"Select => 1\n",
        )
        result = self.run_zera2("-o" + self.command_file(), "os2", stdin=b"0")
        self.assertIn(b"0: C:/\x1b[33;1mOS2\x1b[0;41m\x1b[m \n", result.out)
        self.assertIn(b"1: C:/OS2/APPS/\x1b[33;1mOS2\x1b[mTOOLS\x1b[m \n", result.out)

    def test_closeness_to_the_current_directory(self):
        self.mkdirs("C", "OS2/APPS")
        self.write_tree("C", [("OS2", 11), ("APPS", 12), ("MYAPPS", 12), ("APPS", 11),
                              ("X", 11), ("APPS", 12)])
        self.write_tree("D", [("OS2", 11), ("APPS", 12)])
        cwd = self.path("C", "OS2/APPS")
        # Scores 8, 9, 10, 11 and, on the other drive, 13.
        self.assertEqual(self.listing("apps", env={"DOZA": "d"}, cwd=cwd),
                         ["C:/OS2/APPS", "C:/OS2/MYAPPS", "C:/APPS", "C:/X/APPS", "D:/OS2/APPS"])
        # From the root nothing is credited: depth less one where the hit
        # begins a name, in the order read.
        self.assertEqual(self.listing("apps", env={"DOZA": "d"}),
                         ["C:/APPS", "C:/OS2/APPS", "C:/X/APPS", "C:/OS2/MYAPPS", "D:/OS2/APPS"])

    def test_closeness_when_the_first_record_is_a_level_down(self):
        # A first record of depth 12 hangs below an empty name in the root;
        # the "/" before WORK is still the path's third character.
        self.mkdirs("C", "WORK/X")
        self.write_tree("C", [("WORK", 12), ("APPS", 13), ("APPS", 11)])
        # 13 - 1 - 3 = 9 before 11 - 1 = 10.
        self.assertEqual(self.listing("apps", cwd=self.path("C", "WORK/X")), ["C:/WORK/APPS", "C:/APPS"])
        self.assertEqual(self.listing("apps"), ["C:/APPS", "C:/WORK/APPS"])

    def test_deep_match_near_the_current_directory_ranks_before_a_special_target(self):
        deep = ["A", "B", "C", "D", "E", "F", "G.x", "H.x"]
        self.mkdirs("C", "/".join(deep[:7]))
        self.write_tree("C", [(name, 11 + i) for i, name in enumerate(deep)])
        cwd = self.path("C", "/".join(deep[:7]))
        # C:/A/.../G.x: depth 17, six "/" credited: -1, before "." (0); the
        # next "." in H.x scores 18 - 18 = 0 and comes after the special one.
        self.assertEqual(self.listing(".", cwd=cwd)[:3],
                         ["C:/A/B/C/D/E/F/G.x", "C:. (C:/A/B/C/D/E/F/G.x)", "C:/A/B/C/D/E/F/G.x/H.x"])

    def test_a_name_holding_the_fragment_twice_serves_the_directories_below(self):
        # Sixteen matches of score 10 fill the list first. XABAB's own match
        # scores 11 and stays out, but its second "ab" is the match of
        # XABAB/Q, which the current directory credits one "/": 12 - 3 = 9.
        # XABAB/Q/QAB matches in its own name: 13 - 3 = 10 comes after the
        # sixteen of 10 already in.
        self.mkdirs("C", "XABAB/Q")
        records = [("AB%X" % i, 11) for i in range(16)]
        records += [("XABAB", 11), ("Q", 12), ("QAB", 13), ("ZZ", 11), ("ZAB", 12)]
        self.write_tree("C", records)
        listed = self.listing("ab", cwd=self.path("C", "XABAB/Q"))
        self.assertEqual(listed, ["C:/XABAB/Q"] + ["C:/AB%X" % i for i in range(15)])
        # From the root nothing is credited, and neither of them gets in.
        self.assertEqual(self.listing("ab"), ["C:/AB%X" % i for i in range(16)])

    def test_special_targets(self):
        self.mkdirs("C", "OS2/APPS")
        self.write_tree("C", [("OS2", 11), ("APPS", 12), (".hidden", 11, 0x2E)])
        self.write_tree("D", [("..x", 11)])
        cwd = self.path("C", "OS2/APPS")
        cases = [
            (["/"], {}, self.drives["C"], ["C:/"]),
            (["/"], {"DOZA": "dq"}, self.drives["C"], ["C:/", "D:/", "Q:/"]),
            (["."], {}, cwd, ["C:. (C:/OS2/APPS)", "C:/.hidden"]),
            ([".."], {}, cwd, ["C:.. (C:/OS2)"]),
            ([".."], {}, self.drives["C"], []),
            ([".."], {"DOZA": "d"}, self.drives["C"], ["D:/..x"]),
            (["\\"], {}, self.drives["C"], ["C:/"]),
        ]
        for args, env, where, expected in cases:
            with self.subTest(args=args, env=env, cwd=where):
                self.assertEqual(self.listing(*args, env=env, cwd=where), expected)

    def test_special_root_needs_no_tree_file(self):
        self.assertFalse(os.path.exists(self.path("C", "DirTree.kiv")))
        result = self.run_zera2("-o" + self.command_file(), "/")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\"')

    def test_parent_of_a_drive_that_cannot_be_read_is_skipped_silently(self):
        self.assertEqual(self.listing("q:.."), [])

    def test_empty_fragment_and_the_cap_of_sixteen(self):
        records = []
        for i in range(10):
            records += [("top%d" % i, 11), ("mid", 12), ("low", 13)]
        self.write_tree("C", records)
        listed = self.listing("c:")
        self.assertEqual(listed, ["C:/top%d" % i for i in range(10)] +
                         ["C:/top%d/mid" % i for i in range(6)])
        self.assertEqual(len(self.listing("/")), 1)
        self.assertEqual(len(self.listing("o")), 16)

    def test_the_nearer_rule_credits_the_current_directorys_own_level(self):
        # From C:/projects/engine every src scores 9 by default and keeps
        # the file's order; under KIV_RANK=nearer the engine's own src
        # gains 3 and comes first. A name that only begins alike, the
        # current directory itself and a start at the root gain nothing.
        self.mkdirs("C", "projects/engine")
        self.write_tree("C", [("projects", 11), ("webshop", 12), ("src", 13), ("engine", 12), ("src", 13),
                              ("enginex", 12), ("src", 13)])
        engine = self.path("C", "projects/engine")
        in_order = ["C:/projects/webshop/src", "C:/projects/engine/src", "C:/projects/enginex/src"]
        nearer = ["C:/projects/engine/src", "C:/projects/webshop/src", "C:/projects/enginex/src"]
        cases = [
            (engine, None, "src", in_order),
            (engine, "nearer", "src", nearer),
            (engine, "Nearer", "src", in_order),
            (engine, "", "src", in_order),
            (self.drives["C"], "nearer", "src", in_order),
            (engine, "nearer", "engine", ["C:/projects/engine", "C:/projects/enginex"]),
        ]
        for cwd, rule, fragment, expected in cases:
            for reader in READERS:
                with self.subTest(cwd=cwd, rule=rule, fragment=fragment, reader=reader):
                    self.assertEqual(self.listing(fragment, cwd=cwd, env=dict(reader, KIV_RANK=rule)), expected)

    @posix_only
    def test_the_c_locale_reads_names_as_utf8(self):
        # No locale set (as su -, cron and ssh give), C, POSIX and a locale
        # that is not installed are read as UTF-8 is; only a single-byte
        # locale set on purpose leaves out the paths from 0x80 up.
        self.write_tree("C", [(b"caf\xc3\xa9", 11), (b"cafe", 11)])
        self.mkdirs("C", "Music/Bj\xf6rk/Homogenic")
        both = b"2\nC:/caf\xc3\xa9\nC:/cafe\n"
        latin1 = private_locale("en_US", "ISO-8859-1")
        cases = [
            ("no locale", {"LC_ALL": None, "LC_CTYPE": None, "LANG": None}, both),
            ("C", {"LC_ALL": "C"}, both),
            ("POSIX", {"LC_ALL": "POSIX"}, both),
            ("an empty LANG", {"LC_ALL": None, "LANG": ""}, both),
            ("not installed", {"LC_ALL": "xx_XX.UTF-8"}, both),
            ("C.UTF-8", {"LC_ALL": "C.UTF-8"}, both),
            ("ISO-8859-1", latin1, b"1\nC:/cafe\n"),
        ]
        for label, env, out in cases:
            with self.subTest(label):
                if env is None:
                    self.skipTest("needs localedef and the locale source for en_US")
                result = self.run_zera2("-t", "caf", env=env)
                self.assertEqual((result.status, result.out), (0, out))
                homogenic = self.run_zera2("-n", "-t", "homo", env=env, cwd=self.drives["C"])
                found = out != b"1\nC:/cafe\n"
                self.assertEqual(homogenic.out, b"1\nC:/Music/Bj\xc3\xb6rk/Homogenic\n" if found else b"0\n")

    @posix_only
    def test_case_folds_only_a_to_z(self):
        self.write_tree("C", [(name, 11) for name in FOLDING_NAMES])
        for fragment, names in FOLDING_CASES:
            for reader in READERS:
                with self.subTest(fragment=fragment, reader=reader):
                    result = self.run_zera2("-t", fragment, env=dict(reader, **UTF8))
                    self.assertEqual(result.out, b"%d\n" % len(names) + b"".join(b"C:/" + n + b"\n" for n in names))

    @posix_only
    def test_single_byte_locale_drops_paths_from_0x80_up(self):
        # 0x7F is below the line; 0x80 is the first byte above it.
        latin1 = private_locale("en_US", "ISO-8859-1")
        if latin1 is None:
            self.skipTest("needs localedef and the locale source for en_US")
        self.write_tree("C", [(name, 11) for name in FOLDING_NAMES])
        kept = [n for n in FOLDING_NAMES if n not in (b"k\x80", b"k\xe0", b"k\xc0", b"k\xff", b"k\xdf")]
        for reader in READERS:
            with self.subTest(reader=reader):
                result = self.run_zera2("-t", "k", env=dict(reader, **latin1))
                self.assertEqual(result.out, b"%d\n" % len(kept) + b"".join(b"C:/" + n + b"\n" for n in kept))
                result = self.run_zera2("-t", "\x80", env=dict(reader, **latin1))
                self.assertEqual(result.out, b"0\n")

    def test_records_with_marks_and_nul_bytes(self):
        self.write_tree("C", [("Program Files", 11, 0x46), ("bin", 12, 0x46), ("os2", 11, 0)])
        self.assertEqual(self.listing("bin"), ["C:/Program Files/bin"])
        self.assertEqual(self.listing("files/"), ["C:/Program Files/bin"])

    def test_missing_and_empty_tree_files(self):
        with open(self.path("D", "DirTree.kiv"), "wb"):
            pass
        cases = [
            ("c:x", b"C:/DirTree.kiv: No such file or directory\n"),
            # The C runtime of Windows has no text of its own for this error.
            ("d:x", b"D:/DirTree.kiv: %s\n" % (b"Unknown error" if WINE else b"No data available")),
        ]
        for fragment, err in cases:
            with self.subTest(fragment=fragment):
                result = self.run_zera2("-t", fragment)
                self.assertEqual((result.status, result.out, result.err), (1, b"", err))

    @unittest.skipUnless(can_drop_privileges(), "needs root and setpriv")
    def test_unreadable_tree_file_fails_at_once(self):
        # Not readable is no build at work: no waiting line, the report.
        self.write_tree("C", [("x", 11)])
        os.chmod(self.path("C", "DirTree.kiv"), 0o000)
        started = time.time()
        result = self.run_zera2("-t", "x", prefix=NOBODY)
        self.assertLess(time.time() - started, 5)
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertEqual(result.err, b"C:/DirTree.kiv: Permission denied\n")

    def test_a_failed_drive_ends_the_search(self):
        self.write_tree("C", [("x", 11)])
        result = self.run_zera2("-o" + self.command_file(), "x", env={"DOZA": "qd"})
        self.assertEqual(result.err, b"Q:/DirTree.kiv: No such file or directory\n")
        self.assertEqual(result.status, 1)
        self.assertFalse(os.path.exists(self.command_file()))


@posix_only
class OtherUsersTreeFiles(World):
    """A tree file that root built shows another user only the matches that
    user could have found by listing directories himself."""

    def setUp(self):
        super().setUp()
        if not can_drop_privileges():
            self.skipTest("needs root and setpriv")
        self.mkdirs("C", "srv/secret/payroll-2026", "srv/secret/open/payroll-x", "srv/shut/inside/payroll-deep",
                    "srv/shut/payroll-y", "pub/payroll-shared", "home/ann/payroll")
        self.assertEqual(self.run_zera2("-s").status, 1)
        os.chmod(self.path("C", "srv/secret"), 0o700)  # neither listed nor entered
        os.chmod(self.path("C", "srv/shut"), 0o711)  # entered, not listed

    def listed(self, prefix=()):
        result = self.run_zera2("-t", "payroll", prefix=prefix)
        self.assertEqual((result.status, result.err), (0, b""))
        return sorted(result.out.split(b"\n")[1:-1])

    def test_matches_the_user_could_not_list_are_left_out(self):
        everything = self.listed()
        self.assertEqual(len(everything), 6)
        expected = sorted(self.path("C", p).replace(self.drives["C"], "C:").encode()
                          for p in ("srv/shut/inside/payroll-deep", "pub/payroll-shared", "home/ann/payroll"))
        self.assertEqual(self.listed(NOBODY), expected)

    def test_the_users_own_tree_file_and_root_see_every_match(self):
        everything = self.listed()
        os.chown(self.path("C", "DirTree.kiv"), 65534, 65534)
        self.assertEqual(self.listed(NOBODY), everything)


    # Folders and what nobody may list, in record orders no file system
    # lists: a parent, a closed one whose name is the first's beginning,
    # the first again; siblings closed, open, closed; a closed folder
    # entered through (0711) with an open child, below it a closed one and
    # then the open child's own match again; a closed child of an open
    # folder, then the open folder's match; a folder others may read but
    # not search. Drive D holds a closed pub and an open pu.
    MODES = {"C": {"pub": 0o755, "pu": 0o700, "cl1": 0o700, "op1": 0o755, "cl2": 0o711, "shut": 0o711,
                   "shut/inside": 0o755, "shut/inside/closed": 0o700, "pub/closed": 0o700, "rd": 0o744},
             "D": {"pub": 0o700, "pu": 0o755}}
    LISTABLE = {"C:/pub", "C:/op1", "C:/shut/inside", "D:/pu"}
    RECORDS = {"C": [("pub", 11), ("payroll-1", 12), ("pu", 11), ("payroll-2", 12), ("pub", 11), ("payroll-3", 12),
                     ("cl1", 11), ("payroll-x", 12), ("op1", 11), ("payroll-x", 12), ("cl2", 11), ("payroll-x", 12),
                     ("shut", 11), ("payroll-y", 12), ("inside", 12), ("payroll-deep", 13), ("closed", 13),
                     ("payroll-z", 14), ("payroll-w", 13),
                     ("pub", 11), ("closed", 12), ("payroll-q", 13), ("payroll-4", 12), ("rd", 11), ("payroll-r", 12)],
               "D": [("pub", 11), ("payroll-e", 12), ("pu", 11), ("payroll-d", 12)]}

    def may_list_as_nobody(self, drive_paths):
        """Which of the drive paths nobody may list, asked of the system by
        a process of that user."""
        hosts = [self.path(p[0], p[3:]) for p in drive_paths]
        script = "import os, sys; print(''.join('1' if os.access(p, os.R_OK | os.X_OK) else '0' for p in sys.argv[1:]))"
        answer = self.run_command(NOBODY + ["python3", "-c", script] + hosts)
        self.assertEqual(answer.status, 0, answer)
        return {p for p, bit in zip(drive_paths, answer.out.decode().strip()) if bit == "1"}

    def test_matches_in_orders_no_file_system_lists(self):
        for letter, modes in self.MODES.items():
            for folder, mode in sorted(modes.items()):
                self.mkdirs(letter, folder)
                os.chmod(self.path(letter, folder), mode)
            self.write_tree(letter, self.RECORDS[letter])
            os.chmod(self.path(letter, "DirTree.kiv"), 0o644)
        parents = sorted({"C:/" + f for f in self.MODES["C"]} | {"D:/" + f for f in self.MODES["D"]})
        self.assertEqual(self.may_list_as_nobody(parents), self.LISTABLE)
        for fragment in ("cd:payroll", "c:payroll", "d:payroll", "cd:payroll-x"):
            with self.subTest(fragment=fragment):
                result = self.run_zera2("-t", fragment)
                everything = result.out.split(b"\n")[1:-1]
                self.assertEqual(len(everything), int(result.out.split(b"\n")[0]))
                expected = [p for p in everything if p.rsplit(b"/", 1)[0].decode() in self.LISTABLE]
                result = self.run_zera2("-t", fragment, prefix=NOBODY)
                self.assertEqual((result.status, result.err), (0, b""))
                self.assertEqual(result.out, b"%d\n" % len(expected) + b"".join(p + b"\n" for p in expected))
        self.assertEqual(self.listed(NOBODY), sorted(
            [b"C:/pub/payroll-1", b"C:/pub/payroll-3", b"C:/op1/payroll-x", b"C:/shut/inside/payroll-deep",
             b"C:/shut/inside/payroll-w", b"C:/pub/payroll-4"]))


def paths_named_by(data):
    """The paths of the sound records of a tree file of drive C whose
    records are whole lines: a record is damaged where its name holds a
    "/" or a NUL, or its depth byte is below 11; it and every record below
    it name nothing. A record claiming to be deeper than one below the
    record before is that record's child. The read starts as if after a
    record in the root with an empty name."""
    names, skip, paths = [b""], None, set()
    for line in data.split(b"\n")[1:-1]:
        if not line:
            continue
        level = line[1] - 10
        if skip is not None:
            if level > skip:
                continue
            skip = None
        level = min(level, len(names) + 1)
        name = line[2:]
        if level < 1 or b"/" in name or b"\x00" in name:
            skip = level
            continue
        names = names[:level - 1] + [name]
        paths.add(b"C:" + b"".join(b"/" + n for n in names if n))
    return paths


class DamagedTreeFiles(World):
    def test_damaged_records_are_skipped_with_their_subtrees(self):
        long_name = b"L" * 200
        cases = [
            ("last line without its line feed",
             [("a", 11), b"\x00\x0bb"], ["C:/a"]),
            ("line longer than the buffer",
             [("a", 11), b"\x00\x0b" + b"n" * 300 + b"\n", ("under", 12), ("b", 11)],
             ["C:/a", "C:/b"]),
            ("line far longer than the read buffer",
             [("a", 11), b"\x00\x0c" + b"n" * 200000 + b"\n", ("under", 13), ("b", 12)],
             ["C:/a", "C:/a/b"]),
            ("depth byte below 11",
             [("a", 11), ("bad", 5), ("b", 11), ("c", 12)], ["C:/a"]),
            ("path beyond the buffer",
             [(long_name, 11), ("n" * 60, 12), ("under", 13), ("m" * 10, 12), ("b", 11)],
             ["C:/" + "L" * 200, "C:/b", "C:/" + "L" * 200 + "/" + "m" * 10]),
            ("two levels deeper is one level deeper",
             [("a", 11), ("b", 13), ("c", 13), ("d", 12)], ["C:/a", "C:/a/b", "C:/a/d", "C:/a/b/c"]),
            ("empty names and NUL bytes",
             [("a", 11), b"\x00\x0b\n", b"\x00\x0bx\x00y\n", b"\x00\x0cz\n", b"\n", ("b", 11)],
             ["C:/a", "C:/b"]),
            ("first record deeper than the root",
             [("a", 12), ("b", 11)], ["C:/b", "C:/a"]),
        ]
        for label, records, expected in cases:
            with self.subTest(label):
                self.write_tree("C", records)
                self.assertEqual(self.listing("c:"), expected)

    def test_a_damaged_record_deeper_by_several_levels(self):
        # A damaged record stands one level below the record before it,
        # however much deeper its depth byte says: the skip it starts ends
        # at the first record at most that deep, so nothing below it is
        # put under its parent. Random files, with each reader; every path
        # offered is one that the file names, read here on its own.
        generator = random.Random(20270104)
        names = [b"a", b"b", b"ab", b"ba", b"x"]
        fragments = ["c:", "a", "b", "ab", "/b", "a/"]
        for round_number in range(40):
            records, depth = [], 10
            for _ in range(generator.randrange(4, 14)):
                depth = generator.choice([11, depth - 1, depth, depth + 1, depth + generator.randrange(2, 9)])
                depth = max(11, depth)
                name, byte = generator.choice(names), depth
                damage = generator.random()
                if damage < 0.2:
                    name += b"/" + generator.choice(names)
                elif damage < 0.25:
                    name += b"\x00"
                elif damage < 0.27:
                    byte = 5
                records.append(b"\x00" + bytes([byte]) + name + b"\n")
            self.write_tree("C", records)
            named = paths_named_by(b"EXT4\n" + b"".join(records))
            for reader in READERS:
                for fragment in fragments:
                    with self.subTest(round=round_number, reader=reader, fragment=fragment):
                        result = self.run_zera2("-t", fragment, env=reader)
                        offered = result.out.split(b"\n")[1:-1]
                        self.assertEqual(result.status, 0, result)
                        self.assertLessEqual(set(offered), named, records)
                        if fragment == "c:" and len(named) <= 16:
                            self.assertEqual(set(offered), named, records)

    def test_paths_at_the_limit_of_the_buffer(self):
        # "C:/" and 200 bytes is 203 characters; the second names make
        # parents of 256, 257, 258 and 259 characters. A path of 259 is
        # read; one of 260 is skipped with its subtree, and the sibling
        # after it is read again. A record line holds at most 259 bytes
        # with its line feed: a name of 256 bytes in the root is the longest.
        top = b"a" * 200
        records = [
            (top, 11),
            (b"p" * 52, 12), ("x", 13), ("xy", 13), ("xyz", 13), ("g", 14), ("w", 13),  # 256: 258 259 260
            (b"q" * 53, 12), ("x", 13), ("g", 14), ("xy", 13), ("v", 13),  # 257: 259 261 260 259
            (b"r" * 54, 12), ("x", 13),  # 258: 260
            (b"s" * 55, 12),  # 259
            (b"t" * 56, 12), ("u", 13),  # 260
            (b"N" * 256, 11), (b"M" * 257, 11), ("g", 12),  # lines of 259 and 260 bytes
            ("b", 11),
        ]
        p256, p257, p258 = (b"C:/" + top + b"/" + c * n for c, n in ((b"p", 52), (b"q", 53), (b"r", 54)))
        p259 = b"C:/" + top + b"/" + b"s" * 55
        self.assertEqual([len(p) for p in (p256, p257, p258, p259)], [256, 257, 258, 259])
        cases = [
            ("c:", [b"C:/" + top, b"C:/" + b"N" * 256, b"C:/b", p256, p257, p258, p259,
                    p256 + b"/x", p256 + b"/xy", p256 + b"/w", p257 + b"/x", p257 + b"/v"]),
            ("x", [p256 + b"/x", p256 + b"/xy", p257 + b"/x"]),
            ("/x", [p256 + b"/x", p256 + b"/xy", p257 + b"/x"]),
            ("w", [p256 + b"/w"]),
            ("v", [p257 + b"/v"]),
            ("/v", [p257 + b"/v"]),
            ("g", []),
            ("u", []),
            ("n", [b"C:/" + b"N" * 256]),
            ("m", []),
            ("s/", []),
        ]
        self.write_tree("C", records)
        for fragment, expected in cases:
            for reader in READERS:
                with self.subTest(fragment=fragment, reader=reader):
                    result = self.run_zera2("-t", fragment, env=reader)
                    self.assertEqual(result.out, b"%d\n" % len(expected) + b"".join(p + b"\n" for p in expected))

    def test_header_only(self):
        for data in (b"EXT4", b"EXT4\n", b"\n", b"x" * 100000):
            with self.subTest(data=data[:10]):
                with open(self.path("C", "DirTree.kiv"), "wb") as f:
                    f.write(data)
                self.assertEqual(self.listing("c:"), [])

    def test_random_bytes_never_fail_the_search(self):
        generator = random.Random(20261222)
        for round_number in range(40):
            size = generator.randrange(1, 3000)
            alphabet = b"\x00\x0a\x0b\x0c\x0d/aB*." + bytes(range(0x0b, 0x10))
            data = bytes(generator.choice(alphabet) for _ in range(size))
            with open(self.path("C", "DirTree.kiv"), "wb") as f:
                f.write(data)
            for fragment in ("", "a", "/", "*", ".", "..", "B/A"):
                result = self.run_zera2("-t", fragment)
                self.assertEqual(result.status, 0, (round_number, fragment, result))
                lines = result.out.split(b"\n")
                self.assertEqual(int(lines[0]), len(lines) - 2)


class RoundTrip(World):
    def test_build_then_search(self):
        self.mkdirs("C", "Users/ann/src/zera2", "Users/bob/Src", "opt/src-tools", ".config/src")
        self.run_zera2("-s")
        self.assertEqual(sorted(self.listing("src")),
                         ["C:/.config/src", "C:/Users/ann/src", "C:/Users/bob/Src", "C:/opt/src-tools"])
        result = self.run_zera2("-o" + self.command_file(), "zera2")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\Users\\ann\\src\\zera2"')


class LiveScan(World):
    def test_scores_and_no_descent_below_a_match(self):
        self.mkdirs("C", "apps/apps", "x/apps/deeper/apps", "y/z/apps")
        self.assertEqual(self.listing("-n", "apps"), ["C:/apps", "C:/x/apps", "C:/y/z/apps"])

    def test_progress_and_offsets_in_list_mode(self):
        # Into a pipe the count and the paths alone; on a terminal the
        # progress lines, the last one erased before the count.
        self.mkdirs("C", "one/two")
        result = self.run_zera2("-n", "-t", "two")
        self.assertEqual((result.status, result.out), (0, b"1\nC:/one/two\n"))
        if not WINE:
            status, output, _ = Terminal(self, "-n", "-t", "two").finish()
            self.assertEqual((status, output), (0, b"C:/ \x1b[K\rC:/one \x1b[K\r\x1b[K1\nC:/one/two\n"))

    def test_walk_from_a_subdirectory(self):
        self.mkdirs("C", "base/a/b", "base/c")
        cwd = self.path("C", "base")
        result = self.run_zera2("-n", "-o" + self.command_file(), "b", cwd=cwd, stdin=b"0")
        # From a subdirectory its children score 12; "C:/base" holds the hit
        # "B" itself, so every directory directly inside it matches there.
        # A Windows listing comes in the order of the names, the host's in
        # the order its file system keeps.
        first, second = sorted(os.listdir(cwd)) if WINE else os.listdir(cwd)
        self.assertEqual(
            result.out,
            b"\n\x1b[0;41m"
            b"0: C:/\x1b[33;1mb\x1b[0;41mase/%s\x1b[m \n"
            b"1: C:/\x1b[33;1mb\x1b[mase/%s\x1b[m \n"
            b"Select => 0\n" % (first.encode(), second.encode()),
        )

    def test_ranks_against_depth(self):
        self.mkdirs("C", "deep/er/target", "target")
        self.assertEqual(self.listing("-n", "target"), ["C:/target", "C:/deep/er/target"])

    def test_case_and_accents(self):
        self.mkdirs("C", "lower/apps", "Caf\xe9")
        self.assertEqual(self.listing("-n", "APPS"), ["C:/lower/apps"])
        self.assertEqual(self.listing("-n", "CAF\xc9", env={"LC_ALL": "C.UTF-8"}), [])

    def test_directories_the_buffer_cannot_hold_are_left_out(self):
        self.mkdirs("C", "bad\nname/apps", "a" * 200 + "/" + "b" * 60 + "/apps", "ok/apps")
        self.assertEqual(self.listing("-n", "apps"), ["C:/ok/apps"])

    @posix_only
    def test_parents_of_256_to_259_characters(self):
        # The same limit as a build's: below a parent of 256 characters
        # "x" and "xy" are found, below 257 "x" alone, below 258 and 259
        # nothing; also when the walk starts at such a parent.
        parents = self.make_parents_of_256_to_259()
        found_below = {256: ["x", "xy"], 257: ["x"], 258: [], 259: []}
        cases = [(self.drives["C"], [parents[n] + "/" + c for n in parents for c in found_below[n]])]
        cases += [(self.path("C", parents[n]), [parents[n] + "/" + c for c in found_below[n]]) for n in parents]
        for threads in ("1", None):
            for cwd, expected in cases:
                with self.subTest(threads=threads, cwd_length=len(cwd) - len(self.drives["C"]) + 2):
                    listed = self.listing("-n", "x", cwd=cwd, env={"ZERA2_THREADS": threads})
                    self.assertEqual(sorted(listed), sorted("C:/" + p for p in expected))
                    self.assertEqual(self.listing("-n", "g", cwd=cwd, env={"ZERA2_THREADS": threads}), [])

    @posix_only
    def test_case_folds_only_a_to_z(self):
        for name in FOLDING_NAMES:
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        for fragment, names in FOLDING_CASES:
            with self.subTest(fragment=fragment):
                result = self.run_zera2("-n", "-t", fragment, env=UTF8)
                listed = result.out.split(b"\r")[-1].split(b"\n")
                self.assertEqual((listed[0], sorted(listed[1:-1])),
                                 (b"%d" % len(names), sorted(b"C:/" + n for n in names)), result)

    def test_current_directory_of_an_unknown_drive(self):
        self.assertEqual(self.listing("-n", "q:x"), [])


WAITING = b'"C:/DirTree.kiv" is now creating by another process.  %d\r'


def wait_until_asleep(process):
    """Waits until `process` sleeps between two attempts to open a tree
    file."""
    deadline = time.time() + 20
    while True:
        with open("/proc/%d/wchan" % process.pid) as f:
            if "nanosleep" in f.read():
                return
        if time.time() > deadline:
            raise AssertionError("the search never waited")
        time.sleep(0.01)


class WaitForBuilder(World):
    @posix_only
    def test_search_waits_while_the_file_is_built(self):
        # On a terminal, a search for the menu shows the waiting line once
        # a second, counting from 0, for as long as the lock is held, and
        # erases it; released once the second attempt is seen. Into a pipe
        # it waits in silence: no line, no return, no erase.
        self.write_tree("C", [("apps", 11)])
        self.mkdirs("C", "apps")
        holder = self.hold_lock(self.path("C", "DirTree.kiv"), "-x")
        terminal = Terminal(self, "-o" + self.command_file(), "apps")
        terminal.read_until(WAITING % 1)
        release(holder)
        status, output, err = terminal.finish()
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(output.startswith(WAITING % 0 + WAITING % 1), output)
        self.assertEqual(output.split(b"\r")[-1], b"\x1b[K")

        holder = self.hold_lock(self.path("C", "DirTree.kiv"), "-x")
        process = self.start_zera2("-o" + self.command_file(), "apps")
        wait_until_asleep(process)
        release(holder)
        out, err = process.communicate(timeout=20)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\apps"')

    @posix_only
    def test_a_listing_waits_in_silence_into_a_pipe(self):
        # -t into a pipe writes the count and the paths alone, also after
        # a wait; on a terminal the waiting line, erased before the count.
        self.write_tree("C", [("apps", 11)])
        self.mkdirs("C", "apps")
        holder = self.hold_lock(self.path("C", "DirTree.kiv"), "-x")
        process = self.start_zera2("-t", "apps")
        wait_until_asleep(process)
        release(holder)
        out, err = process.communicate(timeout=20)
        self.assertEqual((process.returncode, out, err), (0, b"1\nC:/apps\n", b""))

        holder = self.hold_lock(self.path("C", "DirTree.kiv"), "-x")
        terminal = Terminal(self, "-t", "apps")
        terminal.read_until(WAITING % 1)
        release(holder)
        status, output, err = terminal.finish()
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(output.startswith(WAITING % 0 + WAITING % 1), output)
        self.assertEqual(output.split(b"\r")[-1], b"\x1b[K1\nC:/apps\n")

    def test_readers_share_the_file(self):
        self.write_tree("C", [("apps", 11)])
        self.hold_lock(self.path("C", "DirTree.kiv"), "-s")
        self.assertEqual(self.listing("apps"), ["C:/apps"])
