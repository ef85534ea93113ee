// Part of the tree-file reader (see tree_reader_core.h for its words and a
// worked example): the rules, record by record. A line the fast way left
// is checked for damage, its record's level set and its path written out
// when it may hit; its mirror is searched from the first position not known
// free, and a hit is scored, entered and marked. After each record the rules
// say whether the next one can hit only in its own name, which gives the
// fast way (reader/fast_way.h) its turn again. With ZERA2_READER=plain they
// take every record: the reference the fast way is tested against.
#pragma once

#include <cstddef>

#include "common/globals.h"
#include "rank/candidates.h"
#include "search/reader/block.h"
#include "search/reader/levels.h"
#include "search/reader/search.h"
#include "tree/tree_file.h"

namespace {

// Takes the line just read the full way of the rules: a damaged record
// starts a skip, a sound one becomes the current level; where only its own
// name can hit and the block holds no occurrence there, it is done with,
// and otherwise its mirror is searched.
void Search::take_line() {
    if (block_moved) {
        block_moved = false;
        if (inside_names) next_occurrence = find_occurrence(line.offset);
        next_suspect = 0;
    }
    if (line.length < 2) return;  // a lone line feed holds no record at all
    int depth_byte = static_cast<unsigned char>(line.text[1]);
    if (skip_below >= 0) {
        if (depth_byte > skip_below) return;
        skip_below = -1;
    }
    std::size_t name_length = line.length > 3 ? line.length - 3 : 0;
    if (!line.complete || line.overlong || line.suspect_name ||
        line.length > static_cast<std::size_t>(tree_max_line) || name_length == 0 ||
        depth_byte < tree_root_depth) {
        skip_below = depth_byte > depth ? depth + 1 : depth_byte;
        own_name_only = false;
        return;
    }

    // A record deeper than the last one is its child, however much
    // deeper the byte says.
    depth = depth_byte > depth ? depth + 1 : depth_byte;
    std::size_t level = static_cast<std::size_t>(depth - (tree_root_depth - 1));
    current_level = level;
    std::size_t cut = levels.end_of[level - 1];
    std::size_t end = cut + 1 + name_length;
    if (levels.written >= level) levels.written = level - 1;
    const char* name = line.text + tree_name_offset;
    if (end > path_max_length) {
        levels.end_of[level] = cut;
        if (known_free > cut - 2) known_free = cut - 2;
        skip_below = depth;
        own_name_only = false;
        return;
    }
    levels.end_of[level] = end;
    levels.name_of[level] = name;

    std::size_t mirror_cut = cut - 2;
    std::size_t mirror_end = end - 2;
    std::size_t rewritten = first_window_reaching(mirror_cut, fragment_length);
    std::size_t from = known_free < rewritten ? known_free : rewritten;
    if (inside_names && from == rewritten) {
        // No occurrence left over in the path above, so a hit would lie
        // in this name: skip the record unless the block has one there.
        std::size_t name_offset = line.offset + tree_name_offset;
        if (next_occurrence < name_offset) next_occurrence = find_occurrence(name_offset);
        if (next_occurrence + fragment_length > name_offset + name_length) {
            known_free = first_window_reaching(mirror_end, fragment_length);
            own_name_only = true;
            return;
        }
    }
    search_record(level, from, mirror_cut, mirror_end, name_length);
}

// Writes out the record just taken at `level` and searches its mirror
// for a hit from `from`; a hit is scored, entered and marked, and known_free
// and own_name_only are set for the next record. The record's mirror is
// [mirror_cut, mirror_end), its "/" and its name of `name_length` bytes.
void Search::search_record(std::size_t level, std::size_t from, std::size_t mirror_cut,
                           std::size_t mirror_end, std::size_t name_length) {
    write_levels(level);
    int hit = 0;
    if (fragment_length > 0) hit = find_in_mirror(from, mirror_end, fragment, fragment_length);
    if (hit < 0) {
        known_free = first_window_reaching(mirror_end, fragment_length);
        own_name_only = true;
        return;
    }
    own_name_only = false;
    std::size_t at = static_cast<std::size_t>(hit);
    int base = depth - (at > 0 && mirror[at - 1] == '/' ? 1 : 0);
    add_candidate(score_path(reference, base), hit + 2, 0);
    mirror[at] = '*';
    if (fragment_length == 0)
        known_free = 0;
    else if (fragment_has_mark)
        known_free = first_window_reaching(at, fragment_length);
    else
        known_free = at + 1;
    // A hit in the record's own name with no other occurrence after it
    // in that name leaves the whole mirror free of one: the next record
    // can hit only in its own name, like after a record without a hit.
    if (inside_names && !fragment_has_mark && at >= mirror_cut + 1) {
        std::size_t after = line.offset + tree_name_offset + (at - (mirror_cut + 1)) + 1;
        if (next_occurrence < after) next_occurrence = find_occurrence(after);
        if (next_occurrence + fragment_length > line.offset + tree_name_offset + name_length) {
            known_free = first_window_reaching(mirror_end, fragment_length);
            own_name_only = true;
        }
    }
}
}  // namespace
