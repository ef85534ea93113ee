// The read of one tree file: every record's full path rebuilt in work_path,
// searched for the fragment through an upper-case mirror of the path in
// which each hit's first character is marked, and scored against the
// current directory.
//
// The file is read in large blocks, and each block is mapped first: one bit
// for every line feed, one for every byte that may make a record damaged
// (a NUL or a "/" in a name, a line too short to name a directory) and,
// when the fragment holds no "/", one for every place where two of its
// bytes stand as in the fragment. Without a "/" a hit lies inside one
// name, so after a record without a hit the next occurrence of the
// fragment in the block is the next possible hit. The sound records before
// it are a run, taken whole from the maps; the record that holds it joins
// the run when its hit cannot enter the list, and otherwise ends it: the
// ancestors of a run's last record are found going back through the depth
// bytes of the lines (the bytes two after a line feed, compared a vector
// at a time), and the hit is scored from them, its path written out only
// when it enters the list. With the list full, only lines shallow enough
// to hold a hit that may still enter are looked at. Paths and mirrors are
// written out when a later record needs them or before the block is
// refilled. Records below a hit that holds the fragment once more, damaged
// records, lines that claim to be more than one level deeper than the line
// before where that matters, fragments with a "/" or a "*" and the empty
// fragment take the full way of the rules: the mirror is searched from the
// first position an earlier record has not already proved free, which
// finds exactly the first occurrence in the whole mirror.
//
// The reader is in parts, each in the unnamed namespace and included here
// in this order: reader/probe.h (the fragment's probe), reader/scans.h
// (the byte scans), reader/block.h (the block and its maps), reader/levels.h
// (the reference, the mirror, the levels and their score),
// reader/search.h (the search and the parts both ways share),
// reader/fast_way.h (the fast way) and reader/record_rules.h (the rules).
// This file is included once by
// tree_reader.cpp, built for every processor, and once by
// tree_reader_avx2.cpp, built for x86-64 processors with AVX2 and BMI2; each
// copy lives in its file's unnamed namespace. Nothing here may define or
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
