// The platform operations on Windows, from the native services: the C
// runtime's current drive and per-drive current directories, volumes,
// FindFirstFile listings, files opened with sharing modes, the ANSI code
// page, the console and the shell.
//
// Paths inside the program keep "/" separators; they are turned into "\"
// here, on the way to the system, and back on the way in, leaving the byte
// after a lead byte of the code page alone.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <conio.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/stream.h"
#include "platform/platform.h"

// The arguments are the user's words as typed: no wildcard is expanded by
// the start-up code (a "*" in a fragment is a byte to search for).
extern "C" {
int _dowildcard = 0;
}

namespace {

bool dbcs;
bool lead_bytes[256];
char white_star[8];
bool open_refused;

// The console's output mode before ANSI sequences were switched on.
HANDLE output_console = INVALID_HANDLE_VALUE;
DWORD saved_output_mode;
bool output_mode_changed;

void restore_console() {
    if (output_mode_changed) SetConsoleMode(output_console, saved_output_mode);
    output_mode_changed = false;
}

BOOL WINAPI on_console_event(DWORD) {
    restore_console();
    return FALSE;  // the default handling goes on and ends the process
}

// The system's form of `path` in `out`: "\" for "/". 1 when it does not fit.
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

// Whether `path` ends in a separator of either form.
bool ends_in_separator(const char* path) {
    const char* last = nullptr;
    for (; *path != '\0'; ++path) {
        last = path;
        if (lead_bytes[static_cast<unsigned char>(*path)] && path[1] != '\0') ++path;
    }
    return last != nullptr && (*last == '/' || *last == '\\');
}

int copy_out(char* buffer, std::size_t size, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= size) return 1;
    std::memcpy(buffer, text, length + 1);
    return 0;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

// errno for a failed Windows call.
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

bool sharing_refused(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// --- Listings --------------------------------------------------------------------

// A walk holds one listing per level (at most 129 for a 259-character path).
constexpr int max_listings = 160;

struct Listing {
    bool active;
    bool pending;     // `entry` holds an entry not yet given out
    bool lower_case;  // the names are given in lower case
    HANDLE find;      // INVALID_HANDLE_VALUE for an empty directory
    WIN32_FIND_DATAA entry;
};

Listing listings[max_listings];

// Per drive letter: 0 not yet asked, 1 names as stored, 2 names in lower
// case (the FAT and CDFS file systems, which store short names in upper
// case).
unsigned char name_case[26];

bool lower_case_names(const char* path) {
    if (!is_letter(path[0]) || path[1] != ':') return false;
    unsigned char& known = name_case[ascii_upper(path[0]) - 'A'];
    if (known == 0) {
        char type[16];
        char drive[3] = {path[0], ':', '\0'};
        bool lower = platform_fs_name(drive, type, sizeof type) == 0 &&
                     (std::strcmp(type, "FAT") == 0 || std::strcmp(type, "CDFS") == 0);
        known = lower ? 2 : 1;
    }
    return known == 2;
}

// ASCII letters of `name` in lower case; the second byte of a double-byte
// character is left alone.
void lower_name(char* name) {
    for (; *name != '\0'; ++name) {
        unsigned char byte = static_cast<unsigned char>(*name);
        if (lead_bytes[byte] && name[1] != '\0')
            ++name;
        else
            *name = ascii_lower(*name);
    }
}

}  // namespace

void platform_start() {
    std::setlocale(LC_ALL, "");
    // The bytes written are the bytes meant: no CR is added before a line
    // feed, and none taken away on input.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    // The C runtime buffers stderr when it is not a console, and writes
    // perror's text straight to the handle: unbuffered, every message keeps
    // its place after what went before it.
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    CPINFO info;
    if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1) {
        dbcs = true;
        for (int code = 0; code < 256; ++code)
            lead_bytes[code] = IsDBCSLeadByte(static_cast<BYTE>(code)) != 0;
        // The white star in the code page, when it has one.
        const wchar_t star[] = {0x2606, 0};
        BOOL defaulted = FALSE;
        int length =
            WideCharToMultiByte(CP_ACP, 0, star, 1, white_star, sizeof white_star - 1, nullptr, &defaulted);
        white_star[length > 0 && !defaulted ? length : 0] = '\0';
    }

    // ANSI sequences for the menu's colours; the console is put back at the
    // end, also when Ctrl-C or closing the window ends the program.
    output_console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(output_console, &saved_output_mode) &&
        SetConsoleMode(output_console,
                       saved_output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        output_mode_changed = true;
        std::atexit(restore_console);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
}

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
    if (close_written(stream) != 0) {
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

// Who may read a tree file is for the volume's access lists to say.
int platform_replacement_is_shared() { return 0; }

void platform_list_for_everyone(int) {}

int platform_list_open(const char* path) {
    int handle = 0;
    while (handle < max_listings && listings[handle].active) ++handle;
    char pattern[MAX_PATH];
    std::size_t length = std::strlen(path);
    if (handle == max_listings || length + 3 > sizeof pattern ||
        system_path(path, pattern, sizeof pattern) != 0)
        return -1;
    if (!ends_in_separator(path)) pattern[length++] = '\\';
    pattern[length++] = '*';
    pattern[length] = '\0';
    Listing& listing = listings[handle];
    listing.find = FindFirstFileA(pattern, &listing.entry);
    listing.pending = listing.find != INVALID_HANDLE_VALUE;
    // An empty root has no entry at all, not even "." and "..".
    if (!listing.pending && GetLastError() != ERROR_FILE_NOT_FOUND) return -1;
    listing.lower_case = lower_case_names(path);
    listing.active = true;
    return handle;
}

int platform_list_next(int handle, const char** name, unsigned char* attributes) {
    Listing& listing = listings[handle];
    if (!listing.pending) {
        if (listing.find == INVALID_HANDLE_VALUE) return 0;
        if (!FindNextFileA(listing.find, &listing.entry)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return 0;
            set_errno(error);
            return -1;
        }
    }
    listing.pending = false;
    if (listing.lower_case) lower_name(listing.entry.cFileName);
    *name = listing.entry.cFileName;
    // A reparse point (a junction, a mount point, a symbolic link) is never
    // a directory here, so no walk loops or leaves its volume.
    DWORD kind = listing.entry.dwFileAttributes;
    *attributes = (kind & FILE_ATTRIBUTE_DIRECTORY) != 0 && (kind & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                      ? platform_directory_bit
                      : 0;
    return 1;
}

void platform_list_close(int handle) {
    Listing& listing = listings[handle];
    if (listing.find != INVALID_HANDLE_VALUE) FindClose(listing.find);
    listing.active = false;
}

// Tree files in a drive's root are the drive's, not one user's: the
// system's own access lists decide who reads them.
int platform_is_foreign_file(std::FILE*) { return 0; }

int platform_names_ignore_case() { return 1; }

int platform_may_list_parent(const char*) { return 1; }

int platform_screen_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const DWORD streams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : streams)
        if (GetConsoleScreenBufferInfo(GetStdHandle(which), &info) &&
            info.srWindow.Right >= info.srWindow.Left)
            return info.srWindow.Right - info.srWindow.Left + 1;
    const char* columns = std::getenv("COLUMNS");
    int value = columns != nullptr ? std::atoi(columns) : 0;
    return value > 0 ? value : 80;
}

int platform_output_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int platform_dbcs_active() { return dbcs; }

int platform_is_lead_byte(unsigned char code) { return lead_bytes[code]; }

const char* platform_white_star() { return white_star; }

int platform_read_key() {
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        // The console, one key without echo; Ctrl-C comes as the byte 3. A
        // key that sends two codes (arrows, function keys) gives its first,
        // which is no digit.
        std::fflush(stdout);
        int key = _getch();
        if (key == 0 || key == 0xE0) _getch();
        return key;
    }
    unsigned char key;
    return _read(0, &key, 1) == 1 ? key : -1;
}

void platform_open_object(const char* name) {
    // The name, with "\" separators already: a path on a drive, a path on
    // the current drive, the desktop, or a path relative to the working
    // directory.
    char target[MAX_PATH];
    if (std::strcmp(name, "<WP_DESKTOP>") == 0) {
        if (SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, target) != S_OK) return;
    } else if (copy_out(target, sizeof target, name) != 0) {
        return;
    }
    char absolute[MAX_PATH];
    if (_fullpath(absolute, target, sizeof absolute) == nullptr ||
        GetFileAttributesA(absolute) == INVALID_FILE_ATTRIBUTES)
        return;
    ShellExecuteA(nullptr, nullptr, absolute, nullptr, nullptr, SW_SHOWNORMAL);
}

void platform_sleep(unsigned seconds) { Sleep(seconds * 1000); }

long long platform_milliseconds() { return static_cast<long long>(GetTickCount64()); }
