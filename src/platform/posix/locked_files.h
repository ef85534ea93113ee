// What the locked files of the POSIX layer share with the replacement of
// a tree file: the locks, who holds them, and the opens that never block.
// Defined in locked_files.cpp.
#pragma once

#include <sys/stat.h>

#include <cstdio>

namespace posix {

// The last open met a lock of the caller's own (platform_open_was_refused).
extern bool open_refused;

// Whether a process of user `owner` holds a flock lock on the file that
// `status` describes (an exclusive one, when `writers_only`). Where the
// system does not tell who holds its locks, every holder counts.
bool held_by_user(const struct stat& status, uid_t owner, bool writers_only);

// Takes `lock` on `fd`, the file `status` describes, without waiting.
// False when a process of `owner` holds a lock in the way; a lock only
// other users hold is passed by, and the file is then used unlocked.
bool take_lock(int fd, const struct stat& status, int lock, uid_t owner);

bool same_file(const struct stat& a, const struct stat& b);

// Opens the file `host` names for reading: a regular file, reached without
// a link at its name, and never a FIFO or device that could block the open
// or the reads. -1 with errno set: EISDIR for a directory, ENXIO for any
// other file that is not a regular one.
int open_regular(const char* host, struct stat& status, int flags = 0, mode_t mode = 0);

// A stream on `fd`, or null with `fd` closed and errno kept.
std::FILE* stream_or_close(int fd, const char* mode);

// Whether a build of the caller's holds the temporary file `temporary`: a
// regular file that a process of the caller's holds locked.
bool is_build_at_work(const char* temporary);

}  // namespace posix
