// The walk of a drive's directories, shared by the builder of tree files and
// the live scan of -n, with the short-name test that sets a record's mark
// and the case-insensitive search of the live scan.
#pragma once

#include "common/globals.h"
#include "tree/tree_file.h"

// Writes the tree file of `drive`, then "\033[K" over the last progress
// line (erase_passing_line), and gives the number of directories it records. Leaves in
// work_path what the walk left there. On any failure the previous tree
// file stays as it was and the process ends (fail_tree_file); except that,
// with `give_way`, a tree file that another process of the user's holds
// (a build at work) gives -1 and nothing else happens.
long long build_tree_file(char drive, bool give_way = false);

// Walks the directory that work_path names (for depth 11 work_path is a
// root and ends in "/"). Without a pattern it writes one record per
// subdirectory to open_stream and descends into each, handing `mark` down.
// With a pattern it adds each subdirectory whose path contains the pattern
// (ignoring the case of a to z) as a candidate of score `depth`, and
// descends only into the others. A directory the user may not list, or
// that is gone, is skipped silently; a listing that fails otherwise (out
// of descriptors or memory) ends the process through fail_tree_file,
// naming the tree file in a build and the directory in a live scan. A
// directory whose path would not fit work_path, or whose name the command
// file cannot carry (a line feed; a backslash that is not the second byte
// of a double-byte character), or that KIV_PRUNE names, is left out
// together with everything below it.
// work_path afterwards starts with the walked directory's path; what
// follows is left over from the walk.
void walk_tree(int depth, int mark, const char* pattern);

// walk_tree(depth, 0, pattern) for a live scan: the directories that it
// will not enter, those whose path holds the pattern, are not read ahead.
void scan_tree(int depth, const char* pattern);

// 0x00 when `name` is a short name (a base of at most 8 characters and an
// optional extension of at most 3, no stop character of ".,+=[];"), else
// the byte the test stopped on: the period for a name that begins with
// one, a stop character, or the first character beyond the allowed length.
unsigned char long_name_mark(const char* name);

// The first occurrence of `pattern` in `text`, where a to z equal A to Z
// and every other byte only itself; `text` itself for an empty pattern; null
// when there is none.
const char* find_ignore_case(const char* text, const char* pattern);
