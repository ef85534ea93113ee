// Access lists (POSIX ACLs) on directories, for the walks that record only
// what every user may see: whether a directory's list takes from some user
// the read and search rights that its mode bits give everyone.
#pragma once

#include <cstddef>

namespace posix {

// Whether the access list `data` (`size` bytes, as the system keeps it in
// the attribute system.posix_acl_access: a version 2 header, then entries
// of tag, rights and id) lets every user read and search the directory:
// every named user, the owning group, every named group, the mask and the
// others hold read and search rights. False for a list that is not well
// formed.
bool access_list_grants_everyone(const unsigned char* data, std::size_t size);

// Whether the access list of the directory open as `fd` lets every user
// read and search it: 1, also where it has none or its file system keeps
// none; 0 when it does not; -1, errno set, when the system could not say.
// Safe from several threads at once.
int grants_everyone(int fd);

}  // namespace posix
