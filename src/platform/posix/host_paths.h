// What the POSIX files of the platform layer share: the translation of a
// drive path into a host path, and the copy that fails on a path too long.
// Defined with the drive table in platform_posix.cpp.
#pragma once

#include <cstddef>

namespace posix {

// Turns a drive path into a host path; any other name is taken as it is.
// A character that is no drive of the table fails like a missing file.
// 0 on success, 1 with errno set.
int host_path(const char* path, char* host, std::size_t size);

// `first` and `second` one after the other into `buffer`; 1 with errno
// ENAMETOOLONG (and an empty buffer) when they do not fit.
int copy_out(char* buffer, std::size_t size, const char* first, const char* second);

}  // namespace posix
