// Access lists (POSIX ACLs) read as the kernel keeps them, in the extended
// attribute system.posix_acl_access: no library, one call per directory,
// and none of it where the host has no extended attributes.
#include "platform/posix/access_lists.h"

#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

namespace posix {
namespace {

constexpr std::uint32_t list_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;  // tag (2 bytes), rights (2), id (4)

// The tags of the entries, and the rights that listing a folder takes.
constexpr unsigned user = 0x02, owning_group = 0x04, group = 0x08, mask = 0x10, others = 0x20;
constexpr unsigned read_and_search = 04 | 01;

unsigned little_endian(const unsigned char* at, int bytes) {
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

}  // namespace

bool access_list_grants_everyone(const unsigned char* data, std::size_t size) {
    if (size < header_size || (size - header_size) % entry_size != 0 ||
        little_endian(data, 4) != list_version)
        return false;
    // The mask bounds the named entries and the owning group: with read and
    // search rights itself, it leaves them theirs.
    for (std::size_t at = header_size; at < size; at += entry_size) {
        unsigned tag = little_endian(data + at, 2), rights = little_endian(data + at + 2, 2);
        if ((tag == user || tag == owning_group || tag == group || tag == mask || tag == others) &&
            (rights & read_and_search) != read_and_search)
            return false;
    }
    return true;
}

int grants_everyone(int fd) {
#if defined(__linux__)
    // Four entries and a mask fit here; a longer list is read again whole.
    unsigned char small[header_size + 8 * entry_size];
    ssize_t got = fgetxattr(fd, "system.posix_acl_access", small, sizeof small);
    if (got >= 0) return access_list_grants_everyone(small, static_cast<std::size_t>(got)) ? 1 : 0;
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return 1;
    for (int attempt = 0; errno == ERANGE && attempt < 4; ++attempt) {
        got = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
        if (got < 0) break;
        try {
            std::vector<unsigned char> whole(static_cast<std::size_t>(got) + entry_size);
            got = fgetxattr(fd, "system.posix_acl_access", whole.data(), whole.size());
            if (got >= 0)
                return access_list_grants_everyone(whole.data(), static_cast<std::size_t>(got)) ? 1 : 0;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
    }
    // Removed since the first call: none now.
    if (errno == ENODATA) return 1;
    return -1;
#else
    (void)fd;
    return 1;
#endif
}

}  // namespace posix
