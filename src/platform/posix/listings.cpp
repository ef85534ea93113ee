// Directory listings on POSIX hosts: a walk's listings, one per level, each
// opened relative to its parent's; the mount points and the other drives'
// roots that no walk enters; and the listings that only what every user may
// see passes (the mode bits, and an access list: access_lists.cpp). How a
// listing's entries are read is the host's: listing_entries_linux.cpp
// (getdents64, and the read-ahead of read_ahead.cpp) or
// listing_entries_portable.cpp (readdir), as CMake chooses.
#include "platform/posix/listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/access_lists.h"
#include "platform/posix/drives.h"

using posix::decode_mount_point;
using posix::Drive;
using posix::drives;
using posix::find_drive;
using posix::host_path;
using posix::Listing;
using posix::listings;

namespace posix {

Listing listings[max_listings];
int highest_listing = -1;

}  // namespace posix

namespace {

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
    // Static, as a walk's stack may be small: loaded on the walk's thread,
    // before the workers start.
    static char line[4096], escaped[PATH_MAX], point[PATH_MAX];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", escaped) != 1) continue;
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
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_MNT_ID, &status) != 0) return true;  // errno says why
    errno = 0;
    if ((status.stx_mask & STATX_MNT_ID) == 0) return true;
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
// the root's, a bind mount of the root's own file system included; true
// with errno set too when the system could not say (0 for a mount point). With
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
        if (fstat(fd, &status) != 0) return true;  // errno says why
        errno = 0;
        if (mounts.by_device && status.st_dev != drive.device) return true;
    }
    errno = 0;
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

// platform_list_for_everyone; read by the read-ahead's workers too, which
// may still read ahead of a walk that has ended as the next begins.
// This flag and the next, which the workers read at every directory, each
// have a cache line of their own: on one with the end of `listings`, which
// the walk writes, full builds took a sixth longer.
alignas(64) std::atomic<bool> for_everyone{false};

// platform_list_identities, read by the workers too; platform_list_some.
alignas(64) std::atomic<bool> identities_read{false};
bool some_listed;

// The directory that the drive path `path`, whose parent has no open
// listing, names: reached from the drive's root one name after another,
// none of them a symbolic link (nor, with openat2, a mount point), in one
// call where the system has openat2.
int open_from_root(const Drive& drive, const char* path) {
    int root = open(drive.root_length == 0 ? "/" : drive.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const char* relative = path + 3;
    if (*relative == '\0') return root;
    int fd = -1;
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    fd = static_cast<int>(syscall(SYS_openat2, root, relative, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        int error = errno;
        close(root);
        errno = error;
        return fd;
    }
#endif
    // One name at a time: each opened relative to the one before it.
    int at = root;
    char name[NAME_MAX + 1];
    while (*relative != '\0') {
        const char* slash = std::strchr(relative, '/');
        std::size_t length =
            slash == nullptr ? std::strlen(relative) : static_cast<std::size_t>(slash - relative);
        if (length > NAME_MAX) {
            close(at);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, relative, length);
        name[length] = '\0';
        fd = length == 0 ? fcntl(at, F_DUPFD_CLOEXEC, 0)
                         : openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        close(at);
        if (fd < 0) {
            errno = error;
            return -1;
        }
        at = fd;
        relative += length;
        if (*relative == '/') ++relative;
    }
    return at;
}

}  // namespace

namespace posix {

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

bool lists_some() { return some_listed; }

long long nanoseconds(long long seconds, long long nanoseconds_part) {
    constexpr long long limit = 9'000'000'000LL;  // seconds, either way
    if (seconds <= -limit || seconds >= limit) return 0;
    return seconds * 1'000'000'000LL + nanoseconds_part;
}

void read_identity(int fd, PlatformIdentity& identity) {
    identity = PlatformIdentity{};
    if (!identities_read.load(std::memory_order_relaxed)) return;
#ifdef STATX_INO
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_CTIME, &status) != 0 ||
        (status.stx_mask & (STATX_INO | STATX_CTIME)) != (STATX_INO | STATX_CTIME))
        return;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.change_time = nanoseconds(status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);
#else
    struct stat status;
    if (fstat(fd, &status) != 0) return;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.change_time = nanoseconds(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
#endif
    if (identity.change_time == 0) identity = PlatformIdentity{};
}

int open_directory(const char* path) {
    int parent = parent_listing(path);
    if (parent >= 0 && listings[parent].fd >= 0)
        return openat(listings[parent].fd, std::strrchr(path, '/') + 1,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (some_listed && path[0] != '\0' && path[1] == ':' && path[2] == '/') {
        const Drive* drive = find_drive(path[0]);
        if (drive == nullptr) {
            errno = ENOENT;
            return -1;
        }
        return open_from_root(*drive, path);
    }
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return -1;
    return open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool is_left_out(const Drive& drive, const char* path, int fd) {
    if (!for_everyone) return is_other_file_system(drive, path, fd);
    mode_t mode = 0;
    if (is_other_file_system(drive, path, fd, &mode)) return true;
    // Every user: the group's members as well as the others, and those
    // that an access list names.
    constexpr mode_t everyone = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    errno = 0;
    if ((mode & everyone) != everyone) return true;
    int granted = grants_everyone(fd);
    if (granted >= 0) errno = 0;
    return granted != 1;
}

int left_out(int fd) {
    int error = errno;
    close(fd);
    errno = error;
    return error == 0 ? -1 : failed_listing(error);
}

bool is_silent_listing_error(int error) {
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP ||
           error == EXDEV || error == ESTALE;
}

int failed_listing(int error) {
    errno = error;
    return is_silent_listing_error(error) ? -1 : -2;
}

bool is_directory_entry(int fd, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat status;
    return fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace posix

void platform_list_for_everyone(int on) { for_everyone = on != 0; }

void platform_list_identities(int on) { identities_read = on != 0; }

void platform_list_some(int on) { some_listed = on != 0; }

int platform_list_identity(int handle, PlatformIdentity* identity) {
    if (handle < 0 || handle >= posix::max_listings || !listings[handle].active) return 1;
    *identity = listings[handle].identity;
    return identity->inode == 0 ? 1 : 0;
}

int platform_list_open(const char* path) {
    int handle = 0;
    while (handle < posix::max_listings && listings[handle].active) ++handle;
    std::size_t length = std::strlen(path);
    const Drive* drive = path[0] != '\0' && path[1] == ':' ? find_drive(path[0]) : nullptr;
    if (handle == posix::max_listings || length >= sizeof listings[0].path || drive == nullptr ||
        !drive->exists)
        return -1;
    int opened = posix::open_entries(handle, path, *drive);
    if (opened != 0) return opened;
    Listing& listing = listings[handle];
    listing.active = true;
    listing.length = length;
    std::memcpy(listing.path, path, length + 1);
    find_nested_names(listing, *drive, path);
    if (handle > posix::highest_listing) posix::highest_listing = handle;
    return handle;
}

int platform_list_next(int handle, const char** name, unsigned char* attributes) {
    const Listing& listing = listings[handle];
    for (;;) {
        int got = posix::next_entry(handle, name, attributes);
        // A directory removed while it was read ends there (ENOENT), as one
        // removed before it was opened is left out.
        if (got < 0 && posix::is_silent_listing_error(errno)) return 0;
        if (got <= 0) return got;
        if (listing.nested_count == 0 || !is_nested_name(listing, *name)) return 1;
    }
}

void platform_list_close(int handle) {
    posix::close_entries(handle);
    listings[handle].active = false;
    while (posix::highest_listing >= 0 && !listings[posix::highest_listing].active) --posix::highest_listing;
}

int platform_names_ignore_case() { return 0; }
