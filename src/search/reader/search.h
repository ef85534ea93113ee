// Part of the tree-file reader (see tree_reader_core.h): one search of one
// tree file, as a struct whose members are what the records read so far
// have shown and whose member functions are the parts of the search: the
// runs of sound records taken from the maps, the records taken one by one,
// and the full way of the rules.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "rank/candidates.h"
#include "search/reader/block.h"
#include "search/reader/levels.h"
#include "search/reader/probe.h"
#include "tree/tree_file.h"

namespace {

// The outcome of taking a run of sound records at once.
enum class Run { finished, too_long, uneven };

// A run of sound records found in the block: the lines that start in
// [at, past), and whether it ends with a hit to score (scored), which the
// records below it may share (shared), at hit_at in the block in the line
// that starts at hit_line.
struct RunScan {
    std::size_t past;
    bool scored;
    bool shared;
    std::size_t hit_at;
    std::size_t hit_line;
};

// One search of one open tree file for one fragment: the fragment, and what
// the records read so far have shown. Each part of the search is a member;
// run() reads the whole file.
//
// Invariants, checked by assert in the sanitizer and fuzz builds:
//  1. The levels end in order: end_of[k - 1] <= end_of[k] <= path_max_length
//     for every level k up to current_level, and written <= current_level.
//  2. block_start <= block_end <= block_size.
//  3. known_free never lies beyond the end of the current record's mirror
//     (end_of[current_level] - 2), so no search starts past text it has not
//     seen.
struct Search {
    const char* fragment;
    std::size_t fragment_length;
    // A mark is a "*" over a hit's first character; only a fragment that
    // holds a "*" can meet one again. For any other fragment no later
    // search starts at or before an earlier hit of the path, so its marks
    // need not be written.
    bool fragment_has_mark;
    // Without a "/" in the fragment, a hit lies inside one name.
    bool inside_names;
    Line line{};
    // The next occurrence of the fragment in the upper-cased block, or
    // block_end when there is none.
    std::size_t next_occurrence = 0;
    int depth = tree_root_depth;
    // Every mirror position before this one is known to start no
    // occurrence: earlier records searched it, and only what a record
    // rewrites, from its cut on, must be searched again.
    std::size_t known_free = 0;
    // A damaged record is skipped together with every following record
    // deeper than it, so nothing is attached to the wrong parent.
    int skip_below = -1;
    std::size_t current_level = 1;
    // The block moved since the last record: the occurrence and suspect byte
    // found ahead are stale.
    bool block_moved = false;
    // True when the last record found no hit, or found one with no further
    // occurrence after it in its own name: the next record can only hit in
    // its own name, so the records whose names hold no occurrence of the
    // fragment are taken straight from the bit maps.
    bool own_name_only = true;
    std::size_t next_suspect = 0;
    // The "/"s of the reference after its first: the most levels a hit can
    // share with the current directory.
    std::size_t reference_slashes = 0;
    bool other_drive = false;
    // deepest_useful_depth() for the list's last key useful_for_key.
    int useful_for_key = 0;
    unsigned useful_depth = 0;

    void check_invariants() const {
        assert(current_level >= 1 && current_level < path_size);                                      // 1
        assert(levels.end_of[current_level - 1] <= levels.end_of[current_level]);                     // 1
        assert(levels.end_of[current_level] <= path_max_length);                                      // 1
        assert(levels.written <= current_level);                                                      // 1
        assert(block_start <= block_end && block_end <= block_size);                                  // 2
        assert(known_free + 2 <= levels.end_of[current_level] || levels.end_of[current_level] <= 2);  // 3
    }

    // `plain`: every record the full way of the rules, one by one, with no
    // run taken from the maps and no record skipped for the block's sake:
    // the reference the fast way is tested against (ZERA2_READER=plain).
    Search(const char* wanted, bool plain)
        : fragment(wanted),
          fragment_length(std::strlen(wanted)),
          fragment_has_mark(std::strchr(wanted, '*') != nullptr),
          inside_names(!plain && fragment_length > 0 && std::strchr(wanted, '/') == nullptr) {}

    // Reads the whole file: what read_tree_file does.
    int run();

    std::size_t find_occurrence(std::size_t from) const {
        return find_in_block(from, fragment, fragment_length);
    }

    // The names not yet written out stand in the block, which is about to
    // move: they go to work_path and the mirror first.
    void before_refill() {
        write_levels(current_level);
        block_moved = true;
    }

    // A run of sound records: the lines that start in [first, past) of the
    // block, the first no more than one below the search's depth. Going back
    // from the last one, the first line no deeper than a level is the
    // ancestor at that level, down to the lowest level of the run; the
    // ancestors' paths are summed once and become the levels. When each
    // ancestor so found stands exactly at its level, the last record has
    // the path the records one by one would give it, even where a line
    // between them claims to be more than one level deeper than the line
    // before (each ancestor is then the last line at most as deep as it,
    // taken as deep or deeper, before the next). Otherwise, or when the
    // last record's path does not fit, nothing is changed. Records of the
    // run outside the last one's path may have paths too long to keep: such
    // a record is skipped with the records below it, and the record after
    // them starts a new path at its own depth all the same.
    Run finish_run(std::size_t first, std::size_t past) {
        const std::size_t offset = tree_root_depth - 1;  // depth byte of level 0
        const std::size_t last = line_start_of(past - 1);
        const std::size_t last_level = depth_byte_at(last) - offset;
        std::size_t ancestor[path_size];
        std::size_t from_level = last_level;
        ancestor[last_level] = last;
        while (from_level > 1) {
            const unsigned parent_depth = static_cast<unsigned>(from_level - 1 + offset);
            std::size_t parent = last_line_at_most(first, ancestor[from_level], parent_depth);
            if (parent == ancestor[from_level]) break;
            if (depth_byte_at(parent) != parent_depth) return Run::uneven;
            ancestor[--from_level] = parent;
        }
        // Where the names stand, and the paths summed.
        std::size_t name_start[path_size];
        std::size_t name_end[path_size];
        std::size_t end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            name_start[level] = ancestor[level] + tree_name_offset;
            name_end[level] = next_bit(feed_map, name_start[level]);
            end += 1 + name_end[level] - name_start[level];
            if (end > path_max_length) return Run::too_long;
        }
        end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            end += 1 + name_end[level] - name_start[level];
            levels.end_of[level] = end;
            levels.name_of[level] = block + name_start[level];
        }
        if (levels.written >= from_level) levels.written = from_level - 1;
        block_start = name_end[last_level] + 1;
        depth = static_cast<int>(last_level + offset);
        current_level = last_level;
        known_free = first_window_reaching(end - 2, fragment_length);
        return Run::finished;
    }

    // The lowest score a hit at `level` with `base` can get: every "/" of
    // the reference credited, and the other drive's addition.
    bool may_enter(std::size_t level, int base) const {
        std::size_t credits = level - 1 < reference_slashes ? level - 1 : reference_slashes;
        return enters_list(lowest_score(base, static_cast<int>(credits), other_drive));
    }

    // The same for any hit below `level`: deeper levels may earn more
    // credits, up to the level one below the reference's last "/", each
    // credit worth more than the level costs.
    bool may_enter_below(std::size_t level) const {
        std::size_t lowest_level = level + 1 > reference_slashes + 1 ? level + 1 : reference_slashes + 1;
        return may_enter(lowest_level, static_cast<int>(lowest_level + tree_root_depth - 1) - 1);
    }

    // The same records one by one, up to the first damaged one: a record
    // that claims to be more than one level deeper than the one before is
    // its child.
    void take_records_one_by_one(std::size_t at, std::size_t limit) {
        int record_depth = depth;
        std::size_t level = 0;
        std::size_t end = 0;
        std::size_t written = levels.written;
        std::size_t word = at / 64;
        std::uint64_t feeds = feed_map[word] & (~std::uint64_t{0} << (at % 64));
        for (;;) {
            while (feeds == 0) feeds = feed_map[++word];
            std::size_t end_of_line = 64 * word + lowest_bit(feeds);
            if (end_of_line >= limit) break;
            feeds &= feeds - 1;
            // A name of at least one byte, and a line that fits.
            std::size_t name_length = end_of_line - at - tree_name_offset;
            if (name_length - 1 >= static_cast<std::size_t>(tree_max_line - tree_name_offset - 1)) break;
            int depth_byte = static_cast<unsigned char>(block[at + 1]);
            if (depth_byte < tree_root_depth) break;
            int next_depth = depth_byte > record_depth ? record_depth + 1 : depth_byte;
            std::size_t next_level = static_cast<std::size_t>(next_depth - (tree_root_depth - 1));
            std::size_t next_end = levels.end_of[next_level - 1] + 1 + name_length;
            if (next_end > path_max_length) break;
            record_depth = next_depth;
            level = next_level;
            end = next_end;
            levels.end_of[level] = end;
            levels.name_of[level] = block + at + tree_name_offset;
            if (written >= level) written = level - 1;
            at = end_of_line + 1;
        }
        levels.written = written;
        if (level == 0) return;
        block_start = at;
        depth = record_depth;
        current_level = level;
        known_free = first_window_reaching(end - 2, fragment_length);
    }

    // With the list full: the deepest depth byte at which a line, or a line
    // below it, may hold a hit that enters; 0 when none may. Below the
    // level one under the reference's last "/", a level deeper costs more
    // than any credit it can earn, so the levels that may enter end there.
    // It changes only with the key of the list's last entry.
    unsigned deepest_useful_depth() {
        const int key = candidates[max_candidates - 1].key;
        if (key == useful_for_key && useful_depth != 0) return useful_depth;
        std::size_t level = reference_slashes + 1;
        useful_for_key = key;
        useful_depth = 0;
        if (!may_enter(level, static_cast<int>(level + tree_root_depth - 1) - 1)) return 0u;
        while (level + tree_root_depth - 1 < 255 &&
               may_enter(level + 1, static_cast<int>(level + tree_root_depth) - 1))
            ++level;
        useful_depth = static_cast<unsigned>(level + tree_root_depth - 1);
        return useful_depth;
    }

    // Takes records while the search stays own_name_only, in runs of sound
    // records taken from the maps. A record whose own name holds the next
    // occurrence has its hit there; it joins the run when the hit cannot
    // enter the list even with the best closeness, nor, when its name holds
    // the fragment once more, can any hit of the records below it, which is
    // all such an occurrence serves. Otherwise it ends the run and is
    // scored from the levels. Leaves to the full way a damaged record, one
    // that claims to be more than one level deeper than the one before it
    // where that matters, one whose line is not whole in the block, a hit
    // that the records below it may share and, for a fragment with a "*",
    // every hit.
    //
    // Lines that claim to be more than one level deeper than the line
    // before are not looked for everywhere: where each run ends, the last
    // record's ancestors are checked to stand at their levels, and with the
    // list full, each line looked at (no deeper than the deepest useful
    // one) has the line after it checked. A line after a deeper one that
    // claims more is then, like the lines below it, deeper than useful
    // either way.
    void take_runs_from_maps();

    // The run of sound records from `at` (see take_runs_from_maps).
    RunScan scan_run(std::size_t at);

    // Scores the hit that ends a run just taken; false when the search is
    // no longer own_name_only.
    bool score_run_end(const RunScan& run);

    // Takes the line just read the full way of the rules.
    void take_line();

    // Writes out the record just taken at `level` and searches its mirror
    // for a hit from `from`.
    void search_record(std::size_t level, std::size_t from, std::size_t mirror_cut, std::size_t mirror_end,
                       std::size_t name_length);
};

void Search::take_runs_from_maps() {
    for (;;) {
        const std::size_t at = block_start;
        if (at >= block_end) return;
        if (next_suspect < at) next_suspect = next_bit(suspect_map, at);
        if (next_occurrence < at + tree_name_offset) next_occurrence = find_occurrence(at + tree_name_offset);
        if (depth_byte_at(at) > static_cast<unsigned>(depth) + 1) return;
        const RunScan run = scan_run(at);
        if (run.past == at) return;
        if (finish_run(at, run.past) != Run::finished) {
            // A path too long among the last record's, or an ancestor
            // not at its level: record by record up to the hit, and the
            // full way from there.
            take_records_one_by_one(at, run.scored ? run.hit_line : run.past);
            if (run.scored) next_occurrence = run.hit_at;
            return;
        }
        if (!run.scored || !score_run_end(run)) return;
    }
}

RunScan Search::scan_run(const std::size_t at) {
    std::size_t start = at;    // the lines taken start in [at, start)
    bool scored = false;       // the run ends with a hit to score
    bool shared = false;       // ... that the records below it may share
    std::size_t hit_at = 0;    // that hit, in the block
    std::size_t hit_line = 0;  // where its line starts
    for (;;) {
        std::size_t end_of_line;
        if (candidate_count == max_candidates && !fragment_has_mark &&
            next_occurrence + fragment_length <= block_end) {
            // Only lines no deeper than the deepest useful one can
            // matter: the others, and the lines below them, are
            // taken whatever their names hold.
            const std::size_t clean =
                line_start_of(next_suspect);  // the lines before it hold no suspect byte
            const unsigned useful = deepest_useful_depth();
            shallow_depth_for_next_block = useful;  // for the blocks still to come
            // Most often, with a deep useful depth, the next line.
            if (start >= clean || depth_byte_at(start) > useful)
                start = first_line_at_most(start, clean, useful);
            if (start == clean) break;
            end_of_line = next_bit(feed_map, start);
            // The line after it may not claim to be more than one
            // level deeper: the run then ends before that line.
            if (depth_byte_at(end_of_line + 1) > depth_byte_at(start) + 1 && end_of_line + 2 < next_suspect)
                next_suspect = end_of_line + 2;
            if (next_occurrence < start + tree_name_offset)
                next_occurrence = find_occurrence(start + tree_name_offset);
            if (next_occurrence + fragment_length > end_of_line) {
                if (next_occurrence + fragment_length > block_end) continue;  // taken the other way
                start = end_of_line + 1;
                continue;
            }
        } else {
            // The lines whose line feeds stand before `limit` hold no
            // occurrence and no suspect byte.
            std::size_t limit = next_occurrence + fragment_length;
            if (limit > next_suspect) limit = next_suspect;
            const std::size_t taken = line_start_of(limit);
            if (taken > start) start = taken;
            if (next_occurrence + fragment_length > block_end) break;
            if (next_occurrence < start + tree_name_offset) {
                // It began in a line now taken.
                next_occurrence = find_occurrence(start + tree_name_offset);
                continue;
            }
            end_of_line = next_bit(feed_map, start);
            if (end_of_line >= next_suspect || end_of_line < next_occurrence + fragment_length ||
                fragment_has_mark)
                break;
        }
        // The line at `start` holds the occurrence in its name: its hit.
        const unsigned record_depth = depth_byte_at(start);
        hit_line = start;
        hit_at = next_occurrence;
        next_occurrence = find_occurrence(hit_at + 1);
        shared = next_occurrence + fragment_length <= end_of_line;
        const std::size_t level = record_depth - (tree_root_depth - 1);
        const int base = static_cast<int>(record_depth) - (hit_at == start + tree_name_offset ? 1 : 0);
        start = end_of_line + 1;
        if (may_enter(level, base) || (shared && may_enter_below(level))) {
            scored = true;
            break;
        }
    }
    return {start, scored, shared, hit_at, hit_line};
}

bool Search::score_run_end(const RunScan& run) {
    const std::size_t level = current_level;
    const std::size_t name = static_cast<std::size_t>(levels.name_of[level] - block);
    // The hit, in the mirror: the name starts after the "/" at cut - 2.
    const std::size_t hit = levels.end_of[level - 1] - 1 + (run.hit_at - name);
    const int score = score_levels(level, depth - (run.hit_at == name ? 1 : 0));
    // Into the list unless it is full of entries that rank at least
    // as well (it is sorted by key).
    if (enters_list(score)) {
        write_levels(level);
        add_candidate(score, static_cast<int>(hit) + 2, 0);
    }
    if (run.shared) {
        // Once more in this name: the records below may hit there.
        known_free = hit + 1;
        own_name_only = false;
        return false;
    }
    return true;
}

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

int Search::run() {
    std::setvbuf(open_file, nullptr, _IONBF, 0);  // blocks go straight into the buffer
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

// Reads the open tree file for `fragment`: what search_tree_file does.
[[maybe_unused]] int read_tree_file(const char* fragment) { return Search(fragment, false).run(); }

// The same, record by record: the plain reference.
[[maybe_unused]] int read_tree_file_plain(const char* fragment) { return Search(fragment, true).run(); }

}  // namespace
