// Fuzzes the tree-file reader: arbitrary bytes as a tree file, searched
// with a fragment chosen by the first byte (one of the special strings, the
// empty one, or bytes of the input), with and without double-byte mode.
// After every search the candidate list must keep its invariants and equal,
// entry by entry, the list of a plain reader written here from the rules:
// every record's path rebuilt whole and its whole mirror searched. Both
// copies of the program's reader are checked, and its own record-by-record
// way (ZERA2_READER=plain).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/globals.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "search/tree_reader.h"

namespace {

// The first byte's low four bits index this table; 8 to 15 lie beyond it and take the fragment
// from the input. Letters stand in upper case because the mirror they are searched in is upper
// case.
const char* const fixed_fragments[] = {"", ".", "..", "/", "*", "A*", "/A", "AB"};

// Aborts unless each entry's path ends within its array, its key is even (twice the score), its
// match lies after the drive's two characters and not past the end of the path, and the keys never
// fall from one entry to the next.
void check_list() {
    if (candidate_count < 0 || candidate_count > max_candidates) std::abort();
    for (int i = 0; i < candidate_count; ++i) {
        const Candidate& entry = candidates[i];
        const void* end = std::memchr(entry.path, '\0', sizeof entry.path);
        if (end == nullptr || entry.key % 2 != 0) std::abort();
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - entry.path);
        if (entry.match_offset < 2 || static_cast<std::size_t>(entry.match_offset) > length) std::abort();
        if (i > 0 && candidates[i - 1].key > entry.key) std::abort();
    }
}

// The rules, plainly: returns nothing, fills the candidate list.
void plain_search(const char* data, std::size_t size, const char* fragment) {
    char reference[path_size];
    if (platform_current_dir(reference, sizeof reference) != 0) std::strcpy(reference, "/");
    // score_path folds only the path it scores, so the reference has to be in upper case
    // beforehand.
    for (char* at = reference; *at != '\0'; ++at)
        if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 32);
    const std::size_t fragment_length = std::strlen(fragment);
    // The mirror is the path in upper case without "C:", so index i in it is i + 2 in work. cut is
    // the length of the parent's path in work, and skip_below is -1 while nothing is being
    // skipped.
    std::string work = "C:";
    std::string mirror;
    int depth = 11;
    std::size_t cut = 2;
    int skip_below = -1;
    const char* end = data + size;
    const char* line = static_cast<const char*>(std::memchr(data, '\n', size));
    if (line == nullptr) return;  // the header alone, or nothing
    ++line;
    while (line < end) {
        const char* feed =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const bool complete = feed != nullptr;
        const char* stop = complete ? feed : end;
        const std::size_t text = static_cast<std::size_t>(stop - line);
        const std::size_t length = text + (complete ? 1 : 0);
        const char* next = complete ? feed + 1 : end;
        if (length < 2) {
            line = next;
            continue;
        }
        // A line of one byte has its line feed where the depth would be; that reads as 10, below
        // the root's 11, and is rejected below.
        const int depth_byte = text > 1 ? static_cast<unsigned char>(line[1]) : '\n';
        // Everything deeper than a dropped record goes with it. The first record at its depth or
        // above ends the skipping and is itself read as usual.
        if (skip_below >= 0) {
            if (depth_byte > skip_below) {
                line = next;
                continue;
            }
            skip_below = -1;
        }
        const std::string name = text > 2 ? std::string(line + 2, text - 2) : std::string();
        if (!complete || length > path_max_length || name.empty() || depth_byte < 11 ||
            name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
            // A depth byte counts for at most one level down, here as in the step below. At depth
            // 11 a bad record with byte 40 stands at 12, so records from 13 on are skipped and one
            // of 12 is read.
            skip_below = depth_byte > depth ? depth + 1 : depth_byte;
            line = next;
            continue;
        }
        if (depth_byte > depth) {
            ++depth;
            cut = work.size();
        } else {
            // Each level up cuts the path to its parent and finds the parent's own parent. From
            // "C:/A/B/C" at depth 13 with cut 6, a byte of 11 leaves "C:/A" and cut 2, so the new
            // name replaces "A".
            while (depth_byte < depth) {
                --depth;
                work.resize(cut);
                std::size_t slash = work.rfind('/');
                cut = slash != std::string::npos && slash >= 2 ? slash : 2;
            }
        }
        line = next;
        // The depth has already moved to this record, so work and mirror are cut to the parent for
        // a sibling to follow, and only deeper records are skipped.
        if (cut + 1 + name.size() > path_max_length) {
            work.resize(cut);
            mirror.resize(cut - 2);
            skip_below = depth;
            continue;
        }
        work.resize(cut);
        work += '/';
        work += name;
        // The parent's part is kept rather than rebuilt, because it carries the marks of earlier
        // matches.
        mirror.resize(cut - 2);
        mirror += '/';
        for (char c : name) mirror += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        std::size_t hit = fragment_length == 0 ? 0 : mirror.find(fragment);
        if (hit == std::string::npos) continue;
        // A match at the start of a name scores one better: "APPS" in "/OS2/APPS" at depth 12 is
        // hit 5 and gives base 11. A hit at 0 has no byte before it to look at.
        int base = depth - (hit > 0 && mirror[hit - 1] == '/' ? 1 : 0);
        std::memcpy(work_path, work.c_str(), work.size() + 1);
        add_candidate(score_path(reference, base), static_cast<int>(hit) + 2, 0);
        mirror[hit] = '*';
    }
}

struct Snapshot {
    int count;
    Candidate entries[max_candidates];
};

Snapshot snapshot() {
    Snapshot taken;
    taken.count = candidate_count;
    std::memcpy(taken.entries, candidates, sizeof candidates);
    return taken;
}

// Paths are compared up to their NUL and entries up to the count, so leftover bytes beyond either
// make no difference.
bool same(const Snapshot& one, const Snapshot& other) {
    if (one.count != other.count) return false;
    for (int i = 0; i < one.count; ++i) {
        const Candidate& a = one.entries[i];
        const Candidate& b = other.entries[i];
        if (a.key != b.key || a.match_offset != b.match_offset || a.resolve != b.resolve ||
            std::strcmp(a.path, b.path) != 0)
            return false;
    }
    return true;
}

// The entries of a list, for the report of a difference.
void show(const char* which, const Snapshot& list) {
    for (int i = 0; i < list.count; ++i)
        std::fprintf(stderr, "%-4s key %d offset %d [%s]\n", which, list.entries[i].key,
                     list.entries[i].match_offset, list.entries[i].path);
}

void clear_list() {
    std::memset(candidates, 0, sizeof candidates);
    candidate_count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform_start();
    current_drive = platform_current_drive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    char fragment[64];
    std::size_t at = 1;
    std::size_t mode = data[0] & 0x0F;
    if (mode < std::size(fixed_fragments)) {
        std::strcpy(fragment, fixed_fragments[mode]);
    } else {
        std::size_t length = 0;
        // For the bytes 0x08, "ab", 0 the fragment is "AB" and the tree file starts at index 4.
        while (at < size && data[at] != 0 && length + 1 < sizeof fragment) {
            char c = static_cast<char>(data[at++]);
            fragment[length++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        }
        fragment[length] = '\0';
        if (at < size) ++at;
    }
    // Set before both readers run, since add_candidate refuses paths with high bytes outside
    // double-byte mode.
    dbcs_active = (data[0] & 0x80) != 0;
    if (at >= size) return 0;

    static char file[1 << 20];
    std::size_t length = size - at < sizeof file ? size - at : sizeof file;
    std::memcpy(file, data + at, length);

    clear_list();
    work_path[0] = 'C';
    work_path[1] = ':';
    plain_search(file, length, fragment);
    const Snapshot expected = snapshot();

    // The expected list is made once; each reader gets a fresh stream over the same bytes and an
    // empty list.
    for (const char* reader : {"", "baseline", "plain"}) {
        open_stream = fmemopen(file, length, "rb");
        if (open_stream == nullptr) return 0;
        setenv("ZERA2_READER", reader, 1);
        clear_list();
        // The drive search leaves the drive letter and ":" in work_path.
        work_path[0] = 'C';
        work_path[1] = ':';
        search_tree_file(fragment);
        std::fclose(open_stream);
        open_stream = nullptr;
        // This comes before the comparison, which needs every path to end in a NUL.
        check_list();
        const Snapshot got = snapshot();
        if (!same(got, expected)) {
            show("want", expected);
            show("got", got);
            std::abort();
        }
    }
    return 0;
}
