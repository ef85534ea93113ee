"""Differential tests that protect the fast paths of the reader and the walk:
on many seeded random tree files and fragments, the ranked list the program
shows equals the one of a plain reference written here straight from the
rules (the whole mirror searched at every record); and on random trees, the
tree file a build writes equals the one a plain recursive walk gives."""

import itertools
import os
import random

from harness import World

DEPTH_ROOT = 11
PATH_MAX = 259


def upper(data):
    return bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in data)


class Reference:
    """The ranked list of a tree-file search, from the rules alone."""

    def __init__(self, current_drive, reference, dbcs=True, nearer=False):
        # The tests' C locale reads names as UTF-8: every byte is kept.
        # Under KIV_RANK=nearer the current directory's own level counts:
        # its closing "/" is compared too (none is added at a root).
        self.current_drive = current_drive
        self.reference = reference + b"/" if nearer and reference != b"/" else reference
        self.dbcs = dbcs
        self.entries = []  # (key, path, offset)

    def score_path(self, path, base):
        score = base
        p, r = path[3:], self.reference[1:]
        for a, b in zip(upper(p), r):
            if a != b:
                break
            if a == 0x2F:
                score -= 3
        if path[0:1] != self.current_drive:
            score += 5
        return score

    def add(self, path, score, offset):
        key = 2 * score
        position = sum(1 for e in self.entries if e[0] <= key)
        if position > 15:
            return
        if not self.dbcs and any(b >= 0x80 for b in path):
            return
        self.entries.insert(position, (key, path, offset))
        del self.entries[16:]

    def search_tree(self, letter, data, fragment):
        body = data.partition(b"\n")[2] if b"\n" in data else b""
        if not data:
            raise ValueError("empty")
        lines = body.split(b"\n")
        complete = [True] * (len(lines) - 1) + [False]
        if lines[-1] == b"":
            lines, complete = lines[:-1], complete[:-1]
        work = bytearray(letter + b":")
        mirror = bytearray()
        depth, cut = DEPTH_ROOT, 2
        skip_below = -1
        for line, whole in zip(lines, complete):
            length = len(line) + (1 if whole else 0)
            if length < 2:
                continue
            depth_byte = line[1] if len(line) > 1 else 0x0A
            if skip_below >= 0:
                if depth_byte > skip_below:
                    continue
                skip_below = -1
            name = line[2:]
            if not whole or length > PATH_MAX or not name or depth_byte < DEPTH_ROOT or b"\0" in name or b"/" in name:
                skip_below = depth + 1 if depth_byte > depth else depth_byte
                continue
            if depth_byte > depth:
                depth += 1
                cut = len(work)
            else:
                while depth_byte < depth:
                    depth -= 1
                    del work[cut:]
                    slash = work.rfind(b"/", 2)
                    cut = slash if slash >= 0 else 2
            if cut + 1 + len(name) > PATH_MAX:
                del work[cut:]
                del mirror[cut - 2:]
                skip_below = depth
                continue
            work[cut:] = b"/" + name
            mirror[cut - 2:] = b"/" + upper(name)
            h = bytes(mirror).find(fragment)
            if h >= 0:
                base = depth - (1 if h > 0 and mirror[h - 1] == 0x2F else 0)
                self.add(bytes(work), self.score_path(bytes(work), base), h + 2)
                mirror[h] = 0x2A


# The reader chosen for the processor, and the one built for every
# processor (the same program where no other is built).
READERS = [{}, {"ZERA2_READER": "baseline"}, {"ZERA2_READER": "plain"}]


# Mark bytes: besides the usual NUL, the short-name marks and bytes a
# damaged file may hold where the mark stands.
MARKS = [0x2E, 0x7E, 0x2F, 0x0A, 0x41]


def random_tree_file(rng, alphabet, count, damage):
    data = b"EXT4\n"
    depth = 11
    for _ in range(count):
        depth = rng.randint(11, depth + 1)
        name = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
        mark = rng.choice(MARKS) if rng.random() < 0.1 else 0
        line = bytes([mark, depth]) + name + b"\n"
        if rng.random() < damage:
            kind = rng.randrange(7)
            if kind == 5:
                # Lines too short to name a directory: a lone line feed, a
                # mark alone, a mark and a depth.
                line = rng.choice([b"\n", b"\0\n", bytes([0, depth]) + b"\n"])
            elif kind == 6:
                # A name with a control byte, a tab among them.
                line = bytes([0, depth]) + name + bytes([rng.randrange(1, 10)]) + b"\n"
            elif kind == 0:
                line = bytes([0, rng.randrange(0, 11)]) + name + b"\n"
            elif kind == 1:
                line = bytes([0, depth]) + name * 40 + b"\n"
            elif kind == 2:
                line = bytes([0, depth + rng.randint(2, 5)]) + name + b"\n"
            elif kind == 3:
                line = bytes([0, depth]) + b"a\0b/" + name + b"\n"
            else:
                line = bytes([0, depth]) + b"x" * rng.randint(60, 120) + b"\n"
        data += line
    if rng.random() < 0.2:
        data = data[: rng.randrange(5, len(data))]
    return data


class DifferentialSearch(World):
    def expected_listing(self, data, fragment, cwd_reference, nearer=False):
        reference = Reference(b"C", cwd_reference, nearer=nearer)
        reference.search_tree(b"C", data, upper(fragment))
        return reference.entries

    def test_random_tree_files(self):
        rng = random.Random(5)
        self.mkdirs("C", "a/A*b", "AB/ab")
        places = [(self.drives["C"], b"/"), (self.path("C", "a"), b"/A"),
                  (self.path("C", "a", "A*b"), b"/A/A*B"), (self.path("C", "AB/ab"), b"/AB/AB")]
        # Bytes next to the letters in the code table ("@" and "`", "[" and
        # "{") and letters with the high bit set fold to nothing.
        alphabets = [b"aAb", b"ab*/.", b"abcAB/*", b"ab.", b"aab", b"a@`[{\xc1\xe1A"]
        fragments = [b"", b"a", b"A", b"ab", b"b/a", b"//", b"*", b"*a", b"a*", b"ba", b"aba", b"/a/",
                     b"abab", b"b.a", b"bb", b"aaaa", b"@", b"`a", b"[", b"{", b"\xc1", b"a\xe1"]
        answered = 0  # comparisons where the reference lists something
        # The rank rule of each search, drawn apart so that the files and
        # fragments stay those of the rounds without it.
        rules = random.Random(7)
        for round_number in range(60):
            alphabet = rng.choice(alphabets)
            data = random_tree_file(rng, alphabet, rng.randint(0, 300), rng.choice([0, 0, 0.02, 0.1]))
            with open(self.path("C", "DirTree.kiv"), "wb") as f:
                f.write(data)
            for fragment in rng.sample(fragments, 6):
                cwd, reference = rng.choice(places)
                nearer = rules.random() < 0.5
                expected = self.expected_listing(data, fragment, reference, nearer)
                for reader in READERS:
                    env = dict(reader, KIV_RANK="nearer" if nearer else None)
                    with self.subTest(round=round_number, fragment=fragment, cwd=cwd, reader=reader, nearer=nearer):
                        result = self.run_zera2("-t", b"c:" + fragment, cwd=cwd, env=env)
                        self.assertEqual(result.status, 0, result)
                        lines = result.out.split(b"\n")
                        self.assertEqual(lines[1:-1], [path for _, path, _ in expected], (data, fragment))
                with self.subTest(round=round_number, fragment=fragment, cwd=cwd):
                    if len(expected) >= 2:
                        self.assert_menu(fragment, expected, cwd, nearer)
                answered += bool(expected)
        # The random files and fragments are not all misses.
        self.assertGreater(answered, 120)

    def assert_menu(self, fragment, expected, cwd, nearer=False):
        """The offsets, through the menu's highlight."""
        result = self.run_zera2("-o" + self.command_file(), b"c:" + fragment, cwd=cwd, stdin=b"q",
                                env={"KIV_RANK": "nearer" if nearer else None})
        want = b"\n\x1b[0;41m"
        for i, (_, path, offset) in enumerate(expected):
            after = offset + len(fragment)
            want += b"%X: " % i + path[:offset] + b"\x1b[33;1m" + path[offset:after]
            want += (b"\x1b[0;41m" if i == 0 else b"\x1b[m") + path[after:] + b"\x1b[m \n"
        want += b"Select => none\n"
        self.assertEqual(result.out, want)

    def test_large_random_tree_with_many_hits(self):
        rng = random.Random(11)
        # Several blocks of the reader, records of every kind across their
        # edges.
        data = random_tree_file(rng, b"abcdeABCDE@", 60000, 0.001)
        with open(self.path("C", "DirTree.kiv"), "wb") as f:
            f.write(data)
        for fragment in (b"a", b"abc", b"e/a", b"", b"dd", b"b/c/d", b"eeeee", b"ab@", b"zq"):
            expected = self.expected_listing(data, fragment, b"/")
            for reader in READERS:
                with self.subTest(fragment=fragment, reader=reader):
                    result = self.run_zera2("-t", b"c:" + fragment, env=reader)
                    self.assertEqual(result.out.split(b"\n")[1:-1], [p for _, p, _ in expected])


    def test_damage_in_later_blocks(self):
        """A record that names no directory, in the first block of the
        reader or in a later one, hides the match below it."""
        filler = b"".join(bytes([0, 11]) + b"x%06d\n" % i for i in range(30000))
        for damaged in (b"x\0y", b"x/y", b"x\0"):
            for before in (b"", filler[: 9 * 1000], filler):
                data = b"EXT4\n" + before + bytes([0, 11]) + damaged + b"\n" + bytes([0, 12]) + b"needle\n"
                data += bytes([0, 11]) + b"y\n" + bytes([0, 12]) + b"needles\n" + before
                with open(self.path("C", "DirTree.kiv"), "wb") as f:
                    f.write(data)
                with self.subTest(damaged=damaged, before=len(before)):
                    expected = self.expected_listing(data, b"needle", b"/")
                    self.assertEqual([p for _, p, _ in expected], [b"C:/y/needles"])
                    result = self.run_zera2("-t", b"c:needle")
                    self.assertEqual(result.out.split(b"\n")[1:-1], [b"C:/y/needles"])

    def test_lines_more_than_one_level_deeper(self):
        """A line that claims to be two or more levels deeper than the line
        before is one level deeper, with the list full or not, after a
        shallow line or a deep one, and where the lines stand across the
        edge of a block of the reader."""
        def records(pairs):
            return b"".join(bytes([0, depth]) + name + b"\n" for depth, name in pairs)
        # Sixteen hits inside names at level 2 fill the list: then only a
        # hit at level 2 that begins its name, or one at level 1, enters.
        full = [(11, b"p")] + [(12, b"xneedle%d" % i) for i in range(16)]
        patterns = {
            "after a shallow line": [(11, b"s"), (13, b"needle")],
            "after a deep line": [(11, b"s"), (12, b"t"), (15, b"needle"), (13, b"needle2")],
            "then back up": [(11, b"s"), (12, b"t"), (13, b"u"), (16, b"v"), (12, b"needle")],
            "below a jump": [(11, b"a"), (13, b"b"), (14, b"needle"), (17, b"c"), (11, b"needles")],
        }
        # The list filled next to the pattern, or blocks before it; lines
        # before the pattern without the fragment, or with hits that cannot
        # enter (the blocks after the first are then read for the lines no
        # deeper than the deepest useful one).
        placements = [([], []), ([], full), (full, [])]
        fillers = [(b"\0\x0bf%07d\n", (0, 5940, 5945, 5950, 5955, 5958, 5960, 5962, 5965)),
                   (b"\0\x0cxneedle%04d\n", (0, 4670, 4675, 4678, 4680, 4682, 4685, 4690))]
        for name, pattern in patterns.items():
            for (early, late), (line, counts) in itertools.product(placements, fillers):
                for count in counts:
                    filler = b"".join(line % i for i in range(count))
                    data = b"EXT4\n" + records(early) + filler + records(late + pattern) + filler[:2000]
                    with open(self.path("C", "DirTree.kiv"), "wb") as f:
                        f.write(data)
                    expected = [p for _, p, _ in self.expected_listing(data, b"needle", b"/")]
                    self.assertTrue(any(b"/x" not in p for p in expected) or name == "after a deep line")
                    for reader in READERS:
                        with self.subTest(pattern=name, early=bool(early), late=bool(late), filler=line, count=count,
                                          reader=reader):
                            result = self.run_zera2("-t", b"c:needle", env=reader)
                            self.assertEqual(result.out.split(b"\n")[1:-1], expected)


def plain_walk(root, letter):
    """The records of a tree file by a plain recursive walk, in the
    listing order of each directory."""
    records = []

    def mark_of(name):
        if name.startswith(b"."):
            return 0x2E
        stops = b".,+=[];"

        def scan(at, limit):
            for i in range(limit):
                if at + i >= len(name) or name[at + i] in stops:
                    return at + i
            return at + limit

        end = scan(0, 8)
        if end < len(name) and name[end] == 0x2E:
            end = scan(end + 1, 3)
        return name[end] if end < len(name) else 0

    def walk(host, path, depth, mark):
        try:
            entries = list(os.scandir(host))
        except OSError:
            return
        for entry in entries:
            if not entry.is_dir(follow_symlinks=False):
                continue
            name = os.fsencode(entry.name)
            child = path + b"/" + name
            if len(child) > PATH_MAX or b"\n" in name:
                continue
            own = mark or mark_of(name)
            records.append(bytes([own, depth]) + name + b"\n")
            walk(entry.path, child, depth + 1, own)

    walk(root, letter + b":", DEPTH_ROOT, 0)
    return records


class DifferentialBuild(World):
    def test_random_trees(self):
        rng = random.Random(3)
        names = ["a", "B", "c.d", "Program Files", ".hidden", "x+y", "abcdefghi", "ab.cdef", "q q"]
        for round_number in range(8):
            root = self.map_drive("C", os.path.join(self.base, "tree%d" % round_number))
            self.cwd = root
            for _ in range(rng.randint(5, 200)):
                depth = rng.randint(1, 8)
                parts = [rng.choice(names) + str(rng.randrange(3)) for _ in range(depth)]
                os.makedirs(os.path.join(root, *parts), exist_ok=True)
                if rng.random() < 0.3:
                    open(os.path.join(root, *parts, "file"), "w").close()
            result = self.run_zera2("-s")
            self.assertEqual(result.status, 1)
            data = self.tree_file("C")
            header, _, body = data.partition(b"\n")
            with self.subTest(round=round_number):
                self.assertEqual(body, b"".join(plain_walk(root, b"C")))
