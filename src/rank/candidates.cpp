// The ranked list: a fixed array of 16 entries kept sorted by insertion;
// and the score rule, the default one and the nearer one of KIV_RANK.
#include "rank/candidates.h"

#include <cstring>

#include "common/ascii.h"
#include "platform/platform.h"

Candidate candidates[max_candidates];
int candidate_count;
int only_listable;

namespace {

// Whether the caller may list the parent of the path in work_path, asked
// of the system once for a run of matches in the same directory.
bool parent_is_listable() {
    static char last_parent[path_size];
    static bool last_answer;
    const char* slash = std::strrchr(work_path, '/');
    std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - work_path);
    if (length == 0) return false;
    if (std::memcmp(last_parent, work_path, length) == 0 && last_parent[length] == '\0') return last_answer;
    last_answer = platform_may_list_parent(work_path) != 0;
    std::memcpy(last_parent, work_path, length);
    last_parent[length] = '\0';
    return last_answer;
}

// Puts the path in work_path at `position`, the entries from there on one
// place back and the last of a full list lost.
void insert_candidate(int position, int key, int match_offset, int resolve) {
    int last = candidate_count < max_candidates ? candidate_count : max_candidates - 1;
    for (int i = last - 1; i >= position; --i) candidates[i + 1] = candidates[i];
    if (candidate_count < max_candidates) ++candidate_count;
    Candidate& entry = candidates[position];
    entry.key = key;
    entry.resolve = resolve;
    entry.match_offset = match_offset;
    std::memcpy(entry.path, work_path, std::strlen(work_path) + 1);
}

}  // namespace

void clear_candidates() {
    std::memset(candidates, 0, sizeof candidates);
    candidate_count = 0;
}

int find_insert_position(int target_key) {
    int low = 0;
    int high = candidate_count - 1;
    int result = 0;
    while (low <= high) {
        int middle = (low + high) / 2;
        if (candidates[middle].key >= target_key) {
            high = middle - 1;
            result = middle;
        } else {
            low = middle + 1;
            result = low;
        }
    }
    return result;
}

void add_candidate(int score, int match_offset, int resolve) {
    int key = 2 * score;
    // Asking for the odd key + 1 puts a new entry behind all of equal score.
    int position = find_insert_position(key + 1);
    if (position >= max_candidates) return;
    if (dbcs_active == 0) {
        for (const char* at = work_path; *at != '\0'; ++at)
            if (static_cast<unsigned char>(*at) >= 0x80) return;
    }
    if (only_listable != 0 && !parent_is_listable()) return;
    insert_candidate(position, key, match_offset, resolve);
}

void add_named_place() {
    int position = find_insert_position(1);
    if (position < max_candidates) insert_candidate(position, 0, 2, 0);
}

int score_path(const char* reference, int base_score) {
    int score = base_score;
    if (std::strlen(work_path) > 3 && reference[0] != '\0') {
        const char* path = work_path + 3;
        for (const char* ref = reference + 1; *path != '\0' && *ref != '\0'; ++path, ++ref) {
            char c = ascii_upper(*path);
            if (c != *ref) break;
            if (c == '/') score -= shared_level_credit;
        }
    }
    if (work_path[0] != current_drive) score += other_drive_cost;
    return score;
}

void take_rank_rule(char* reference, std::size_t size) {
    if (nearer_rank == 0) return;
    std::size_t length = std::strlen(reference);
    // The root, "/", is the one reference that ends in "/" already.
    if (length == 0 || reference[length - 1] == '/' || length + 2 > size) return;
    reference[length] = '/';
    reference[length + 1] = '\0';
}

bool asks_nearer_rank(const char* value) { return value != nullptr && std::strcmp(value, "nearer") == 0; }
