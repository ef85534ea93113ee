// Part of the tree-file reader (see tree_reader_core.h for its words and a
// worked example): the fast way, taken while the next record can hit only
// in its own name. It owns the runs of sound records read from the block's
// maps, the ancestors of a run's last record found through the depth bytes,
// the hit that ends a run scored from the levels, and, with the list full,
// the depth below which no hit can enter. What it cannot take it leaves in
// the block for the rules (reader/record_rules.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rank/candidates.h"
#include "search/reader/block.h"
#include "search/reader/levels.h"
#include "search/reader/search.h"
#include "tree/tree_file.h"

namespace {

// How taking a run of sound records at once ended.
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

// The run of sound records from `at` (see take_runs_from_maps).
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
inline Run Search::finish_run(std::size_t first, std::size_t past) {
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

// The records of a run that finish_run could not take, the lines that
// start in [at, limit), one by one up to the first damaged one: a record
// that claims to be more than one level deeper than the one before is its
// child.
inline void Search::take_records_one_by_one(std::size_t at, std::size_t limit) {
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

// Scores the hit that ends a run just taken; false when the search is
// no longer own_name_only.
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

// Whether the lowest score a hit at `level` with `base` can get would enter
// the list: every "/" of the reference credited, and the other drive's
// addition.
inline bool Search::may_enter(std::size_t level, int base) const {
    std::size_t credits = level - 1 < reference_slashes ? level - 1 : reference_slashes;
    return enters_list(lowest_score(base, static_cast<int>(credits), other_drive));
}

// The same for any hit below `level`: deeper levels may earn more
// credits, up to the level one below the reference's last "/", each
// credit worth more than the level costs.
inline bool Search::may_enter_below(std::size_t level) const {
    std::size_t lowest_level = level + 1 > reference_slashes + 1 ? level + 1 : reference_slashes + 1;
    return may_enter(lowest_level, static_cast<int>(lowest_level + tree_root_depth - 1) - 1);
}

// With the list full: the deepest depth byte at which a line, or a line
// below it, may hold a hit that enters; 0 when none may. Below the
// level one under the reference's last "/", a level deeper costs more
// than any credit it can earn, so the levels that may enter end there.
// It changes only with the key of the list's last entry.
inline unsigned Search::deepest_useful_depth() {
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
}  // namespace
