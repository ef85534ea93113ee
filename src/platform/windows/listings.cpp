// Directory listings on Windows: a walk's listings, one per level, each a
// FindFirstFile search of the directory's "*", with no reparse point taken
// for a directory; and the names of the volumes that store short names in
// upper case (FAT, CDFS), given in lower case.
#include <windows.h>

#include <cstring>

#include "common/ascii.h"
#include "platform/platform.h"
#include "platform/windows/drives.h"

using windows::is_letter;
using windows::lead_bytes;
using windows::set_errno;
using windows::system_path;

namespace {

// A walk holds one listing per level (at most 129 for a 259-character path).
constexpr int max_listings = 160;

struct Listing {
    bool active;
    bool pending;     // `entry` holds an entry not yet given out
    bool lower_case;  // the names are given in lower case
    HANDLE find;      // INVALID_HANDLE_VALUE for an empty directory
    WIN32_FIND_DATAA entry;
};

Listing listings[max_listings];

// Per drive letter: 0 not yet asked, 1 names as stored, 2 names in lower
// case (the FAT and CDFS file systems, which store short names in upper
// case).
unsigned char name_case[26];

bool lower_case_names(const char* path) {
    if (!is_letter(path[0]) || path[1] != ':') return false;
    unsigned char& known = name_case[ascii_upper(path[0]) - 'A'];
    if (known == 0) {
        char type[16];
        char drive[3] = {path[0], ':', '\0'};
        bool lower = platform_fs_name(drive, type, sizeof type) == 0 &&
                     (std::strcmp(type, "FAT") == 0 || std::strcmp(type, "CDFS") == 0);
        known = lower ? 2 : 1;
    }
    return known == 2;
}

// ASCII letters of `name` in lower case; the second byte of a double-byte
// character is left alone.
void lower_name(char* name) {
    for (; *name != '\0'; ++name) {
        unsigned char byte = static_cast<unsigned char>(*name);
        if (lead_bytes[byte] && name[1] != '\0')
            ++name;
        else
            *name = ascii_lower(*name);
    }
}

// Whether `path` ends in a separator of either form.
bool ends_in_separator(const char* path) {
    const char* last = nullptr;
    for (; *path != '\0'; ++path) {
        last = path;
        if (lead_bytes[static_cast<unsigned char>(*path)] && path[1] != '\0') ++path;
    }
    return last != nullptr && (*last == '/' || *last == '\\');
}

}  // namespace

void platform_list_for_everyone(int) {}

void platform_list_ahead_only(int (*)(const char*)) {}

int platform_list_open(const char* path) {
    int handle = 0;
    while (handle < max_listings && listings[handle].active) ++handle;
    char pattern[MAX_PATH];
    std::size_t length = std::strlen(path);
    if (handle == max_listings || length + 3 > sizeof pattern ||
        system_path(path, pattern, sizeof pattern) != 0)
        return -1;
    if (!ends_in_separator(path)) pattern[length++] = '\\';
    pattern[length++] = '*';
    pattern[length] = '\0';
    Listing& listing = listings[handle];
    listing.find = FindFirstFileA(pattern, &listing.entry);
    listing.pending = listing.find != INVALID_HANDLE_VALUE;
    // An empty root has no entry at all, not even "." and "..".
    if (!listing.pending && GetLastError() != ERROR_FILE_NOT_FOUND) return -1;
    listing.lower_case = lower_case_names(path);
    listing.active = true;
    return handle;
}

int platform_list_next(int handle, const char** name, unsigned char* attributes) {
    Listing& listing = listings[handle];
    if (!listing.pending) {
        if (listing.find == INVALID_HANDLE_VALUE) return 0;
        if (!FindNextFileA(listing.find, &listing.entry)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return 0;
            set_errno(error);
            return -1;
        }
    }
    listing.pending = false;
    if (listing.lower_case) lower_name(listing.entry.cFileName);
    *name = listing.entry.cFileName;
    // A reparse point (a junction, a mount point, a symbolic link) is never
    // a directory here, so no walk loops or leaves its volume.
    DWORD kind = listing.entry.dwFileAttributes;
    *attributes = (kind & FILE_ATTRIBUTE_DIRECTORY) != 0 && (kind & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                      ? platform_directory_bit
                      : 0;
    return 1;
}

void platform_list_close(int handle) {
    Listing& listing = listings[handle];
    if (listing.find != INVALID_HANDLE_VALUE) FindClose(listing.find);
    listing.active = false;
}

int platform_names_ignore_case() { return 1; }

// Change times on Windows are not read: every rebuild is a full walk, and
// no listing reads an identity.
void platform_list_identities(int) {}

int platform_list_identity(int, PlatformIdentity*) { return 1; }

void platform_list_some(int) {}

void platform_identify(const char*, std::size_t count, PlatformIdentity* identities) {
    for (std::size_t i = 0; i < count; ++i) identities[i] = PlatformIdentity{};
}

void platform_identify_start(const char* paths, std::size_t count, PlatformIdentity* identities) {
    platform_identify(paths, count, identities);
}

void platform_identify_wait() {}

int platform_change_times_trusted(const char*) { return 0; }

long long platform_clock_now() { return 0; }

int platform_walk_context(char, char* buffer, std::size_t size) {
    if (size == 0) return 1;
    buffer[0] = '\0';
    return 0;
}
