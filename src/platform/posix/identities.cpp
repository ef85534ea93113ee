// The identities of known directories on POSIX hosts, read many at a time
// for a rebuild that lists only what changed: one statx per directory on a
// few threads, with the mount check of a walk; which file systems keep
// change times that prove a directory unchanged; the clock that stamps
// them; and what else, on this host, decides what a walk finds.
#include <fcntl.h>
#ifdef __linux__
#include <linux/capability.h>
#endif
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/drives.h"
#include "platform/posix/identities.h"
#include "platform/posix/listings.h"

using posix::Drive;
using posix::find_drive;

namespace {

// Fewer paths than this are read on the caller's thread alone.
constexpr std::size_t least_per_thread = 1024;

#ifdef STATX_MNT_ID
// The identity of the directory `name` in the one open as `at` (with
// `flags`), when it is one on the drive's root's mount.
PlatformIdentity identify_at(const Drive& drive, int at, const char* name, int flags) {
    struct statx status;
    constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MNT_ID;
    if (statx(at, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &status) != 0 ||
        (status.stx_mask & wanted) != wanted || !S_ISDIR(status.stx_mode) ||
        status.stx_mnt_id != drive.mount_id)
        return PlatformIdentity{};
    PlatformIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.change_time = posix::nanoseconds(status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);
    return identity.change_time != 0 ? identity : PlatformIdentity{};
}
#endif

// One thread's reads over a run of paths in a walk's order. The folders
// above the path at hand stay open (O_PATH, no symbolic link on the way),
// so that each directory is looked up by its own name in its parent, not
// by its whole path: `open` holds them, `lengths` their paths' lengths.
// Where one cannot be opened (a limit on descriptors), the path is looked
// up whole from the root.
class Reader {
   public:
    Reader(const Drive& drive, int root) : drive_(drive), root_(root) {}
    ~Reader() {
        for (int fd : open_) close(fd);
    }
    // `next` is the path after `path`, or null: when it lies below
    // `path`, `path` is opened to be its parent, and read through that.
    PlatformIdentity identify(const char* path, const char* next);

   private:
    // The descriptor of the folder whose path is the first `length` bytes
    // of `path`, opened from the deepest one open above it; -1 on failure.
    int folder(const char* path, std::size_t length);
    const Drive& drive_;
    int root_;
    std::vector<int> open_;
    std::vector<std::size_t> lengths_;
    std::string last_;  // the path the open folders lie above
};

int Reader::folder(const char* path, std::size_t length) {
    // Drop what is not above this path.
    std::size_t common = 0;
    while (common < last_.size() && path[common] != '\0' && path[common] == last_[common]) ++common;
    while (!lengths_.empty() && (lengths_.back() > common || (path[lengths_.back()] != '/'))) {
        close(open_.back());
        open_.pop_back();
        lengths_.pop_back();
    }
    last_.assign(path);
    std::size_t at = lengths_.empty() ? 2 : lengths_.back();  // at a "/"
    int fd = lengths_.empty() ? root_ : open_.back();
    while (at < length) {
        const char* name = path + at + 1;
        const char* slash = std::strchr(name, '/');
        std::size_t end = slash == nullptr ? std::strlen(path) : static_cast<std::size_t>(slash - path);
        if (end > length) break;
        std::string component(name, end - at - 1);
        int opened = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) return -1;
        try {
            open_.push_back(opened);
            lengths_.push_back(end);
        } catch (const std::bad_alloc&) {
            close(opened);
            return -1;
        }
        fd = opened;
        at = end;
    }
    return fd;
}

PlatformIdentity Reader::identify(const char* path, const char* next) {
#ifdef STATX_MNT_ID
    const char* last_slash = std::strrchr(path, '/');
    std::size_t parent = static_cast<std::size_t>(last_slash - path);
    if (last_slash[1] == '\0') return identify_at(drive_, root_, "", AT_EMPTY_PATH);  // the root
    std::size_t length = std::strlen(path);
    if (next != nullptr && std::strncmp(next, path, length) == 0 && next[length] == '/') {
        int self = folder(path, length);
        if (self >= 0) return identify_at(drive_, self, "", AT_EMPTY_PATH);
    }
    int at = parent <= 2 ? root_ : folder(path, parent);
    if (at >= 0) return identify_at(drive_, at, last_slash + 1, 0);
    // A folder above could not be opened: the whole path, if it is there.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return identify_at(drive_, root_, path + 3, 0);
    return PlatformIdentity{};
#else
    (void)path;
    return PlatformIdentity{};
#endif
}

// Reads the identities of paths `first` .. `last` - 1, whose starts
// `starts` holds, all of one drive. A helper thread (`own_table`) first
// takes a descriptor table of its own, so that its opens and closes do not
// wait on the other threads' for the process's table lock.
void identify_range(const Drive* drive, int root, const char* const* starts, std::size_t first,
                    std::size_t last, PlatformIdentity* identities, bool own_table) {
    // ThreadSanitizer models one descriptor table per process, and would
    // take the same number in two tables for a race: there, the threads
    // share the process's.
#if defined(CLONE_FILES) && !defined(__SANITIZE_THREAD__)
    if (own_table) unshare(CLONE_FILES);
#else
    (void)own_table;
#endif
    try {
        Reader reader(*drive, root);
        for (std::size_t i = first; i < last; ++i)
            if (starts[i] != nullptr)
                identities[i] = reader.identify(starts[i], i + 1 < last ? starts[i + 1] : nullptr);
    } catch (const std::bad_alloc&) {
        for (std::size_t i = first; i < last; ++i) identities[i] = PlatformIdentity{};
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

// The reads begun by platform_identify_start, and the threads at them.
struct Reads {
    std::vector<const char*> starts;
    std::vector<std::thread> helpers;
};

// Never destroyed: a failed build ends the process while they may run.
Reads& begun = *new Reads;

// Begins reading the identities of `count` paths of `drive`, its root open
// as `root`, on as many threads as there is work for, the calling thread
// among them unless `apart`; `reads` keeps what they need. Throws
// std::bad_alloc before any thread starts.
void begin_reads(Reads& reads, const Drive& drive, int root, const char* paths, std::size_t count,
                 PlatformIdentity* identities, bool apart) {
    reads.starts.assign(count, nullptr);
    const char* at = paths;
    for (std::size_t i = 0; i < count; ++i) {
        // Paths of one drive only: the others stay unread.
        reads.starts[i] = at[0] == paths[0] && at[1] == ':' && at[2] == '/' ? at : nullptr;
        at += std::strlen(at) + 1;
    }
    std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(thread_count()),
                                                std::max<std::size_t>(1, count / least_per_thread));
    reads.helpers.clear();
    reads.helpers.reserve(threads);
    std::size_t share = (count + threads - 1) / threads;
    const char* const* starts = reads.starts.data();
    for (std::size_t first = apart ? 0 : share; first < count; first += share) {
        std::size_t last = std::min(count, first + share);
        try {
            reads.helpers.emplace_back(identify_range, &drive, root, starts, first, last, identities, true);
        } catch (const std::exception&) {
            // No thread: this one reads the rest.
            identify_range(&drive, root, starts, first, last, identities, false);
        }
    }
    if (!apart) identify_range(&drive, root, starts, 0, std::min(count, share), identities, false);
}

void end_reads(Reads& reads) {
    for (std::thread& helper : reads.helpers) helper.join();
    reads.helpers.clear();
}

// The drive and its root's descriptor for `count` paths, or null (every
// identity left zero).
const Drive* drive_of(const char* paths, std::size_t count, PlatformIdentity* identities, int& root) {
    for (std::size_t i = 0; i < count; ++i) identities[i] = PlatformIdentity{};
    const Drive* drive =
        count > 0 && paths[0] != '\0' && paths[1] == ':' && paths[2] == '/' ? find_drive(paths[0]) : nullptr;
    if (drive == nullptr || !drive->exists || !drive->has_mount_id) return nullptr;
    root = root_of(*drive, paths[0]);
    return root >= 0 ? drive : nullptr;
}

// The caller's supplementary groups, in the system's order; false where
// they cannot be read (no memory), which makes every build a full walk.
bool supplementary_groups(std::vector<gid_t>& groups) {
    try {
        for (int attempt = 0; attempt < 4; ++attempt) {
            int count = getgroups(0, nullptr);
            if (count < 0) break;
            groups.resize(static_cast<std::size_t>(count));
            if (count == 0) return true;
            int got = getgroups(count, groups.data());
            if (got >= 0) {
                groups.resize(static_cast<std::size_t>(got));
                return true;
            }
            if (errno != EINVAL) break;  // grown meanwhile: once more
        }
        groups.clear();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Which of the capabilities that pass over file modes the process has in
// effect: "r" to read and search any directory, "w" to read, write and
// search any file ("-" for neither); null where the system cannot say.
const char* mode_bypass() {
#if defined(__linux__) && defined(SYS_capget)
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return nullptr;
    bool search = (data[0].effective & (1U << CAP_DAC_READ_SEARCH)) != 0;
    bool override = (data[0].effective & (1U << CAP_DAC_OVERRIDE)) != 0;
    return search ? (override ? "rw" : "r") : (override ? "w" : "-");
#else
    // Elsewhere the superuser alone passes over modes: the user id says it.
    return "-";
#endif
}

// The maps of the user namespace the process runs in ("0 0 4294967295"
// in the first one), blanks run together: inside another namespace the
// capabilities that pass over file modes reach only the files whose owners
// it maps, so the same user id and capabilities may see less. Null where
// they cannot be read; "-" where the host has no user namespaces.
const char* user_namespace(std::string& maps) {
#if defined(__linux__)
    for (const char* name : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
        std::FILE* map = std::fopen(name, "re");
        if (map == nullptr) return errno == ENOENT ? "-" : nullptr;
        bool blank = false;
        for (int c = std::getc(map); c != EOF; c = std::getc(map)) {
            if (c == ' ' || c == '\n' || c == '\t') {
                blank = true;
                continue;
            }
            if (blank && !maps.empty()) maps += ' ';
            blank = false;
            maps += static_cast<char>(c);
        }
        bool failed = std::ferror(map) != 0;
        std::fclose(map);
        if (failed) return nullptr;
        maps += '/';
    }
    return maps.c_str();
#else
    (void)maps;
    return "-";
#endif
}

}  // namespace

bool posix::passes_over_file_modes() {
    const char* bypass = mode_bypass();
    return geteuid() == 0 || bypass == nullptr || std::strchr(bypass, 'w') != nullptr;
}

void platform_identify(const char* paths, std::size_t count, PlatformIdentity* identities) {
    int root;
    const Drive* drive = drive_of(paths, count, identities, root);
    if (drive == nullptr) return;
    Reads reads;
    try {
        begin_reads(reads, *drive, root, paths, count, identities, false);
    } catch (const std::bad_alloc&) {
        // Unread: each of them is listed instead.
    }
    end_reads(reads);
}

void platform_identify_start(const char* paths, std::size_t count, PlatformIdentity* identities) {
    int root;
    const Drive* drive = drive_of(paths, count, identities, root);
    if (drive == nullptr) return;
    try {
        begin_reads(begun, *drive, root, paths, count, identities, true);
    } catch (const std::bad_alloc&) {
        // Unread: each of them is listed instead.
    }
}

void platform_identify_wait() { end_reads(begun); }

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
    return posix::nanoseconds(now.tv_sec, now.tv_nsec);
}

int platform_walk_context(char drive, char* buffer, std::size_t size) {
    // Who lists: the rights of the user and of the groups, those that pass
    // over file modes, and the files these reach (the user namespace).
    std::vector<gid_t> groups;
    if (!supplementary_groups(groups)) return 1;
    int group_count = static_cast<int>(groups.size());
    std::sort(groups.begin(), groups.end());
    std::size_t used = 0;
    auto add = [&](const char* format, auto... values) {
        int wrote = std::snprintf(buffer + used, size - used, format, values...);
        if (wrote < 0 || static_cast<std::size_t>(wrote) >= size - used) return false;
        used += static_cast<std::size_t>(wrote);
        return true;
    };
    // "lists": a walk for everyone heeds access lists too.
    if (size == 0 || !add("lists user %u %u %u;", static_cast<unsigned>(geteuid()),
                          static_cast<unsigned>(getegid()), static_cast<unsigned>(group_count)))
        return 1;
    for (int i = 0; i < group_count; ++i)
        if (!add("%u,", static_cast<unsigned>(groups[i]))) return 1;
    const char* bypass = mode_bypass();
    if (bypass == nullptr || !add(";bypass %s;", bypass)) return 1;
    std::string maps;
    const char* space = user_namespace(maps);
    if (space == nullptr || !add("maps %s;", space)) return 1;
    // The drive's root, and every other root, which a walk never enters.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const Drive* each = find_drive(letter);
        if (each == nullptr || !each->exists) continue;
        if (!add("%c%s=%s;", letter, letter == drive ? "*" : "", each->root_length == 0 ? "/" : each->root))
            return 1;
    }
    const Drive* own = find_drive(drive);
    // The device, not the mount id, which a restart renumbers.
    if (own == nullptr || !add("on %llu", static_cast<unsigned long long>(own->device))) return 1;
    return 0;
}
