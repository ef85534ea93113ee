// Part of the tree-file reader (see tree_reader_core.h): the fragment
// looked for in the block and in the path mirror (where hits are marked),
// the reference (the current directory, upper case), the levels of the
// current record's path, and the score of a hit read from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/globals.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "search/reader/block.h"
#include "search/reader/probe.h"

namespace {

// The current directory of the current drive, upper case; "/" when it
// cannot be had.
char reference[path_size];

// work_path from its third character on, upper case, with the first
// character of every hit found so far replaced by "*": a directory below a
// hit matches only where the fragment occurs once more beyond the mark.
// Mirror offset h is work_path offset h + 2.
char mirror[path_size];

// True when block[at, at + length) is `fragment` (upper case) but for the
// case of letters.
bool block_holds(std::size_t at, const char* fragment, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (upper.byte[static_cast<unsigned char>(block[at + i])] != static_cast<unsigned char>(fragment[i]))
            return false;
    return true;
}

// The first occurrence of `fragment` (at least one byte, upper case, the
// probe active) in block[.., block_end), letters matched in either case,
// that starts at or after `from`; block_end when there is none.
std::size_t find_in_block(std::size_t from, const char* fragment, std::size_t length) {
    if (length > block_end || from > block_end - length) return block_end;
    const std::size_t last = block_end - length;  // the last start that fits
    if (!probe_mapped) {
        // The probe bytes looked for here, a vector of starts at a time;
        // the loads reach past the data into the slack.
        for (std::size_t at = from; at <= last; at += 64) {
            std::uint64_t starts = map_word<true>(block + at).probes;
            for (; starts != 0; starts &= starts - 1) {
                std::size_t start = at + lowest_bit(starts);
                if (start > last) return block_end;
                if (block_holds(start, fragment, length)) return start;
            }
        }
        return block_end;
    }
    std::size_t word = from / 64;
    std::uint64_t starts = probe_map[word] & (~std::uint64_t{0} << (from % 64));
    for (;;) {
        while (starts == 0) starts = probe_map[++word];  // stops at the sentinel
        std::size_t start = 64 * word + lowest_bit(starts);
        if (start > last) return block_end;
        if (block_holds(start, fragment, length)) return start;
        starts &= starts - 1;
    }
}

// The first start position of a `length`-byte window that reaches mirror
// position `position` (0 when every window does).
std::size_t first_window_reaching(std::size_t position, std::size_t length) {
    return position + 1 > length ? position + 1 - length : 0;
}

// The first occurrence of `fragment` (at least one byte) in mirror[from, end).
int find_in_mirror(std::size_t from, std::size_t end, const char* fragment, std::size_t length) {
    if (end < length) return -1;
    std::size_t last = end - length;
    const char first = fragment[0];
    while (from <= last) {
        const void* at = std::memchr(mirror + from, first, last - from + 1);
        if (at == nullptr) return -1;
        std::size_t position = static_cast<std::size_t>(static_cast<const char*>(at) - mirror);
        if (std::memcmp(mirror + position + 1, fragment + 1, length - 1) == 0)
            return static_cast<int>(position);
        from = position + 1;
    }
    return -1;
}

void take_reference() {
    if (platform_current_dir(reference, sizeof reference) != 0) std::strcpy(reference, "/");
    for (char* at = reference; *at != '\0'; ++at)
        *at = static_cast<char>(upper.byte[static_cast<unsigned char>(*at)]);
    take_rank_rule(reference, sizeof reference);
}

// The state of one search: the levels of the current record's path.
struct Levels {
    // end_of[k]: where the path of the level-k ancestor ends in work_path;
    // a record at level k writes "/name" at end_of[k - 1]. A level whose
    // path did not fit ends where its parent ends, and writes nothing.
    std::size_t end_of[path_size];
    // Names of levels not yet written out (those above `written`), in the
    // block.
    const char* name_of[path_size];
    std::size_t written;  // levels 1 .. written are in work_path and the mirror
};

Levels levels;

// Writes levels written + 1 .. `level` into work_path and the mirror.
void write_levels(std::size_t level) {
    for (std::size_t k = levels.written + 1; k <= level; ++k) {
        std::size_t cut = levels.end_of[k - 1];
        if (levels.end_of[k] == cut) continue;
        std::size_t length = levels.end_of[k] - cut - 1;
        work_path[cut] = '/';
        mirror[cut - 2] = '/';
        const char* name = levels.name_of[k];
        std::memcpy(work_path + cut + 1, name, length);
        for (std::size_t i = 0; i < length; ++i)
            mirror[cut - 1 + i] = static_cast<char>(upper.byte[static_cast<unsigned char>(name[i])]);
    }
    if (level > levels.written) levels.written = level;
    work_path[levels.end_of[level]] = '\0';
    mirror[levels.end_of[level] - 2] = '\0';
}

// What score_path gives with `base` for the path of levels 1 .. `level`,
// read from the levels as they stand, written out or not: the path from its
// fourth character ("name/name/...") against the reference from its second,
// less 3 for every "/" up to the first difference, plus 5 on another drive
// than the current one.
int score_levels(std::size_t level, int base) {
    int score = base;
    const unsigned char* ref = reinterpret_cast<const unsigned char*>(reference) + 1;
    if (reference[0] != '\0') {
        // The "/" before the first name that is written is the path's third
        // character, which is not compared; a level that writes nothing
        // (the empty one above a first record that claims to be deeper)
        // does not count.
        bool first = true;
        for (std::size_t k = 1; k <= level; ++k) {
            std::size_t cut = levels.end_of[k - 1];
            if (levels.end_of[k] == cut) continue;
            if (!first) {
                if (*ref != '/') goto compared;
                score -= shared_level_credit;
                ++ref;
            }
            first = false;
            const char* name = k <= levels.written ? work_path + cut + 1 : levels.name_of[k];
            std::size_t length = levels.end_of[k] - cut - 1;
            for (std::size_t i = 0; i < length; ++i, ++ref)
                if (upper.byte[static_cast<unsigned char>(name[i])] != *ref) goto compared;
        }
    }
compared:
    if (work_path[0] != current_drive) score += other_drive_cost;
    return score;
}

}  // namespace
