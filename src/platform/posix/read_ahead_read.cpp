// Reading one directory with no lock held: opening it beneath the walk's
// first directory, asking the walk's `accept` whether it may be listed, and
// reading the names of its subdirectories, block by block, into a Read. A
// worker's read charges what it keeps to the bound (4) as it goes; the
// nodes, the queue and `lock` are none of this file's business.
#include "platform/posix/read_ahead_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/posix/read_ahead_state.h"

namespace read_ahead::detail {
namespace {

// Charges `bytes` more of a worker's read to the bound (4); false, and
// nothing charged, when they do not fit.
bool charge(Read& read, std::size_t bytes) {
    std::size_t now = ahead_bytes.load(std::memory_order_relaxed);
    do {
        if (now + bytes > byte_bound.load(std::memory_order_relaxed)) return false;
    } while (!ahead_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    read.charged += bytes;
    return true;
}

constexpr std::size_t block_size = 32768;

// The walk's block: static, since the user's limit sets the walk's stack
// (one walk at a time, on one thread). A worker reads into a block on its
// own stack, which is made large enough for it (worker_stack).
alignas(8) char walk_block[block_size];

int read_names_into(int fd, Read& read, bool ahead, char* block) {
    try {
        for (;;) {
            long filled = syscall(SYS_getdents64, fd, block, block_size);
            if (filled == 0) return 0;
            if (filled < 0) return errno != 0 ? errno : EIO;
            std::size_t held = read.names.held(), count = read.names.size();
            for (long at = 0; at < filled;) {
                auto* entry = reinterpret_cast<struct dirent64*>(block + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                bool directory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat status;
                    directory =
                        fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
                }
                if (directory) read.names.add(name, std::strlen(name));
            }
            std::size_t more = read.names.held() - held + (read.names.size() - count) * sizeof(Node*);
            if (ahead && !charge(read, more)) return past_bound;
        }
    } catch (const std::bad_alloc&) {
        return no_memory;
    }
}

[[gnu::noinline]] int read_names_ahead(int fd, Read& read) {
    alignas(8) char block[block_size];
    return read_names_into(fd, read, true, block);
}

}  // namespace

// Reads the subdirectory names of the directory open as `fd` into `read`,
// in the system's order ("." and ".." left out). A worker's read (`ahead`)
// charges what it keeps, and the table of children it will need, block by
// block. 0 when the listing was read whole; else the error of getdents64,
// no_memory or past_bound.
int read_names(int fd, Read& read, bool ahead) {
    return ahead ? read_names_ahead(fd, read) : read_names_into(fd, read, false, walk_block);
}

int open_beneath(int fd, const char* relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, fd, relative, &how, sizeof how));
}

// Reads the directory `path`, below the walk's first one (open as `base`,
// its drive path `length` long), into `read`. A worker's read (`ahead`)
// that is not whole fails with its error; the walk's lists what it could
// read, with the error that cut it short, unless memory ran out.
void read_listing(int base, std::size_t length, const std::string& path, Read& read, bool ahead) {
    read.names.clear();
    read.children.clear();
    read.error = 0;
    const char* relative = path.c_str() + length;
    if (*relative == '/') ++relative;
    int fd = open_beneath(base, relative);
    if (fd < 0) {
        read.error = errno;
        read.outcome = is_silent_error(read.error) ? Read::Outcome::left_out : Read::Outcome::failed;
        return;
    }
    errno = 0;
    if (!accept_listing(path.c_str(), fd, read.identity)) {
        read.error = errno;
        close(fd);
        // Not told: failed as a listing that could not be opened would.
        read.outcome =
            read.error == 0 || is_silent_error(read.error) ? Read::Outcome::left_out : Read::Outcome::failed;
        return;
    }
    int error = read_names(fd, read, ahead);
    close(fd);
    if (error == no_memory || error == past_bound || (ahead && error != 0)) {
        read.outcome = Read::Outcome::failed;
        read.error = error == no_memory ? ENOMEM : error;
        return;
    }
    try {
        read.children.assign(read.names.size(), nullptr);
    } catch (const std::bad_alloc&) {
        read.outcome = Read::Outcome::failed;
        read.error = ENOMEM;
        return;
    }
    read.outcome = Read::Outcome::listed;
    read.error = error;
}

}  // namespace read_ahead::detail
