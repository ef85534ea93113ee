// KIV_PRUNE: parsing the setting into names and drive paths, and the test a
// walk makes for every subdirectory it meets while the list is not empty.
#include "tree/prune.h"

#include <cstring>

#include "common/ascii.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equal(const char* a, const char* b, std::size_t length, bool ignore_case) {
    if (!ignore_case) return std::memcmp(a, b, length) == 0;
    for (std::size_t i = 0; i < length; ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Copies one entry into the list's storage in its kept form; false when it
// is malformed or does not fit.
bool add_entry(const char* text, std::size_t length, PruneList& list, std::size_t& used) {
    if (list.count == PruneList::max_entries || used + length + 1 > sizeof list.storage) return false;
    char* out = list.storage + used;
    std::memcpy(out, text, length);
    bool is_path = length >= 2 && is_letter(text[0]) && text[1] == ':';
    if (is_path) {
        out[0] = ascii_upper(out[0]);
        for (std::size_t i = 2; i < length; ++i)
            if (out[i] == '\\') out[i] = '/';
        while (length > 3 && out[length - 1] == '/') --length;
        // "X:/" alone names the drive itself, which no walk passes by.
        if (length < 4 || out[2] != '/' || out[3] == '/') return false;
    } else {
        if (std::memchr(out, '/', length) != nullptr || std::memchr(out, '\\', length) != nullptr)
            return false;
        if ((length == 1 && out[0] == '.') || (length == 2 && out[0] == '.' && out[1] == '.')) return false;
    }
    out[length] = '\0';
    list.entries[list.count++] = {out, length, is_path};
    used += length + 1;
    return true;
}

}  // namespace

void parse_prune_list(const char* setting, PruneList& list,
                      void (*reject)(const char* entry, std::size_t length)) {
    list.count = 0;
    std::size_t used = 0;
    for (const char* at = setting; at != nullptr && *at != '\0';) {
        while (is_blank(*at)) ++at;
        const char* end = at;
        while (*end != '\0' && !is_blank(*end)) ++end;
        std::size_t length = static_cast<std::size_t>(end - at);
        if (length > 0 && !add_entry(at, length, list, used)) reject(at, length);
        at = end;
    }
}

bool is_pruned(const PruneList& list, const char* name, std::size_t length, const char* path,
               bool ignore_case) {
    std::size_t path_length = 0;
    for (int i = 0; i < list.count; ++i) {
        const PruneList::Entry& entry = list.entries[i];
        if (!entry.is_path) {
            if (entry.length == length && equal(entry.text, name, length, ignore_case)) return true;
            continue;
        }
        if (path_length == 0) path_length = std::strlen(path);
        if (entry.length == path_length && ascii_upper(path[0]) == entry.text[0] &&
            equal(entry.text + 1, path + 1, path_length - 1, ignore_case))
            return true;
    }
    return false;
}
