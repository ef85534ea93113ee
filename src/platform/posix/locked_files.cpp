// Files opened under a sharing mode on POSIX hosts, and who holds a lock.
// Sharing modes are flock locks: deny read and write is an exclusive lock,
// deny write a shared one.
//
// A lock binds the processes of one user only. Anybody who may read a file
// may lock it, so a lock is obeyed only when a process of the file's owner
// holds it (the system's table of locks says who does); a search of
// another user's file takes no lock at all and relies on the replacement
// (replacement.cpp), which puts a complete new file in place in one step,
// so that a reader sees the old file or the new one, never a part.
#include "platform/posix/locked_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/stream.h"
#include "platform/platform.h"
#include "platform/posix/drives.h"

using posix::copy_out;
using posix::host_path;

namespace posix {

bool open_refused;  // the last open met a lock of the caller's own

// --- Who holds a lock --------------------------------------------------------

// The user a process runs as, or -1 when it cannot be found.
uid_t process_owner(long pid) {
    char path[32];
    struct stat status;
    if (pid <= 0 || std::snprintf(path, sizeof path, "/proc/%ld", pid) < 0 || stat(path, &status) != 0)
        return static_cast<uid_t>(-1);
    return status.st_uid;
}

// Whether a process of user `owner` holds a flock lock on the file that
// `status` describes (an exclusive one, when `writers_only`). Where the
// system does not tell who holds its locks, every holder counts.
bool held_by_user(const struct stat& status, uid_t owner, bool writers_only) {
#ifdef __linux__
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return true;
    char line[256];
    bool held = false;
    // "7: FLOCK  ADVISORY  WRITE 1517 fe:00:10952947 0 EOF"; the line of a
    // process waiting for the lock has "->" after the number.
    while (!held && std::fgets(line, sizeof line, table) != nullptr) {
        const char* at = std::strchr(line, ':');
        char kind[16], access[16];
        long pid;
        unsigned major_number, minor_number;
        unsigned long long inode;
        if (at == nullptr || std::sscanf(at + 1, " %15s %*s %15s %ld %x:%x:%llu", kind, access, &pid,
                                         &major_number, &minor_number, &inode) != 6)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || (writers_only && std::strcmp(access, "WRITE") != 0)) continue;
        if (makedev(major_number, minor_number) != status.st_dev || inode != status.st_ino) continue;
        held = process_owner(pid) == owner;
    }
    std::fclose(table);
    return held;
#else
    (void)status;
    (void)owner;
    (void)writers_only;
    return true;
#endif
}

// Takes `lock` on `fd`, the file `status` describes, without waiting.
// False when a process of `owner` holds a lock in the way; a lock only
// other users hold is passed by, and the file is then used unlocked.
bool take_lock(int fd, const struct stat& status, int lock, uid_t owner) {
    if (flock(fd, lock | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    return !held_by_user(status, owner, lock == LOCK_SH);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file `host` names for reading: a regular file, reached without
// a link at its name, and never a FIFO or device that could block the open
// or the reads. -1 with errno set: EISDIR for a directory, ENXIO for any
// other file that is not a regular one.
int open_regular(const char* host, struct stat& status, int flags, mode_t mode) {
    // A device is not even opened: its open can do more than give a file.
    if ((flags & O_CREAT) == 0 && lstat(host, &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISLNK(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    int fd = open(host, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        int error = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::FILE* stream_or_close(int fd, const char* mode) {
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

// Whether a build of the caller's holds the temporary file `temporary`: a
// regular file that a process of the caller's holds locked.
bool is_build_at_work(const char* temporary) {
    struct stat status;
    int fd = open_regular(temporary, status);
    if (fd < 0) return false;
    bool held =
        flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && held_by_user(status, geteuid(), true);
    close(fd);
    return held;
}

// Whether a build of the caller's makes the file `host` for the first time:
// its temporary file stands beside it, held.
bool is_first_build_at_work(const char* host) {
    char temporary[PATH_MAX];
    return copy_out(temporary, sizeof temporary, host, platform_replacement_suffix) == 0 &&
           is_build_at_work(temporary);
}

// A file to read under a sharing mode. The caller's own file is locked
// (refused while the caller's own processes hold it against `lock`);
// another user's is read without a lock, and not at all when it has more
// than one name, so that nobody can hold another user's tree file against

}  // namespace posix

using namespace posix;

namespace {

// a root of their own.
std::FILE* open_for_reading(const char* host, int lock) {
    struct stat status;
    int fd = open_regular(host, status);
    if (fd < 0 && errno == ENOENT && is_first_build_at_work(host)) {
        open_refused = true;
        errno = EACCES;
    }
    if (fd < 0) return nullptr;
    uid_t caller = geteuid();
    if (status.st_uid != caller) {
        if (caller != 0 && status.st_nlink > 1) {
            close(fd);
            errno = EMLINK;
            return nullptr;
        }
    } else if (!take_lock(fd, status, lock, caller)) {
        close(fd);
        open_refused = true;
        errno = EACCES;
        return nullptr;
    }
    return stream_or_close(fd, "rb");
}

}  // namespace

std::FILE* platform_open_shared(const char* name, const char* mode, int sharing) {
    char host[PATH_MAX];
    if (host_path(name, host, sizeof host) != 0) return nullptr;
    open_refused = false;
    int lock = sharing == platform_deny_read_write ? LOCK_EX : LOCK_SH;
    if (mode[0] != 'w') return open_for_reading(host, lock);
    int fd = open(host, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (flock(fd, lock | LOCK_NB) != 0) {
        close(fd);
        open_refused = true;
        errno = EACCES;
        return nullptr;
    }
    // Only a regular file has a length to cut; a device such as /dev/null
    // takes the bytes as they come. An empty one is left as it is: on ext4
    // a cut to nothing has the close write the new bytes out at once (a
    // quarter of a millisecond), which the shell functions' command file,
    // emptied before each jump, would pay at every jump.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 && ftruncate(fd, 0) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return stream_or_close(fd, "wb");
}

int platform_open_was_refused() { return open_refused; }
