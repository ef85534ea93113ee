// What the listings of the POSIX layer share with the host's reads of their
// entries: the table of open listings (one per level of a walk), the rules
// of which directories are listed, and the three calls each host's
// listing_entries file defines.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/posix/drives.h"

namespace posix {

// A walk holds one listing per level (at most 129 for a 259-character
// path), so a fixed table is enough. Each keeps its drive path, so that a
// child is opened relative to its parent's descriptor.
constexpr int max_listings = 160;

struct Listing {
    bool active;
    int fd;  // -1 where no descriptor is kept (a listing read ahead)
    std::size_t length;
    char path[260];
    int nested_count;  // entries that are other drives' roots, never given
    const char* nested_names[25];
    PlatformIdentity identity;  // while identities are read; else zero
};

extern Listing listings[max_listings];
extern int highest_listing;

// The open listing of the directory that holds `path`, or -1.
int parent_listing(const char* path);

// Opens the directory `path` names, relative to an open listing of its
// parent where there is one (during a walk, the listing opened last), so
// that the system resolves one name instead of the whole path.
int open_directory(const char* path);

// Whether a walk lists only some directories (platform_list_some): none is
// read ahead then.
bool lists_some();

// A time in nanoseconds since 1970; 0 (no identity) for one beyond the
// years 1678 to 2262 that this holds.
long long nanoseconds(long long seconds, long long nanoseconds_part);

// Reads into `identity` the identity of the directory open as `fd` while
// identities are read (platform_list_identities); else, or where the
// system cannot say, sets it to zero.
void read_identity(int fd, PlatformIdentity& identity);

// Whether the directory open as `fd`, which the drive path `path` names, is
// left out of a walk: one on another file system than its drive's root (a
// mount point, as with find -xdev), or one that others than its owner may
// not both read and enter while only what everyone may see is walked
// (platform_list_for_everyone): every user, the group's members as well as
// the others, and every user or group that its access list names. True with errno set (not 0) when the system
// could not say. Safe from several threads at once.
bool is_left_out(const Drive& drive, const char* path, int fd);

// Closes `fd`, a directory is_left_out left out: -1, or -2 as
// failed_listing when it could not say.
int left_out(int fd);

// Whether a directory that could not be opened or read for `error` is left
// out in silence: the user may not list it, or it is gone (or was replaced
// by a link) while the walk went on.
bool is_silent_listing_error(int error);

// -1 with errno `error` for a directory left out in silence, else -2.
int failed_listing(int error);

// Whether the entry `name` of the listing open as `fd`, of type `type` as
// the listing gave it, is a directory (never through a symbolic link).
bool is_directory_entry(int fd, const char* name, unsigned char type);

// The host's reads. open_entries opens what listing `handle` reads for
// `path` and sets its fd: 0, or -1 and -2 as platform_list_open.
// next_entry gives the next entry, other drives' roots included: 1, 0 at
// the end, -1 when the listing failed (errno set). close_entries ends it.
int open_entries(int handle, const char* path, const Drive& drive);
int next_entry(int handle, const char** name, unsigned char* attributes);
void close_entries(int handle);

}  // namespace posix
