// The identities of known directories on POSIX hosts, read many at a time
// for a rebuild that lists only what changed: one statx per directory on a
// few threads, with the mount check of a walk; which file systems keep
// change times that prove a directory unchanged; the clock that stamps
// them; and what else, on this host, decides what a walk finds.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/drives.h"

using posix::Drive;
using posix::find_drive;

namespace {

// Fewer paths than this are read on the caller's thread alone.
constexpr std::size_t least_per_thread = 2048;

#ifdef STATX_MNT_ID
// The identity of the directory `relative` names below the root open as
// `root`, when it is one on the root's mount.
PlatformIdentity identify_one(const Drive& drive, int root, const char* relative) {
    struct statx status;
    constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MNT_ID;
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*relative == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(root, relative, flags, wanted, &status) != 0 || (status.stx_mask & wanted) != wanted ||
        !S_ISDIR(status.stx_mode) || status.stx_mnt_id != drive.mount_id)
        return PlatformIdentity{};
    PlatformIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.change_time = status.stx_ctime.tv_sec * 1000000000LL + status.stx_ctime.tv_nsec;
    return identity;
}
#endif

// Reads the identities of paths `first` .. `last` - 1, whose starts
// `starts` holds.
void identify_range(const Drive* const* drives_of, const char* const* starts, int const* roots,
                    std::size_t first, std::size_t last, PlatformIdentity* identities) {
    for (std::size_t i = first; i < last; ++i) {
        identities[i] = PlatformIdentity{};
#ifdef STATX_MNT_ID
        const char* path = starts[i];
        const Drive* drive = drives_of[i];
        if (drive != nullptr && roots[i] >= 0) identities[i] = identify_one(*drive, roots[i], path + 3);
#else
        (void)drives_of;
        (void)starts;
        (void)roots;
#endif
    }
}

// The threads to read with: ZERA2_THREADS when it is a number, else the
// processors this process may run on, at most 16.
int thread_count() {
    const char* setting = std::getenv("ZERA2_THREADS");
    if (setting != nullptr && *setting != '\0') {
        char* end;
        long value = std::strtol(setting, &end, 10);
        if (*end == '\0' && value >= 1) return value > 64 ? 64 : static_cast<int>(value);
    }
    cpu_set_t set;
    int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return count > 16 ? 16 : count;
}

// The drive roots, each opened once for the run.
int root_fds[26] = {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2,
                    -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2};

int root_of(const Drive& drive, char letter) {
    int& fd = root_fds[letter - 'A'];
    if (fd == -2) fd = open(drive.root_length == 0 ? "/" : drive.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

}  // namespace

void platform_identify(const char* paths, std::size_t count, PlatformIdentity* identities) {
    std::vector<const char*> starts(count);
    std::vector<const Drive*> drives_of(count);
    std::vector<int> roots(count);
    const char* at = paths;
    for (std::size_t i = 0; i < count; ++i) {
        starts[i] = at;
        const Drive* drive = at[0] != '\0' && at[1] == ':' && at[2] == '/' ? find_drive(at[0]) : nullptr;
        drives_of[i] = drive != nullptr && drive->exists && drive->has_mount_id ? drive : nullptr;
        roots[i] = drives_of[i] != nullptr ? root_of(*drive, at[0]) : -1;
        at += std::strlen(at) + 1;
    }
    std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(thread_count()),
                                                std::max<std::size_t>(1, count / least_per_thread));
    std::vector<std::thread> helpers;
    std::size_t share = (count + threads - 1) / threads;
    std::size_t first = share;
    for (std::size_t t = 1; t < threads && first < count; ++t, first += share) {
        std::size_t last = std::min(count, first + share);
        try {
            helpers.emplace_back(identify_range, drives_of.data(), starts.data(), roots.data(), first, last,
                                 identities);
        } catch (const std::exception&) {
            // No thread: this one reads the rest.
            identify_range(drives_of.data(), starts.data(), roots.data(), first, last, identities);
        }
    }
    identify_range(drives_of.data(), starts.data(), roots.data(), 0, std::min(count, share), identities);
    for (std::thread& helper : helpers) helper.join();
}

int platform_change_times_trusted(const char* drive_name) {
    const Drive* drive = find_drive(drive_name[0]);
    if (drive == nullptr || !drive->exists || !drive->has_mount_id) return 0;
    struct statfs status;
    if (statfs(drive->root_length == 0 ? "/" : drive->root, &status) != 0) return 0;
    // Local file systems whose ctime only the kernel sets, to the moment of
    // the change: not FAT or exFAT (a creation time), nor a network, FUSE
    // or overlay file system (another machine's or process's word).
    switch (static_cast<unsigned long>(status.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // XFS
        case 0x9123683EUL:  // Btrfs
        case 0x01021994UL:  // tmpfs
        case 0x858458F6UL:  // ramfs
        case 0xF2F52010UL:  // F2FS
        case 0x2FC12FC1UL:  // ZFS
        case 0xCA451A4EUL:  // bcachefs
        case 0x3153464AUL:  // JFS
        case 0x52654973UL:  // ReiserFS
            return 1;
        default:
            return 0;
    }
}

long long platform_clock_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int platform_walk_context(char drive, char* buffer, std::size_t size) {
    // Who lists: the rights of the user and of the groups.
    gid_t groups[NGROUPS_MAX];
    int group_count = getgroups(NGROUPS_MAX, groups);
    if (group_count < 0) group_count = 0;
    std::sort(groups, groups + group_count);
    std::size_t used = 0;
    auto add = [&](const char* format, auto... values) {
        int wrote = std::snprintf(buffer + used, size - used, format, values...);
        if (wrote < 0 || static_cast<std::size_t>(wrote) >= size - used) return false;
        used += static_cast<std::size_t>(wrote);
        return true;
    };
    if (size == 0 || !add("user %u %u %u;", static_cast<unsigned>(geteuid()),
                          static_cast<unsigned>(getegid()), static_cast<unsigned>(group_count)))
        return 1;
    for (int i = 0; i < group_count; ++i)
        if (!add("%u,", static_cast<unsigned>(groups[i]))) return 1;
    // The drive's root, and every other root, which a walk never enters.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const Drive* each = find_drive(letter);
        if (each == nullptr || !each->exists) continue;
        if (!add("%c%s=%s;", letter, letter == drive ? "*" : "", each->root_length == 0 ? "/" : each->root))
            return 1;
    }
    const Drive* own = find_drive(drive);
    if (own == nullptr || !add("on %llu %llu", static_cast<unsigned long long>(own->device), own->mount_id))
        return 1;
    return 0;
}
