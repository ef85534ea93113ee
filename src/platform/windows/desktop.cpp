// Desktop objects on Windows: an object name (a path, or the desktop
// itself) made absolute against the current directories and handed to the
// shell, which opens it as a double click would.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/drives.h"

using windows::copy_out;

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
