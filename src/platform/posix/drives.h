// The drive table of the POSIX platform layer and what its files share:
// a drive is a letter standing for a host directory, its root; a drive
// path ("D:/WORK") is turned into a host path below that root. Defined in
// drives.cpp, which also holds the drive operations of platform.h.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace posix {

// One drive of the table. A root is kept canonical and without its final
// slash, so the host root "/" is the empty string and every host path is
// the root followed by the drive path's own "/...". The roots stand apart
// from the table, so that a look at every drive's flags touches one page
// of memory and not one per drive.
struct Drive {
    bool present;             // the drive is in the table
    bool exists;              // its root was found at start-up
    char* root;               // in drive_roots
    const char* stated_root;  // the root as the table states it (the environment's text)
    std::size_t root_length;
    dev_t device;                 // the file system a walk of this drive stays on
    bool has_mount_id;            // the kernel gave the root's mount id
    unsigned long long mount_id;  // the mount that holds the root, then
};

extern Drive drives[26];

// The drive of `letter` when it is in the table, else null.
Drive* find_drive(char letter);

// The current directory of `drive`, as platform_drive_cwd gives it.
int drive_cwd(const Drive& drive, char* buffer, std::size_t size);

// Turns a drive path into a host path; any other name is taken as it is.
// A character that is no drive of the table fails like a missing file.
// 0 on success, 1 with errno set.
int host_path(const char* path, char* host, std::size_t size);

// `first` and `second` one after the other into `buffer`; 1 with errno
// ENAMETOOLONG (and an empty buffer) when they do not fit.
int copy_out(char* buffer, std::size_t size, const char* first, const char* second);

// A mount point as the mount table writes it, with blanks and other
// special bytes as octal escapes ("\040"), decoded into `out`; its length.
std::size_t decode_mount_point(const char* escaped, char* out, std::size_t size);

// The name of user `uid` from the password file, or its number where the
// file has none (or none that fits `size`).
void name_user(uid_t uid, char* name, std::size_t size);

// Reads the locale (terminal.cpp), first thing at start-up.
void load_locale();

}  // namespace posix
