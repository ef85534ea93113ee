// The read of one tree file: every record's full path rebuilt in work_path,
// searched for the fragment through an upper-case mirror of the path, and
// each hit scored against the reference and offered to the candidate list.
// Two ways read the file and give the same list. The fast way
// (reader/fast_way.h) takes whole runs of records from bit maps of the
// block, without rebuilding their paths. The rules (reader/record_rules.h)
// take one record at a time; they take what the fast way cannot be sure of:
// damaged records and those below them, records below a hit whose name holds
// the fragment once more, lines that claim to be more than one level deeper
// than the line before where that matters, every hit of a fragment with a
// "*", and every record for a fragment with a "/" and for the empty one.
// ZERA2_READER=plain reads with the rules alone: the reference the tests
// compare the fast way with.
//
// Words:
//
// record       One line after the header: a mark byte, a depth byte, a name
//              and a line feed (tree/tree_file.h); a lone line feed is none.
//              It names a directory whose path is its parent's path, "/" and
//              its name.
// level        A record's depth byte less 10 (1 in the root), taken as one
//              more than the record before's where it claims to be deeper
//              still: such a record is that record's child. end_of[k] in
//              Levels is where the path of the level-k ancestor ends in
//              work_path: a record at level k writes "/name" from its cut,
//              end_of[k - 1].
// sound,       A damaged record cannot name a directory: its line has no line
// damaged      feed or is longer than a path, it has no name, its depth byte
//              is below 11, or its name holds a NUL or a "/". It is skipped
//              with every record below it (skip_below), so that none is put
//              under the wrong parent; so is a record whose path would not
//              fit. Every other record is sound.
// suspect      A byte that may make its record damaged, set in the block's
//              suspect map: a NUL or a "/" after a line's first byte, a depth
//              byte below the root's, the line feed of a line too short for a
//              name; and, cheaper to find with them, the other bytes below a
//              line feed and a depth byte "/", of sound records too rare to
//              need the fast way. A run ends before the line that holds the
//              next suspect byte, and the rules judge that line.
// occurrence   A place where the fragment stands, letters in either case: in
//              the block (next_occurrence) or in the mirror.
// probe        Two bytes of the fragment, the rarest in paths and the next
//              rarest at another place, among its first 64. The probe map
//              has a bit at each start of the block where both stand as in
//              the fragment; only those starts are compared with the whole
//              of it. A block read with the list full, for a fragment
//              without a "*", is not mapped for them (few of its lines are
//              looked at): they are matched as the search goes.
// hit          A record's first occurrence in its mirror, searched for from
//              the first position not known free: the record matches. Its
//              score starts from its depth, one less when the hit starts a
//              name, and it enters the list unless the list is full of
//              entries that rank at least as well.
// mark         The "*" written over a hit's first character in the mirror:
//              the records below it hit only where the fragment occurs again
//              after the mark. Only a fragment with a "*" can match a mark;
//              for any other, no later search starts at or before an earlier
//              hit of the path, so the fast way writes no marks.
// mirror       work_path from its third character on, upper case, with the
//              marks: mirror[h] stands for work_path[h + 2]. Both are written
//              out only when a mirror is to be searched, a hit enters the
//              list or the block is about to move, up to Levels::written;
//              the names of the deeper levels still stand in the block.
// known free   No mirror position before known_free starts an occurrence:
//              earlier records searched there, and only what a record
//              rewrites, from its cut on, has to be searched again. So the
//              search finds exactly the first occurrence of the whole mirror.
// reference    The current directory of the current drive, upper case ("/"
//              when it cannot be had), against which hits are scored.
// credit       shared_level_credit, taken off a hit's score for each "/" that
//              its path shares with the reference before the two differ: at
//              most reference_slashes (the reference's "/"s after its first).
//              A credit is worth more than a level costs, so a hit deeper by
//              a level may rank better, down to one level below the
//              reference's last "/"; deeper still, a level only costs.
// own name     After a record without a hit, or whose hit has no further
// only         occurrence in its own name, a fragment without a "/" (which
//              cannot span two names) can hit the next record only in that
//              record's own name: a record whose name holds no occurrence
//              cannot hit at all.
// run          Sound records in a row taken straight from the maps while own
//              name only holds: those whose names hold no occurrence, and
//              those whose hit cannot enter the list even with every credit.
//              A run ends before the next suspect line, at the end of the
//              block, or at a hit that may enter (or whose name holds the
//              fragment again, where a hit below may). Only its last
//              record's ancestors are then looked for, going back through
//              the depth bytes (two after each line feed, a vector at a
//              time); they become the levels, and the hit is scored from
//              them, its path written out only when it enters. Where an
//              ancestor does not stand at its level or a path does not fit,
//              the run's records are taken one by one instead.
// useful depth With the list full, the deepest depth at which a hit may still
//              enter; deeper lines, and the lines below them, are passed over.
//
// A worked example. The fragment LIB, the current directory /src/doc (the
// reference "/SRC/DOC", one "/" after its first: a credit at most), and this
// tree file of drive C, the current drive (depth bytes as numbers, the mark
// bytes, all 0, left out):
//
//   offset  line         path
//        0  ext4         (the header)
//        5  11 src       C:/src
//       11  12 lib       C:/src/lib
//       17  13 libfoo    C:/src/lib/libfoo
//       26  12 d/c       (damaged: a "/" in its name)
//       32  11 tmp       C:/tmp
//
// The whole file is one block. Its maps: line feeds at 4, 10, 16, 25, 31 and 37 (and 38, after
// the data); one suspect byte, the "/" at 29; probe bits (the rare B, then
// L) at 13 and 19, which both start an occurrence. The fast way:
//
//   src     Its line feed (10) stands before the end of the next occurrence
//           (16) and before the next suspect byte: it is taken in a run.
//   lib     Its name holds the occurrence at 13: a hit, which may enter the
//           list (it is not full), so the run [5, 17) ends here. Going back
//           from it, the last line at most 11 deep is src, its parent: the
//           levels become src and lib, their names still in the block. The
//           score from them: 12, less 1 (the hit starts the name), less a
//           credit of 3 (SRC/ is shared with the reference), is 8. It enters
//           the list and is written out: work_path C:/src/lib, the mirror
//           /SRC/LIB.
//   libfoo  The next occurrence, 19, lies in its name: a run of itself, at
//           level 3 below the levels as they are; 13 - 1 - 3 = 9, it enters,
//           and the mirror is /SRC/LIB/LIBFOO (the fast way writes no mark).
//   d/c     No occurrence is left in the block, and the suspect byte at 29
//           lies in this line: the run from 26 is empty. The rules take the
//           line, find it damaged, and skip the records deeper than 12.
//   tmp     At depth 11 the skip ends. The rules take it at level 1 (the cut
//           at 2); with no occurrence in its name it cannot hit, so its path
//           is not written and the fast way has its turn again, at the end of
//           the block. Before the block is refilled (to find the file's end)
//           its name goes out: work_path C:/tmp.
//
// The list: C:/src/lib (8), C:/src/lib/libfoo (9). The rules alone take the
// five records one by one, write out every path and search every mirror:
// /SRC, then /SRC/LIB with its hit marked, /SRC/*IB; then /SRC/*IB/LIBFOO,
// searched from 6, past the first hit, and marked /SRC/*IB/*IBFOO; d/c is
// skipped as before; then /TMP. The list is the same.
//
// The reader is in parts, each in the unnamed namespace and included here
// in this order: reader/probe.h (the fragment's probe), reader/scans.h
// (the byte scans), reader/block.h (the block and its maps), reader/levels.h
// (the reference, the mirror, the levels and their score),
// reader/search.h (the search and the parts both ways share),
// reader/fast_way.h (the fast way) and reader/record_rules.h (the rules).
// This file is included once by tree_reader.cpp, built for every processor,
// and once by tree_reader_avx2.cpp, built for x86-64 processors with AVX2
// and BMI2: the AVX2 copy. Each copy lives in its file's unnamed namespace. Nothing here may define or
// instantiate a function of external or shared linkage (no library
// templates): the copies are built for different processors, and the
// linker would keep one for both (tests/unit/reader_copy_symbols.py checks
// that none does).

// Each part includes the parts it builds on.
#include "search/reader/fast_way.h"
#include "search/reader/record_rules.h"
#include "search/reader/search.h"

namespace {

// Reads the open tree file for `fragment`: what search_tree_file does.
[[maybe_unused]] int read_tree_file(const char* fragment) { return Search(fragment, false).run(); }

// The same, record by record: the plain reference.
[[maybe_unused]] int read_tree_file_plain(const char* fragment) { return Search(fragment, true).run(); }

}  // namespace
