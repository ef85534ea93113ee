// The replacement of a tree file as a whole on POSIX hosts: a temporary
// file beside it, made anew under the build's own lock, put in place in one
// step; the mode of the new file; and what a signal that would end a
// build removes first (which signals those are, and how they are caught,
// is ending_signals.cpp's). The locks and who holds them are
// locked_files.cpp's.
//
// A replacement is held by two locks: the name's keeps the owner's
// searches waiting while the build runs, and the owner's readers make a
// build wait; the temporary file's, which only its owner can open, keeps
// two builds apart even where only other users' locks stood at the name.
// Each lock is checked, once granted, to be on the file that still stands
// at its name, so no build writes or installs another's file.
//
// A new file takes the name only once it is whole on the disk: written,
// flushed, synced and closed, each step checked, so that neither a failed
// close (a network file system reports its write-back there) nor a power
// cut can leave a part of it under the name. Its lock outlives the close
// on a second descriptor of the same open file until the rename is done.
// The folder is synced after the rename where its file system allows.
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
#include "platform/posix/ending_signals.h"
#include "platform/posix/identities.h"
#include "platform/posix/locked_files.h"

using posix::copy_out;
using posix::host_path;

using namespace posix;

namespace {

// --- Replacement of a file under its own lock -------------------------------

struct Replacement {
    bool active;
    bool blocked;          // the last open failed on the temporary file's name
    bool foreign;          // the last open failed on another user's file or folder
    uid_t foreign_owner;   // that user
    bool shared;           // others than the owner may read the file
    bool temporary_taken;  // the temporary file is this build's, locked
    int name_fd;           // the file at the name
    std::FILE* stream;     // the temporary file, written
    int kept_fd;           // the temporary file's lock, once its stream is closed
    mode_t mode;           // of the new file
    char name[PATH_MAX];
    char temporary[PATH_MAX];
    // The companion: its temporary file, this build's while taken.
    bool companion_taken;
    std::FILE* companion;
    char companion_name[PATH_MAX];
    char companion_temporary[PATH_MAX];
};

Replacement replacement;
char replacement_buffer[1 << 17];

// Runs in the signal handler: only async-signal-safe calls.
void end_replacement_by_signal(int signal_number) {
    if (replacement.temporary_taken) unlink(replacement.temporary);
    if (replacement.companion_taken) unlink(replacement.companion_temporary);
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // taken as the handler returns
}

// Removes what the replacement made (the temporary file) before it lets go
// of its locks.
// Called with the ending signals blocked.
void remove_made_files(Replacement& r) {
    int saved = errno;
    if (r.temporary_taken) unlink(r.temporary);
    r.temporary_taken = false;
    if (r.companion_taken) unlink(r.companion_temporary);
    r.companion_taken = false;
    if (r.companion != nullptr) std::fclose(r.companion);
    r.companion = nullptr;
    if (r.stream != nullptr) std::fclose(r.stream);
    if (r.kept_fd >= 0) close(r.kept_fd);
    if (r.name_fd >= 0) close(r.name_fd);
    r.stream = nullptr;
    r.kept_fd = -1;
    r.name_fd = -1;
    r.active = false;
    restore_ending_signals();
    errno = saved;
}

void drop_replacement() {
    sigset_t ending = ending_signal_set(), previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    remove_made_files(replacement);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Whether other users may reach the folder that holds the file `host`:
// every folder from the host's root down to it lets others search it.
bool others_may_reach_folder_of(const char* host) {
    char path[PATH_MAX];
    if (copy_out(path, sizeof path, host, "") != 0 || path[0] != '/') return false;
    std::size_t last = static_cast<std::size_t>(std::strrchr(path, '/') - path);
    for (std::size_t at = 0; at <= last; ++at) {
        if (path[at] != '/') continue;
        std::size_t length = at == 0 ? 1 : at;  // "/", "/a", "/a/b"...
        char kept = path[length];
        path[length] = '\0';
        struct stat status;
        bool searchable = stat(path, &status) == 0 && (status.st_mode & S_IXOTH) != 0;
        path[length] = kept;
        if (!searchable) return false;
    }
    return true;
}

// The mode of a new tree file: 0644 when the superuser makes it where
// others may reach it, since other users search the superuser's drives;
// else 0600; less the umask, both.
mode_t new_file_mode(const Replacement& r) {
    mode_t mask = umask(0);  // no other thread makes files meanwhile
    umask(mask);
    bool for_all = geteuid() == 0 && others_may_reach_folder_of(r.name);
    return static_cast<mode_t>((for_all ? 0644 : 0600) & ~mask);
}

// Removes what stands at the temporary file's name and is no build's file
// (a link, a FIFO, a second name of another file, what a killed build or
// another user left): 0, or 1 when a build of the caller's holds it. A
// regular file is removed only while this build holds its lock, so that a
// build that has just made it cannot take it meanwhile (its own lock then
// fails, and it gives way). -1, with the replacement blocked, when it
// cannot be removed.
int clear_temporary_name(Replacement& r) {
    struct stat status;
    int fd = open_regular(r.temporary, status);
    if (fd < 0 && errno == ENOENT) return 0;
    if (fd >= 0) {
        bool ours = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        // Held: by a build of the caller's, which keeps it; or by another
        // user's process only, whose lock is passed by.
        if (!ours && held_by_user(status, geteuid(), true)) {
            close(fd);
            errno = EACCES;
            return 1;
        }
        struct stat at_name;
        bool same = lstat(r.temporary, &at_name) == 0 && same_file(status, at_name);
        int removed = same ? unlink(r.temporary) : 0;
        int error = errno;
        close(fd);
        errno = error;
        if (removed == 0 || errno == ENOENT) return 0;
    } else if (unlink(r.temporary) == 0 || errno == ENOENT) {
        return 0;
    }
    r.blocked = true;
    return -1;
}

// Makes the temporary file, new and empty, under this build's lock: never
// a file that stood at the name before, so that nothing planted there (a
// link, a second name of another file) is written through. 0; 1 when a
// build of this user's holds it (errno EACCES); -1 on failure, errno set.
int take_temporary(Replacement& r) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(r.temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) return -1;
            struct stat at_name;
            if (lstat(r.temporary, &at_name) == 0 && S_ISDIR(at_name.st_mode)) {
                r.blocked = true;
                errno = EISDIR;
                return -1;
            }
            int cleared = clear_temporary_name(r);
            if (cleared != 0) return cleared;
            continue;
        }
        // A file system without locks (ENOLCK) is used unlocked.
        struct stat status, at_name;
        bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        bool at_name_now = false;  // the file and its name were looked at
        if (locked) {
            int looked = fstat(fd, &status);
            if (looked == 0) looked = lstat(r.temporary, &at_name);
            at_name_now = looked == 0;
            if (!at_name_now && errno != ENOENT) {
                // Under this build's lock the file at the name is the one
                // it made: another build removes it only once it holds
                // that lock.
                int error = errno;
                unlink(r.temporary);
                close(fd);
                errno = error;
                return -1;
            }
        }
        if (!at_name_now || !same_file(status, at_name)) {
            close(fd);  // taken over at once by another build: it is that one's
            errno = EACCES;
            return 1;
        }
        // From here on whatever fails removes it (remove_made_files).
        r.temporary_taken = true;
        r.stream = fdopen(fd, "wb");
        if (r.stream == nullptr) {
            int error = errno;
            unlink(r.temporary);
            r.temporary_taken = false;
            close(fd);
            errno = error;
            return -1;
        }
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

// The folder that holds the file `host`, in a buffer of its own that the
// next call overwrites (used with the ending signals blocked); null when
// it does not fit.
const char* folder_of(const char* host) {
    static char folder[PATH_MAX];
    if (copy_out(folder, sizeof folder, host, "") != 0) return nullptr;
    char* last = std::strrchr(folder, '/');
    if (last == nullptr)
        std::strcpy(folder, ".");
    else
        *(last == folder ? last + 1 : last) = '\0';
    return folder;
}

// Whether the caller may put its own file at the name, where `file` stands
// there (null for none yet): a caller that passes over file modes could
// write into any user's folder, and would leave there a file of its own
// that the user can neither read nor replace, so it takes only its own
// file, in a folder of another user's, and never makes a first one there.
// In a folder of the caller's own, what another user put at the name is
// the caller's. 1; 0 with the replacement's foreign owner set; -1 when the
// folder cannot be looked at.
int may_take(Replacement& r, const struct stat* file) {
    uid_t caller = geteuid();
    if (!passes_over_file_modes()) return 1;
    const char* folder = folder_of(r.name);
    struct stat status;
    if (folder == nullptr || stat(folder, &status) != 0) return -1;
    if (status.st_uid == caller || (file != nullptr && file->st_uid == caller)) return 1;
    r.foreign = true;
    r.foreign_owner = file != nullptr ? file->st_uid : status.st_uid;
    errno = EPERM;
    return 0;
}

// Locks the file at the name, and makes sure it is still the one there;
// `mode` gets the mode of the new file: the old one's read rights and its
// owner's write right, never a right to write or run for others. Where
// there is no file yet (a first build), nothing is held: the caller's
// searches wait for the temporary file's lock instead. 0; 1 when a process
// of this user holds the file (errno EACCES); -1 on failure.
int lock_name(Replacement& r, mode_t& mode) {
    uid_t caller = geteuid();
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat status;
        r.name_fd = open_regular(r.name, status);
        if (r.name_fd < 0) {
            if (errno != ENOENT || may_take(r, nullptr) != 1) return -1;
            mode = new_file_mode(r);
            return 0;
        }
        if (!take_lock(r.name_fd, status, LOCK_EX, caller)) {
            errno = EACCES;
            return 1;
        }
        struct stat at_name;
        if (lstat(r.name, &at_name) == 0 && same_file(status, at_name)) {
            // Checked on the file locked, the one the build would replace.
            if (may_take(r, &status) != 1) return -1;
            mode = status.st_mode & 0744;
            return 0;
        }
        // Replaced between the open and the lock: the new file is the one.
        close(r.name_fd);
        r.name_fd = -1;
    }
    errno = EAGAIN;
    return -1;
}

// The steps of platform_open_replacement, with the ending signals blocked.
bool open_replacement(Replacement& r) {
    mode_t mode = 0600;
    r.name_fd = -1;
    // The name first: the caller's searches wait from before the temporary
    // file is made.
    int taken = lock_name(r, mode);
    if (taken == 0) taken = take_temporary(r);
    if (taken != 0) {
        open_refused = taken == 1;
        return false;
    }
    r.shared = (mode & 044) != 0;
    r.mode = mode;
    if (fchmod(fileno(r.stream), mode) != 0) return false;
    std::setvbuf(r.stream, replacement_buffer, _IOFBF, sizeof replacement_buffer);
    return true;
}

// Writes out what `stream` holds and syncs it to the disk; the stream
// stays open. 0, or 1 with errno set by the first failure. A file system
// that cannot sync (EINVAL) keeps the bytes as it does.
int sync_written(std::FILE* stream) {
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return 1;
    return fdatasync(fileno(stream)) == 0 || errno == EINVAL ? 0 : 1;
}

// Syncs the folder of the file `host` once a new file has its name, so that
// the name stays through a power cut. The file is in place by then: where
// the folder cannot be opened or synced (EINVAL on a file system that
// cannot), the name stands as the system keeps it, and nothing is told.
void sync_folder_of(const char* host) {
    const char* folder = folder_of(host);
    if (folder == nullptr) return;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Puts the companion's new content in place just before the replaced file
// gets its own, or where there is none (or it could not be written) removes
// the old one, which no longer belongs to the new file. Called with the
// ending signals blocked.
void put_companion_in_place(Replacement& r) {
    bool written = false;
    if (r.companion != nullptr) {
        written = sync_written(r.companion) == 0;
        written = close_written(r.companion) == 0 && written;
        r.companion = nullptr;
        written = written && r.companion_taken && rename(r.companion_temporary, r.companion_name) == 0;
    }
    if (written) {
        r.companion_taken = false;
        return;
    }
    if (r.companion_taken) unlink(r.companion_temporary);
    r.companion_taken = false;
    unlink(r.companion_name);
}

}  // namespace

std::FILE* platform_open_companion() {
    Replacement& r = replacement;
    if (!r.active || r.companion != nullptr || r.companion_taken) return nullptr;
    sigset_t ending = ending_signal_set(), previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    // No other build of this file is at work (the temporary file's lock):
    // what stands at the name was left by one that ended.
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(r.companion_temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || unlink(r.companion_temporary) != 0)) break;
    }
    if (fd >= 0) {
        r.companion_taken = true;
        if (fchmod(fd, r.mode) == 0)
            r.companion = stream_or_close(fd, "wb");
        else
            close(fd);
        if (r.companion == nullptr) {
            unlink(r.companion_temporary);
            r.companion_taken = false;
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return r.companion;
}

std::FILE* platform_read_replaced() {
    const Replacement& r = replacement;
    if (!r.active || r.name_fd < 0) return nullptr;
    int fd = fcntl(r.name_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    return stream_or_close(fd, "rb");
}

std::FILE* platform_read_companion() {
    const Replacement& r = replacement;
    if (!r.active) return nullptr;
    int fd = open(r.companion_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    return stream_or_close(fd, "rb");
}

std::FILE* platform_open_replacement(const char* name) {
    Replacement& r = replacement;
    r.blocked = false;
    r.foreign = false;
    open_refused = false;
    if (r.active) {
        errno = EBUSY;
        return nullptr;
    }
    r.kept_fd = -1;
    if (host_path(name, r.name, sizeof r.name) != 0 ||
        copy_out(r.temporary, sizeof r.temporary, r.name, platform_replacement_suffix) != 0 ||
        copy_out(r.companion_name, sizeof r.companion_name, r.name, platform_companion_suffix) != 0 ||
        copy_out(r.companion_temporary, sizeof r.companion_temporary, r.companion_name,
                 platform_replacement_suffix) != 0)
        return nullptr;
    // From the moment a file may be made, a signal removes what was made.
    sigset_t ending = ending_signal_set(), previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    catch_ending_signals(end_replacement_by_signal);
    r.active = true;
    bool opened = open_replacement(r);
    if (!opened) remove_made_files(r);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return opened ? r.stream : nullptr;
}

int platform_replacement_blocked() { return replacement.blocked; }

int platform_replacement_owner(char* owner, std::size_t size) {
    if (!replacement.foreign) return 0;
    name_user(replacement.foreign_owner, owner, size);
    return 1;
}

int platform_replacement_is_shared() { return replacement.active && replacement.shared; }

int platform_commit_replacement(std::FILE* stream) {
    Replacement& r = replacement;
    if (!r.active || stream != r.stream) {
        errno = EINVAL;
        return 1;
    }
    // Whole on the disk before it has the name: a failure up to the rename
    // keeps the old file.
    if (sync_written(stream) != 0) {
        drop_replacement();
        return 1;
    }
    sigset_t ending = ending_signal_set(), previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    // The temporary file stays locked until it has the name, so that no
    // other build can take it meanwhile: the lock belongs to the open file,
    // which a second descriptor keeps open once the stream is closed.
    r.kept_fd = fcntl(fileno(r.stream), F_DUPFD_CLOEXEC, 0);
    bool failed = r.kept_fd < 0;
    if (!failed) {
        failed = close_written(r.stream) != 0;
        r.stream = nullptr;
    }
    // The name is renamed, not the file: it must still be this build's.
    struct stat own, at_name;
    failed = failed || fstat(r.kept_fd, &own) != 0 || lstat(r.temporary, &at_name) != 0;
    if (!failed && !same_file(own, at_name)) {
        r.temporary_taken = false;  // another's now: not to be removed
        errno = EBUSY;
        failed = true;
    }
    if (!failed) put_companion_in_place(r);
    failed = failed || rename(r.temporary, r.name) != 0;
    if (!failed) {
        // Once the new file has the name, no signal may remove it.
        r.temporary_taken = false;
        sync_folder_of(r.name);
    }
    remove_made_files(r);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return failed ? 1 : 0;
}

void platform_abandon_replacement() {
    if (replacement.active) drop_replacement();
}
