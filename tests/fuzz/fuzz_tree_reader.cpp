// Fuzzes the tree-file reader: arbitrary bytes as a tree file, searched
// with a fragment chosen by the first byte (one of the special strings, the
// empty one, or bytes of the input), with and without double-byte mode.
// After every search the candidate list must keep its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/globals.h"
#include "platform/platform.h"
#include "search/candidates.h"
#include "search/tree_reader.h"

namespace {

const char* const fixed_fragments[] = {"", ".", "..", "/", "*", "A*", "/A", "AB"};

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
        while (at < size && data[at] != 0 && length + 1 < sizeof fragment) {
            char c = static_cast<char>(data[at++]);
            fragment[length++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        }
        fragment[length] = '\0';
        if (at < size) ++at;
    }
    dbcs_active = (data[0] & 0x80) != 0;
    if (at >= size) return 0;

    static char file[1 << 20];
    std::size_t length = size - at < sizeof file ? size - at : sizeof file;
    std::memcpy(file, data + at, length);
    open_file = fmemopen(file, length, "rb");
    if (open_file == nullptr) return 0;
    std::memset(candidates, 0, sizeof candidates);
    candidate_count = 0;
    // The drive search leaves the drive letter and ":" in work_path.
    work_path[0] = 'C';
    work_path[1] = ':';
    search_tree_file(fragment);
    std::fclose(open_file);
    open_file = nullptr;
    check_list();
    return 0;
}
