// The ranked list of the best matches of a run, fed by every drive and every
// source (special targets, tree files, the live scan), and the closeness
// score of a tree-file match. A match always arrives through work_path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/globals.h"

// One ranked match.
struct Candidate {
    std::int32_t key;           // twice the score; the list ascends by key
    std::int32_t resolve;       // nonzero for "X:." and "X:..": shown with their absolute form
    std::int32_t match_offset;  // offset in path of the first matched character
    char path[path_size];       // copy of work_path at the match
};

// Entries 0 .. candidate_count - 1 are valid; equal keys keep the order in
// which they came; the entries beyond stay all zero (until clear_candidates,
// the list only grows).
extern Candidate candidates[max_candidates];
extern int candidate_count;

// Nonzero while a tree file of another user is searched: a match of it is
// listed only where the caller could list the directory that holds it, so
// that no name reaches a user who could not see it himself.
extern int only_listable;

// The score of a tree-file match, besides its depth: each level of its path
// that it shares with the current directory earns a credit, and a match on
// another drive than the current one costs more. The one place of these
// figures: score_path and the tree-file reader's scoring and pruning use
// them.
constexpr int shared_level_credit = 3;
constexpr int other_drive_cost = 5;

// The lowest score a match of `base` can reach with at most `shared_levels`
// levels shared with the current directory, on another drive or not.
// (static: every translation unit that inlines it keeps its own copy.)
static inline int lowest_score(int base, int shared_levels, bool other_drive) {
    return base - shared_level_credit * shared_levels + (other_drive ? other_drive_cost : 0);
}

// Whether a match of `score` would enter the list as it stands: the list is
// not full, or its last entry ranks worse.
static inline bool enters_list(int score) {
    return candidate_count < max_candidates || candidates[max_candidates - 1].key > 2 * score;
}

// Adds the path now in work_path with `score`, unless the list is full of
// entries that rank at least as well, (without double-byte mode) the path
// holds a byte of 0x80 or above, or (with only_listable) the caller could
// not list its parent. Only reads work_path.
void add_candidate(int score, int match_offset, int resolve);

// Adds the path now in work_path as a place the user named rather than a
// match (a path typed as a path), with score 0 and without the tests of
// add_candidate: none of its bytes was searched. Only reads work_path.
void add_named_place();

// Empties the list, every entry all zero again, for a search made anew.
void clear_candidates();

// The index of the first valid entry whose key is at least `target_key`.
int find_insert_position(int target_key);

// `base_score` less 3 for every "/" at which the path in work_path (from its
// fourth character) and `reference` (from its second) agree up to their
// first difference, plus 5 when the path is on another drive than
// current_drive. `reference` is the current directory in upper case, "/..."
// ("/" at a root), as take_rank_rule leaves it. Only reads work_path.
int score_path(const char* reference, int base_score);

// Turns `reference`, the current directory in upper case, into what
// score_path compares under the rank rule of the run. By default it stays
// as it is: the "/" that would follow its last name is never compared, so
// a directory inside the current one earns nothing for the current
// directory's own level. Under the nearer rule (nearer_rank, KIV_RANK=nearer)
// it gets that closing "/" (not at a root, and only where it fits `size`
// bytes): the own level counts as shared, and a directory inside the
// current one earns shared_level_credit more for it.
void take_rank_rule(char* reference, std::size_t size);

// Whether the environment's KIV_RANK asks for the nearer rule: "nearer";
// unset or any other text, the default rule.
bool asks_nearer_rank(const char* value);
