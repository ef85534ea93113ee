// Files opened under a sharing mode, and the replacement of a file as a
// whole, on Windows. Sharing modes are the system's own, asked of the C
// runtime's _fsopen: deny read and write, or deny write.
//
// A replacement holds the name, shared with no other opener, while the new
// content is written to a temporary file beside it; once that is complete
// it takes the name in one move, so that a reader sees the old file or the
// new one, never a part.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/stream.h"
#include "platform/platform.h"
#include "platform/windows/drives.h"

using windows::set_errno;
using windows::system_path;

namespace {

bool open_refused;

bool sharing_refused(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// --- The replacement of a tree file ------------------------------------------

struct Replacement {
    bool active;
    bool created;  // the held name did not exist before
    bool blocked;  // the last open failed on the temporary file's name
    HANDLE hold;
    char name[MAX_PATH];
    char temporary[MAX_PATH + 4];
};

Replacement replacement;
char replacement_buffer[1 << 17];

void drop_replacement() {
    int saved = errno;
    DeleteFileA(replacement.temporary);
    if (replacement.hold != INVALID_HANDLE_VALUE) CloseHandle(replacement.hold);
    replacement.hold = INVALID_HANDLE_VALUE;
    if (replacement.created) DeleteFileA(replacement.name);
    replacement.active = false;
    errno = saved;
}

}  // namespace

std::FILE* platform_open_shared(const char* name, const char* mode, int sharing) {
    open_refused = false;
    char target[MAX_PATH];
    if (system_path(name, target, sizeof target) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Binary always: callers write their own CR LF.
    const char* binary = mode[0] == 'w' ? "wb" : "rb";
    SetLastError(ERROR_SUCCESS);
    std::FILE* stream =
        _fsopen(target, binary, sharing == platform_deny_read_write ? _SH_DENYRW : _SH_DENYWR);
    if (stream == nullptr) {
        DWORD error = GetLastError();
        if (errno == EACCES && (sharing_refused(error) || sharing_refused(static_cast<DWORD>(_doserrno))))
            open_refused = true;
    }
    return stream;
}

int platform_open_was_refused() { return open_refused; }

std::FILE* platform_open_replacement(const char* name) {
    Replacement& r = replacement;
    r.blocked = false;
    if (r.active) {
        errno = EBUSY;
        return nullptr;
    }
    if (system_path(name, r.name, sizeof r.name) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::strcpy(r.temporary, r.name);
    std::strcat(r.temporary, platform_replacement_suffix);
    // The name itself, held with no sharing but deletion: every other
    // opener is refused until the new content is in place.
    r.hold = CreateFileA(r.name, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (r.hold == INVALID_HANDLE_VALUE) {
        set_errno(GetLastError());
        return nullptr;
    }
    r.created = GetLastError() != ERROR_ALREADY_EXISTS;
    r.active = true;
    // A temporary file left by a build that was killed goes first.
    DeleteFileA(r.temporary);
    HANDLE file =
        CreateFileA(r.temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_errno(GetLastError());
        // Whatever still stands there could not be removed: a folder, or a
        // file without the right to delete it.
        r.blocked = GetFileAttributesA(r.temporary) != INVALID_FILE_ATTRIBUTES;
        drop_replacement();
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (stream == nullptr) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(file);
        drop_replacement();
        return nullptr;
    }
    std::setvbuf(stream, replacement_buffer, _IOFBF, sizeof replacement_buffer);
    return stream;
}

int platform_commit_replacement(std::FILE* stream) {
    Replacement& r = replacement;
    // Whole on the disk before it takes the name: written, flushed to the
    // system, committed to the disk and closed, each step checked; the
    // move then writes through, so that its name is on the disk too.
    bool synced = std::fflush(stream) == 0 && std::ferror(stream) == 0 && _commit(_fileno(stream)) == 0;
    if (!synced) {
        int saved = errno;
        std::fclose(stream);
        errno = saved;
    }
    if (!synced || close_written(stream) != 0) {
        drop_replacement();
        return 1;
    }
    // A file that is open cannot be replaced, the held one included: the
    // hold ends, and the new content takes the name as soon as the readers
    // that come in between (they read the old, whole file) let go of it.
    CloseHandle(r.hold);
    r.hold = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (MoveFileExA(r.temporary, r.name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            r.active = false;
            return 0;
        }
        error = GetLastError();
        if (!sharing_refused(error) && error != ERROR_ACCESS_DENIED) break;
        Sleep(10);
    }
    // The old file stays as it was; the empty one made for the hold, when
    // there was none, goes with the temporary file.
    set_errno(error);
    drop_replacement();
    return 1;
}

void platform_abandon_replacement() {
    if (replacement.active) drop_replacement();
}

int platform_replacement_blocked() { return replacement.blocked; }

int platform_replacement_owner(char*, std::size_t) { return 0; }

// Who may read a tree file is for the volume's access lists to say.
int platform_replacement_is_shared() { return 0; }

// No companion is kept on Windows: each rebuild walks the whole drive.
std::FILE* platform_open_companion() { return nullptr; }

std::FILE* platform_read_replaced() { return nullptr; }

std::FILE* platform_read_companion() { return nullptr; }
