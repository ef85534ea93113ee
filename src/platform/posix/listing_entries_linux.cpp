// The entries of a listing on Linux: raw getdents64 blocks over the
// listing's descriptor, with no allocation and no copy; and, where the
// read-ahead serves a walk (read_ahead.cpp), the subdirectories it read
// ahead of the walk on its pool of threads, in the same order.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/listings.h"
#include "platform/posix/read_ahead.h"

namespace {

// One block of raw directory entries per level: only the levels a walk
// reaches are ever touched (all zero at start: no initialiser touches them).
constexpr std::size_t block_size = 16384;

struct Block {
    long filled;
    long at;
    alignas(8) char data[block_size];
};

Block blocks[posix::max_listings];

// The listings that the read-ahead serves, by handle; null for the others.
read_ahead::Node* ahead[posix::max_listings];

// Whether the directory open as `fd` may be listed (for the read-ahead),
// with its identity.
bool may_list(const char* path, int fd, PlatformIdentity& identity) {
    const posix::Drive* drive = posix::find_drive(path[0]);
    if (drive == nullptr || posix::is_left_out(*drive, path, fd)) return false;
    posix::read_identity(fd, identity);
    return true;
}

// Opens the listing `handle` of `path` through the read-ahead: the
// subdirectory that a listing it serves gave last, or the first listing of
// a walk. 0; -1 or -2 as platform_list_open when the directory cannot be
// listed; -3 when the read-ahead does not serve it.
int open_ahead(int handle, const char* path, const posix::Drive& drive) {
    if (!read_ahead::enabled() || posix::lists_some()) return -3;
    read_ahead::Node* node;
    int parent = posix::parent_listing(path);
    if (parent >= 0 && ahead[parent] != nullptr) {
        const char* last = read_ahead::last_given(ahead[parent]);
        if (last == nullptr || std::strcmp(last, std::strrchr(path, '/') + 1) != 0) return -3;
        node = read_ahead::open_child(ahead[parent], path);
        if (node == nullptr) return errno == 0 ? -1 : -2;
        posix::listings[handle].identity = read_ahead::identity(node);
    } else if (posix::highest_listing < 0 && path[2] == '/') {
        int fd = posix::open_directory(path);
        if (fd < 0) return posix::failed_listing(errno);
        if (posix::is_left_out(drive, path, fd)) return posix::left_out(fd);
        posix::read_identity(fd, posix::listings[handle].identity);
        node = read_ahead::open_walk(path, fd, may_list);
        if (node == nullptr) {
            close(fd);
            return -3;
        }
    } else {
        return -3;
    }
    ahead[handle] = node;
    return 0;
}

}  // namespace

namespace posix {

int open_entries(int handle, const char* path, const Drive& drive) {
    int served = open_ahead(handle, path, drive);
    if (served != -3) {
        listings[handle].fd = -1;
        return served;
    }
    int fd = open_directory(path);
    if (fd < 0) return failed_listing(errno);
    if (is_left_out(drive, path, fd)) return left_out(fd);
    read_identity(fd, listings[handle].identity);
    blocks[handle].filled = 0;
    blocks[handle].at = 0;
    listings[handle].fd = fd;
    return 0;
}

int next_entry(int handle, const char** name, unsigned char* attributes) {
    if (ahead[handle] != nullptr) {
        // Subdirectories only, read ahead.
        *name = read_ahead::next_name(ahead[handle]);
        *attributes = platform_directory_bit;
        if (*name != nullptr) return 1;
        errno = read_ahead::listing_error(ahead[handle]);
        return errno == 0 ? 0 : -1;
    }
    Block& block = blocks[handle];
    if (block.at >= block.filled) {
        block.filled = getdents64(listings[handle].fd, block.data, sizeof block.data);
        block.at = 0;
        if (block.filled <= 0) return block.filled < 0 ? -1 : 0;
    }
    auto* entry = reinterpret_cast<struct dirent64*>(block.data + block.at);
    block.at += entry->d_reclen;
    *name = entry->d_name;
    *attributes =
        is_directory_entry(listings[handle].fd, entry->d_name, entry->d_type) ? platform_directory_bit : 0;
    return 1;
}

void close_entries(int handle) {
    if (ahead[handle] != nullptr) {
        read_ahead::close_listing(ahead[handle]);
        ahead[handle] = nullptr;
    } else {
        close(listings[handle].fd);
    }
}

}  // namespace posix

void platform_list_ahead_only(int (*enters)(const char* path)) { read_ahead::read_only(enters); }
