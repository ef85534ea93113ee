// The drives on Windows, from the native services: the C runtime's current
// drive and per-drive current directories, full paths with each name as
// the directory stores it, and the volumes' file-system names; the shared
// turning of paths into the system's form; and the start-up, with the
// checks of who may read what, which are for the volumes' access lists.
#include "platform/windows/drives.h"

// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "platform/platform.h"

using windows::copy_out;
using windows::is_letter;
using windows::lead_bytes;
using windows::system_path;

// The arguments are the user's words as typed: no wildcard is expanded by
// the start-up code (a "*" in a fragment is a byte to search for).
extern "C" {
int _dowildcard = 0;
}

namespace windows {

int system_path(const char* path, char* out, std::size_t size) {
    std::size_t i = 0;
    for (; path[i] != '\0'; ++i) {
        if (i + 1 >= size) return 1;
        unsigned char byte = static_cast<unsigned char>(path[i]);
        out[i] = byte == '/' ? '\\' : path[i];
        if (lead_bytes[byte] && path[i + 1] != '\0') {
            ++i;
            if (i + 1 >= size) return 1;
            out[i] = path[i];
        }
    }
    out[i] = '\0';
    return 0;
}

int copy_out(char* buffer, std::size_t size, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= size) return 1;
    std::memcpy(buffer, text, length + 1);
    return 0;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void set_errno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            errno = ENOENT;
            break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            errno = ENAMETOOLONG;
            break;
        default:
            errno = EIO;
    }
}

}  // namespace windows

namespace {

// Turns every "\" of `path` into "/", in place.
void program_path(char* path) {
    for (; *path != '\0'; ++path) {
        unsigned char byte = static_cast<unsigned char>(*path);
        if (byte == '\\')
            *path = '/';
        else if (lead_bytes[byte] && path[1] != '\0')
            ++path;
    }
}

// The first "\" of `path` that is a separator, not the second byte of a
// double-byte character; the end of `path` when there is none.
const char* find_separator(const char* path) {
    for (; *path != '\0'; ++path) {
        unsigned char byte = static_cast<unsigned char>(*path);
        if (byte == '\\') break;
        if (lead_bytes[byte] && path[1] != '\0') ++path;
    }
    return path;
}

}  // namespace

void platform_start() {
    // The C runtime keeps descriptors 0, 1 and 2 for the standard streams
    // even where a handle is missing, so no file opened later takes one of
    // their numbers.
    windows::load_locale();
    // The bytes written are the bytes meant: no CR is added before a line
    // feed, and none taken away on input.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    // The C runtime buffers stderr when it is not a console, and writes
    // perror's text straight to the handle: unbuffered, every message keeps
    // its place after what went before it.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    windows::start_console();
}

// The system's own drive letters: no table is read from anywhere.
PlatformTableSource platform_drive_table_source() { return platform_table_default; }

// No settings file is read on Windows.
const char* platform_settings_file_name() { return ""; }

char platform_current_drive() {
    int drive = _getdrive();
    return drive >= 1 && drive <= 26 ? static_cast<char>('A' + drive - 1) : 'C';
}

int platform_change_dir(const char* path) {
    char target[MAX_PATH];
    if (path[0] == '\0' || system_path(path, target, sizeof target) != 0 || _chdir(target) != 0) return 1;
    // The C runtime keeps each drive's current directory in a variable
    // named "=X:"; the drive entered keeps its place for later runs of
    // _getdcwd, as cmd does.
    char now[MAX_PATH];
    if (GetCurrentDirectoryA(sizeof now, now) > 0 && is_letter(now[0]) && now[1] == ':') {
        char variable[4] = {'=', ascii_upper(now[0]), ':', '\0'};
        SetEnvironmentVariableA(variable, now);
    }
    return 0;
}

int platform_drive_cwd(char drive, char* buffer, std::size_t size) {
    if (!is_letter(drive)) {
        errno = ENOENT;
        return 1;
    }
    char letter = ascii_upper(drive);
    char root[4] = {letter, ':', '\\', '\0'};
    UINT type = GetDriveTypeA(root);
    if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) {
        errno = ENOENT;
        return 1;
    }
    char directory[MAX_PATH];
    if (_getdcwd(letter - 'A' + 1, directory, sizeof directory) == nullptr) return 1;
    if (!is_letter(directory[0]) || directory[1] != ':') return 1;
    program_path(directory);
    return copy_out(buffer, size, directory[2] == '\0' ? "/" : directory + 2);
}

int platform_current_dir(char* buffer, std::size_t size) {
    return platform_drive_cwd(platform_current_drive(), buffer, size);
}

// Every directory lies on a drive letter here; a network path (\\server\share)
// names none that the program can enter.
int platform_drive_path_of(const char* path, char* buffer, std::size_t size) {
    char target[MAX_PATH];
    char absolute[MAX_PATH];
    if (system_path(path, target, sizeof target) != 0 ||
        _fullpath(absolute, target, sizeof absolute) == nullptr) {
        errno = ENAMETOOLONG;
        return 1;
    }
    DWORD attributes = GetFileAttributesA(absolute);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        windows::set_errno(GetLastError());
        return 1;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !is_letter(absolute[0]) || absolute[1] != ':') {
        errno = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? ENOTDIR : ENOENT;
        return 1;
    }
    absolute[0] = ascii_upper(absolute[0]);
    program_path(absolute);
    if (copy_out(buffer, size, absolute) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

// Every letter is a drive here; one without a volume has no root.
PlatformDriveState platform_drive_state(char drive) {
    if (!is_letter(drive)) return platform_drive_missing;
    char root[] = "?:\\";
    root[0] = drive;
    DWORD attributes = GetFileAttributesA(root);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return platform_drive_without_root;
    return platform_drive_ready;
}

const char* platform_stated_root(char drive) {
    static char root[] = "?:\\";
    if (!is_letter(drive)) return "";
    root[0] = ascii_upper(drive);
    return root;
}

// A drive path is a host path here, with the system's separators.
int platform_host_path(const char* path, char* buffer, std::size_t size) {
    if (!is_letter(path[0]) || path[1] != ':' || path[2] != '/') {
        errno = ENOENT;
        return 1;
    }
    if (copy_out(buffer, size, path) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    for (char* at = buffer; *at != '\0'; ++at)
        if (*at == '/') *at = '\\';
    return 0;
}

// A host path with a drive letter is a drive path here.
int platform_drive_path_named(const char* host, char* buffer, std::size_t size) {
    if (!is_letter(host[0]) || host[1] != ':' || (host[2] != '\\' && host[2] != '/')) {
        errno = ENOENT;
        return 1;
    }
    if (copy_out(buffer, size, host) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    buffer[0] = ascii_upper(buffer[0]);
    for (char* at = buffer; *at != '\0'; ++at)
        if (*at == '\\') *at = '/';
    return 0;
}

// The system resolves "." and ".." itself, from its one working directory.
int platform_logical_path(const char* path, char* buffer, std::size_t size) {
    if (copy_out(buffer, size, path) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

void platform_full_path(char* buffer, const char* path, std::size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    char target[MAX_PATH];
    char absolute[MAX_PATH];
    if (path[0] == '\0' || path[1] != ':' || !is_letter(path[0]) || std::strpbrk(path, "*?") != nullptr ||
        system_path(path, target, sizeof target) != 0 ||
        _fullpath(absolute, target, sizeof absolute) == nullptr)
        return;
    if (!is_letter(absolute[0]) || absolute[1] != ':' || absolute[2] != '\\' ||
        ascii_upper(absolute[0]) != ascii_upper(path[0]))
        return;
    // Each name as the directory stores it, found one level at a time;
    // a name that does not exist fails the whole path.
    char result[MAX_PATH] = {ascii_upper(absolute[0]), ':', '/', '\0'};
    std::size_t length = 3;
    const char* at = absolute + 3;
    while (*at != '\0') {
        const char* end = find_separator(at);
        if (end > at) {
            char prefix[MAX_PATH];
            std::size_t prefix_length = static_cast<std::size_t>(end - absolute);
            std::memcpy(prefix, absolute, prefix_length);
            prefix[prefix_length] = '\0';
            WIN32_FIND_DATAA found;
            HANDLE find = FindFirstFileA(prefix, &found);
            if (find == INVALID_HANDLE_VALUE) return;
            FindClose(find);
            std::size_t name_length = std::strlen(found.cFileName);
            if (length + (length > 3 ? 1 : 0) + name_length >= sizeof result) return;
            if (length > 3) result[length++] = '/';
            std::memcpy(result + length, found.cFileName, name_length + 1);
            length += name_length;
        }
        at = *end == '\\' ? end + 1 : end;
    }
    if (GetFileAttributesA(absolute) == INVALID_FILE_ATTRIBUTES) return;
    copy_out(buffer, size, result);
}

int platform_fs_name(const char* drive_name, char* buffer, std::size_t size) {
    if (size == 0 || !is_letter(drive_name[0])) return 1;
    char root[4] = {drive_name[0], ':', '\\', '\0'};
    char name[MAX_PATH + 1];
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name)) return 1;
    std::size_t i = 0;
    for (; name[i] != '\0' && i < 15 && i + 1 < size; ++i) buffer[i] = ascii_upper(name[i]);
    buffer[i] = '\0';
    return 0;
}

// Tree files in a drive's root are the drive's, not one user's: the
// system's own access lists decide who reads them.
int platform_is_foreign_file(std::FILE*) { return 0; }

int platform_may_list_parent(const char*) { return 1; }

// The read-only attribute is the one bar that the file itself holds; the
// access lists of the folder are the system's to check when the
// replacement is made.
int platform_may_replace(const char* name) {
    char system[MAX_PATH];
    if (system_path(name, system, sizeof system) != 0) return 0;
    DWORD attributes = GetFileAttributesA(system);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

int platform_file_age(const char* name, long long* seconds) {
    char system[MAX_PATH];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (system_path(name, system, sizeof system) != 0 ||
        !GetFileAttributesExA(system, GetFileExInfoStandard, &data))
        return 1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Both times count hundreds of nanoseconds.
    auto ticks = [](const FILETIME& time) {
        return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                      time.dwLowDateTime);
    };
    long long difference = ticks(now) - ticks(data.ftLastWriteTime);
    *seconds = difference > 0 ? difference / 10000000LL : 0;
    return 0;
}
