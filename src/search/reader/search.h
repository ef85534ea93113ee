// Part of the tree-file reader (see tree_reader_core.h for its words and a
// worked example): one search of one tree file, as a struct whose members
// are what the records read so far have shown and whose member functions
// are the parts of the search. This file holds the struct, its invariants,
// and the parts both ways share: the start, the loop that hands each
// stretch of the file to the fast way or to the rules, and the refill.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "search/reader/block.h"
#include "search/reader/levels.h"
#include "search/reader/probe.h"
#include "tree/tree_file.h"

namespace {

enum class Run;  // how taking a run ended (reader/fast_way.h)
struct RunScan;  // a run found in the maps (reader/fast_way.h)

// One search of one open tree file for one fragment. The bodies follow the
// struct, grouped by part: the shared ones below, the fast way's in
// reader/fast_way.h, the rules' in reader/record_rules.h.
//
// Invariants, checked by assert in the sanitizer and fuzz builds:
//  1. The levels end in order: end_of[k - 1] <= end_of[k] <= path_max_length
//     for every level k up to current_level, and written <= current_level.
//  2. block_start <= block_end <= block_size.
//  3. known_free never lies beyond the end of the current record's mirror
//     (end_of[current_level] - 2), so no search starts past text it has not
//     seen.
struct Search {
    const char* fragment;               // upper case
    std::size_t fragment_length;        // in bytes
    bool fragment_has_mark;             // holds a "*", so it can meet a mark again
    bool inside_names;                  // no "/" and not plain: every hit lies inside one name
    Line line{};                        // the line the rules take
    std::size_t next_occurrence = 0;    // the next one in the block, or block_end
    int depth = tree_root_depth;        // the current record's depth
    std::size_t known_free = 0;         // no mirror position before it starts an occurrence
    int skip_below = -1;                // records deeper than this are skipped; -1 for none
    std::size_t current_level = 1;      // the current record's level
    bool block_moved = false;           // next_occurrence and next_suspect are stale
    bool own_name_only = true;          // the next record can hit only in its own name
    std::size_t next_suspect = 0;       // the next suspect byte in the block
    std::size_t reference_slashes = 0;  // the most credits a hit can earn
    bool other_drive = false;           // the tree file's drive is not the current one
    int useful_for_key = 0;             // the list's last key that useful_depth is for
    unsigned useful_depth = 0;          // deepest_useful_depth() for it; 0 when not yet known

    // Shared by both ways (below).
    Search(const char* wanted, bool plain);               // plain: the rules alone
    int run();                                            // reads the whole file
    void check_invariants() const;                        // asserts 1 to 3
    std::size_t find_occurrence(std::size_t from) const;  // in the block, from `from`
    void before_refill();                                 // names out of the block

    // The fast way (reader/fast_way.h).
    void take_runs_from_maps();                                       // while own_name_only
    RunScan scan_run(std::size_t at);                                 // the run from `at`
    Run finish_run(std::size_t first, std::size_t past);              // its last record's levels
    void take_records_one_by_one(std::size_t at, std::size_t limit);  // where finish_run cannot
    bool score_run_end(const RunScan& run);                           // the hit that ends a run
    bool may_enter(std::size_t level, int base) const;                // the best such hit enters
    bool may_enter_below(std::size_t level) const;                    // the best hit below does
    unsigned deepest_useful_depth();                                  // with the list full

    // The record-by-record rules (reader/record_rules.h).
    void take_line();  // the line just read
    void search_record(std::size_t level, std::size_t from, std::size_t mirror_cut, std::size_t mirror_end,
                       std::size_t name_length);  // its mirror, its hit
};

// ---- Shared by both ways ----

// `plain`: every record the full way of the rules, one by one, with no run
// taken from the maps and no record skipped for the block's sake: the
// reference the fast way is tested against (ZERA2_READER=plain).
inline Search::Search(const char* wanted, bool plain)
    : fragment(wanted),
      fragment_length(std::strlen(wanted)),
      fragment_has_mark(std::strchr(wanted, '*') != nullptr),
      inside_names(!plain && fragment_length > 0 && std::strchr(wanted, '/') == nullptr) {}

// Reads the whole file: what read_tree_file does. The fast way takes what
// it can while the next record can hit only in its own name; the rules take
// the line after, and each record they take either gives the fast way back
// its turn or keeps it.
int Search::run() {
    std::setvbuf(open_stream, nullptr, _IONBF, 0);  // blocks go straight into the buffer
    block_start = block_end = 0;
    shallow_depth_for_next_block = 0;
    block_at_end = block_failed = false;
    probe = inside_names ? probe_for(fragment, fragment_length) : Probe{};

    if (!next_line(line, [] {})) {
        // An empty file has no header; a file that cannot be read at all
        // keeps the error of the read.
        if (!block_failed) errno = ENODATA;
        return 1;
    }
    take_reference();
    if (inside_names) next_occurrence = find_occurrence(block_start);

    // The search starts as if after a record of depth 11 with an empty
    // name, so a first record that claims to be deeper is a level down.
    levels.end_of[0] = 2;
    levels.end_of[1] = 2;
    levels.written = 1;
    work_path[2] = '\0';
    mirror[0] = '\0';
    for (const char* at = reference + 1; *at != '\0'; ++at) reference_slashes += *at == '/' ? 1 : 0;
    other_drive = work_path[0] != current_drive;

    for (;;) {
        if (own_name_only && inside_names && skip_below < 0) take_runs_from_maps();
        if (!next_line(line, [this] { before_refill(); })) break;
        take_line();
        check_invariants();
    }
    return 0;
}

inline void Search::check_invariants() const {
    assert(current_level >= 1 && current_level < path_size);                                      // 1
    assert(levels.end_of[current_level - 1] <= levels.end_of[current_level]);                     // 1
    assert(levels.end_of[current_level] <= path_max_length);                                      // 1
    assert(levels.written <= current_level);                                                      // 1
    assert(block_start <= block_end && block_end <= block_size);                                  // 2
    assert(known_free + 2 <= levels.end_of[current_level] || levels.end_of[current_level] <= 2);  // 3
}

// The first occurrence of the fragment in the block at or after `from`,
// letters in either case; block_end when there is none.
inline std::size_t Search::find_occurrence(std::size_t from) const {
    return find_in_block(from, fragment, fragment_length);
}

// The names not yet written out stand in the block, which is about to move:
// they go to work_path and the mirror first.
inline void Search::before_refill() {
    write_levels(current_level);
    block_moved = true;
}

}  // namespace
