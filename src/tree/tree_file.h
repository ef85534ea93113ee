// The tree file DirTree.kiv, one per drive in its root: a header line with
// the drive's file-system type name, then one record per directory in a
// depth-first, pre-order walk of the drive. The builder (tree_walk.cpp) and
// the reader (search/tree_reader.h) both work from this description.
//
// Record:  byte 0  mark   0x00, or the short-name mark handed down from the
//                         topmost component of the path that fails the test
//          byte 1  depth  level below the root plus 10 (11 in the root)
//          byte 2  name   the directory's own name, at least one byte
//          end     0x0A   a single line feed; no carriage return
//
// A record's full path is rebuilt from the records before it: a record of
// depth d keeps the first d - 11 names of the previous record's path and
// appends its own. The first record has depth 11, and each depth is at most
// one more than the one before it.
#pragma once

#include "common/globals.h"

// Depth byte of a directory directly in the root.
constexpr int tree_root_depth = 11;

// Offset of the name in a record line, after the mark and the depth.
constexpr int tree_name_offset = 2;

// The longest record line, its line feed included: a record names one
// directory whose whole path ("X:/..." and the name) fits in a path buffer.
constexpr int tree_max_line = static_cast<int>(path_max_length);

// The header written when the file-system type cannot be found.
constexpr char tree_unknown_fs[] = "?";

// Erases the progress line on standard error, reports `name` (the tree
// file) with the text of the last error, drops an unfinished build and ends
// the process with status 1.
[[noreturn]] void fail_tree_file(const char* name = tree_path);

// A note that fail_tree_file adds after its report, just before the end,
// given the error it reported: what the caller knows of why the file of
// the drive in tree_path failed. Null, as at the start, for none.
void note_tree_failures(void (*note)(int error));

// Erases the progress line on standard error, says that the tree file
// belongs to the user `owner` and how that user builds it, and ends the
// process with status 1: a build that leaves another user's file as it is.
[[noreturn]] void refuse_tree_file(const char* owner);
