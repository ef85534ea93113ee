// Directory listings on POSIX hosts: a walk's listings, one per level, each
// opened relative to its parent's; the mount points and the other drives'
// roots that no walk enters; and the listings that only what every user may
// see passes. Beside it, read_ahead.cpp reads listings ahead of the walk on
// a pool of threads (Linux).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/drives.h"
#ifdef __linux__
#include "platform/posix/read_ahead.h"
#endif

using posix::decode_mount_point;
using posix::Drive;
using posix::drives;
using posix::find_drive;
using posix::host_path;

namespace {

// A walk holds one listing per level (at most 129 for a 259-character path),
// so a fixed table is enough; only the levels a walk reaches are ever
// touched. Each keeps its drive path, so that a child is opened relative to
// its parent's descriptor, and its own block of raw directory entries.
constexpr std::size_t listing_block = 16384;

struct Listing {
    bool active;  // all zero at start: no initialiser touches the blocks
    int fd;
    std::size_t length;
    char path[260];
    int nested_count;  // entries that are other drives' roots, never given
    const char* nested_names[25];
#ifdef __linux__
    long filled;
    long at;
    alignas(8) char block[listing_block];
#else
    DIR* dir;
#endif
};

constexpr int max_listings = 160;
Listing listings[max_listings];
int highest_listing = -1;

#ifdef __linux__
// The listings that the read-ahead serves, by handle; null for the others.
read_ahead::Node* ahead[max_listings];
#endif

// Mount points below each drive's root, read once from the mount table:
// listing one of them fails, so no walk leaves its drive. Where the kernel
// gives mount ids, the table only says whether there is any; elsewhere a
// directory is a mount point when the table names it, and where the table
// cannot be read or its mount points below the root fill more than `text`,
// when its device is not the root's (which misses bind mounts).
struct Submounts {
    bool loaded;
    bool by_device;
    int count;
    std::size_t used;
    char text[8192];  // the host paths, each with its NUL
};

Submounts submounts[26];

void load_submounts(const Drive& drive, Submounts& found) {
    found.loaded = true;
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        found.by_device = true;
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char escaped[PATH_MAX];
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", escaped) != 1) continue;
        char point[PATH_MAX];
        std::size_t out = decode_mount_point(escaped, point, sizeof point);
        if (std::strncmp(point, drive.root, drive.root_length) != 0 || point[drive.root_length] != '/' ||
            point[drive.root_length + 1] == '\0')
            continue;
        if (out >= sizeof found.text - found.used) {
            found.by_device = true;
            break;
        }
        std::memcpy(found.text + found.used, point, out + 1);
        found.used += out + 1;
        ++found.count;
    }
    std::fclose(table);
}

// Whether the drive path `path` names one of the mount points of `mounts`.
bool is_listed_mount_point(const Submounts& mounts, const char* path) {
    if (mounts.count == 0) return false;
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return true;
    std::size_t length = std::strlen(host);
    while (length > 1 && host[length - 1] == '/') host[--length] = '\0';
    for (std::size_t at = 0; at < mounts.used; at += std::strlen(mounts.text + at) + 1)
        if (std::strcmp(mounts.text + at, host) == 0) return true;
    return false;
}

#ifdef STATX_MNT_ID
// Whether the directory open as `fd` is the root of another mount than
// `drive`'s root, told by the mount ids; `mode` as below.
bool is_other_mount(const Drive& drive, int fd, mode_t* mode) {
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0)
        return true;
    // Another mount is entered only through its root: a directory below
    // that root (a live scan that begins at a current directory inside the
    // mount) is listed, as a mount table would have it.
    if (status.stx_mnt_id != drive.mount_id && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return true;
    if (mode != nullptr) *mode = status.stx_mode;
    return false;
}
#endif

// Whether the directory open as `fd`, which the drive path `path` names,
// is a mount point below its drive's root: the root of another mount than
// the root's, a bind mount of the root's own file system included. With
// `mode` set, it also receives the directory's mode bits when the answer
// is no. It is called from the read-ahead's workers too, at once: a
// drive's Submounts is loaded at the walk's first listing, before the
// workers start, and only read afterwards. Where the mount table names no
// mount point below the root, nothing is asked of the system unless `mode`
// is wanted.
bool is_other_file_system(const Drive& drive, const char* path, int fd, mode_t* mode = nullptr) {
    Submounts& mounts = submounts[&drive - drives];
    if (!mounts.loaded) load_submounts(drive, mounts);
    if (mounts.count == 0 && !mounts.by_device && mode == nullptr) return false;
#ifdef STATX_MNT_ID
    if (drive.has_mount_id) return is_other_mount(drive, fd, mode);
#endif
    struct stat status;
    if (mounts.by_device || mode != nullptr) {
        if (fstat(fd, &status) != 0 || (mounts.by_device && status.st_dev != drive.device)) return true;
    }
    if (!mounts.by_device && is_listed_mount_point(mounts, path)) return true;
    if (mode != nullptr) *mode = status.st_mode;
    return false;
}

// The roots of the other drives that lie inside each drive's root, found
// at the drive's first listing: a walk never enters them, so that it walks
// each directory under one drive only, the one whose root holds it most
// closely (as the current drive is chosen).
struct Nested {
    bool loaded;
    int count;
    const Drive* inner[25];
};

Nested nested[26];

const Nested& nested_roots(const Drive& outer) {
    Nested& found = nested[&outer - drives];
    if (found.loaded) return found;
    found.loaded = true;
    for (const Drive& inner : drives) {
        if (&inner == &outer || !inner.present || !inner.exists) continue;
        if (inner.root_length > outer.root_length &&
            std::strncmp(inner.root, outer.root, outer.root_length) == 0 &&
            inner.root[outer.root_length] == '/')
            found.inner[found.count++] = &inner;
    }
    return found;
}

// Notes in `listing` the names of its entries that are other drives' roots.
void find_nested_names(Listing& listing, const Drive& drive, const char* path) {
    listing.nested_count = 0;
    const Nested& found = nested_roots(drive);
    if (found.count == 0) return;
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return;
    std::size_t length = std::strlen(host);
    while (length > 0 && host[length - 1] == '/')
        --length;  // "/" itself: the empty string, as roots are kept
    for (int i = 0; i < found.count; ++i) {
        const char* root = found.inner[i]->root;
        const char* slash = std::strrchr(root, '/');
        if (static_cast<std::size_t>(slash - root) == length && std::strncmp(root, host, length) == 0)
            listing.nested_names[listing.nested_count++] = slash + 1;
    }
}

bool is_nested_name(const Listing& listing, const char* name) {
    for (int i = 0; i < listing.nested_count; ++i)
        if (std::strcmp(listing.nested_names[i], name) == 0) return true;
    return false;
}

// Opens the directory `path` names, relative to an open listing of its
// parent where there is one (during a walk, the listing opened last), so
// that the system resolves one name instead of the whole path.
// The open listing of the directory that holds `path`, or -1.
int parent_listing(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return -1;
    std::size_t parent_length = static_cast<std::size_t>(slash - path);
    if (parent_length == 2) parent_length = 3;  // the root keeps its slash
    for (int i = highest_listing; i >= 0; --i) {
        const Listing& parent = listings[i];
        if (parent.active && parent.length == parent_length &&
            std::memcmp(parent.path, path, parent_length) == 0)
            return i;
    }
    return -1;
}

int open_directory(const char* path) {
    int parent = parent_listing(path);
    if (parent >= 0 && listings[parent].fd >= 0)
        return openat(listings[parent].fd, std::strrchr(path, '/') + 1,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return -1;
    return open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

namespace {

bool for_everyone;  // platform_list_for_everyone

// Whether the directory open as `fd`, which the drive path `path` names, is
// left out of a walk: one on another file system than its drive's root (a
// mount point, as with find -xdev), or one that others than its owner may
// not both read and enter while only what everyone may see is walked.
bool is_left_out(const Drive& drive, const char* path, int fd) {
    if (!for_everyone) return is_other_file_system(drive, path, fd);
    mode_t mode = 0;
    if (is_other_file_system(drive, path, fd, &mode)) return true;
    return (mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH);
}

// What a failure to open a directory for listing gives: -1 for a directory
// left out in silence, -2 for a failure of the walk.
int failed_listing(int error) {
#ifdef __linux__
    bool silent = read_ahead::is_silent_error(error);
#else
    bool silent = error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
#endif
    errno = error;
    return silent ? -1 : -2;
}

#ifdef __linux__
// Whether the directory open as `fd` may be listed (for the read-ahead).
bool may_list(const char* path, int fd) {
    const Drive* drive = find_drive(path[0]);
    return drive != nullptr && !is_left_out(*drive, path, fd);
}

// Opens the listing `handle` of `path` through the read-ahead: the
// subdirectory that a listing it serves gave last, or the first listing of
// a walk. The handle; -1 or -2 as platform_list_open when the directory
// cannot be listed; -3 when the read-ahead does not serve it.
int open_ahead(int handle, const char* path, const Drive& drive) {
    if (!read_ahead::enabled()) return -3;
    read_ahead::Node* node;
    int parent = parent_listing(path);
    if (parent >= 0 && ahead[parent] != nullptr) {
        const char* last = read_ahead::last_given(ahead[parent]);
        if (last == nullptr || std::strcmp(last, std::strrchr(path, '/') + 1) != 0) return -3;
        node = read_ahead::open_child(ahead[parent], path);
        if (node == nullptr) return errno == 0 ? -1 : -2;
    } else if (highest_listing < 0 && path[2] == '/') {
        int fd = open_directory(path);
        if (fd < 0) return failed_listing(errno);
        if (is_left_out(drive, path, fd)) {
            close(fd);
            return -1;
        }
        node = read_ahead::open_walk(path, fd, may_list);
        if (node == nullptr) {
            close(fd);
            return -3;
        }
    } else {
        return -3;
    }
    ahead[handle] = node;
    return handle;
}
#endif

}  // namespace

void platform_list_for_everyone(int on) { for_everyone = on != 0; }

int platform_list_open(const char* path) {
    int handle = 0;
    while (handle < max_listings && listings[handle].active) ++handle;
    std::size_t length = std::strlen(path);
    const Drive* drive = path[0] != '\0' && path[1] == ':' ? find_drive(path[0]) : nullptr;
    if (handle == max_listings || length >= sizeof listings[0].path || drive == nullptr || !drive->exists)
        return -1;
    Listing& listing = listings[handle];
#ifdef __linux__
    int served = open_ahead(handle, path, *drive);
    if (served == -1 || served == -2) return served;
    if (served == handle) {
        listing.fd = -1;
    } else {
#endif
        int fd = open_directory(path);
        if (fd < 0) return failed_listing(errno);
        if (is_left_out(*drive, path, fd)) {
            close(fd);
            return -1;
        }
#ifdef __linux__
        listing.filled = 0;
        listing.at = 0;
#else
    listing.dir = fdopendir(fd);
    if (listing.dir == nullptr) {
        int error = errno;
        close(fd);
        return failed_listing(error);
    }
#endif
        listing.fd = fd;
#ifdef __linux__
    }
#endif
    listing.active = true;
    listing.length = length;
    std::memcpy(listing.path, path, length + 1);
    find_nested_names(listing, *drive, path);
    if (handle > highest_listing) highest_listing = handle;
    return handle;
}

namespace {

// The next entry of a listing, other drives' roots included: 1, 0 at the
// end, -1 when the listing failed (errno set).
int next_entry(int handle, const char** name, unsigned char* attributes) {
    Listing& listing = listings[handle];
#ifdef __linux__
    if (ahead[handle] != nullptr) {
        // Subdirectories only, read ahead.
        *name = read_ahead::next_name(ahead[handle]);
        *attributes = platform_directory_bit;
        if (*name != nullptr) return 1;
        errno = read_ahead::listing_error(ahead[handle]);
        return errno == 0 ? 0 : -1;
    }
    // Raw entries, a block at a time: no allocation and no copy.
    if (listing.at >= listing.filled) {
        listing.filled = getdents64(listing.fd, listing.block, sizeof listing.block);
        listing.at = 0;
        if (listing.filled <= 0) return listing.filled < 0 ? -1 : 0;
    }
    auto* entry = reinterpret_cast<struct dirent64*>(listing.block + listing.at);
    listing.at += entry->d_reclen;
#else
    errno = 0;
    struct dirent* entry = readdir(listing.dir);
    if (entry == nullptr) return errno == 0 ? 0 : -1;
#endif
    *name = entry->d_name;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        directory =
            fstatat(listing.fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    *attributes = directory ? platform_directory_bit : 0;
    return 1;
}

}  // namespace

int platform_list_next(int handle, const char** name, unsigned char* attributes) {
    const Listing& listing = listings[handle];
    for (;;) {
        int got = next_entry(handle, name, attributes);
        if (got <= 0) return got;
        if (listing.nested_count == 0 || !is_nested_name(listing, *name)) return 1;
    }
}

void platform_list_close(int handle) {
    Listing& listing = listings[handle];
#ifdef __linux__
    if (ahead[handle] != nullptr) {
        read_ahead::close_listing(ahead[handle]);
        ahead[handle] = nullptr;
    } else {
        close(listing.fd);
    }
#else
    closedir(listing.dir);
#endif
    listing.active = false;
    while (highest_listing >= 0 && !listings[highest_listing].active) --highest_listing;
}

int platform_names_ignore_case() { return 0; }
