// Desktop objects on POSIX hosts: an object name resolved within its
// drive's root and handed, as an absolute path, to the desktop's opener
// (xdg-open, or open on macOS), started detached and never through a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "platform/platform.h"
#include "platform/posix/drives.h"

extern char** environ;

using posix::copy_out;
using posix::Drive;
using posix::drive_cwd;
using posix::find_drive;

namespace {

// `path` ("/" separators, from a drive's root) with "." and ".." taken by
// their names alone, ".." at the root staying there, as a change of
// directory takes them; "/" for the root. 1 when it does not fit.
int clamp_to_root(const char* path, char* out, std::size_t size) {
    std::size_t length = 0;
    for (const char* at = path; *at != '\0';) {
        while (*at == '/') ++at;
        const char* end = at;
        while (*end != '\0' && *end != '/') ++end;
        std::size_t part = static_cast<std::size_t>(end - at);
        if (part == 2 && at[0] == '.' && at[1] == '.') {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 0) --length;
        } else if (part > 0 && !(part == 1 && at[0] == '.')) {
            if (length + 1 + part >= size) return 1;
            out[length++] = '/';
            std::memcpy(out + length, at, part);
            length += part;
        }
        at = end;
    }
    if (length + 2 > size) return 1;
    if (length == 0) out[length++] = '/';
    out[length] = '\0';
    return 0;
}

// The absolute host path of an object: a drive path within its drive's
// root, any other name from the working directory.
int object_host_path(const char* path, char* host, std::size_t size) {
    // Static, as the paths here and in platform_open_object would take
    // 20 KiB of a stack that the user's limit may keep small.
    static char from_root[PATH_MAX], cwd[PATH_MAX], clean[PATH_MAX];
    if (path[0] == '\0' || path[1] != ':') {
        if (path[0] == '/') return copy_out(host, size, path, "");
        if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
        if (copy_out(from_root, sizeof from_root, std::strcmp(cwd, "/") == 0 ? "" : cwd, "/") != 0) return 1;
        return copy_out(host, size, from_root, path);
    }
    const Drive* drive = find_drive(path[0]);
    if (drive == nullptr || !drive->exists) return 1;
    if (path[2] == '/') {
        if (copy_out(from_root, sizeof from_root, path + 2, "") != 0) return 1;
    } else {
        if (drive_cwd(*drive, cwd, sizeof cwd) != 0 || copy_out(from_root, sizeof from_root, cwd, "/") != 0)
            return 1;
        std::size_t length = std::strlen(from_root);
        if (copy_out(from_root + length, sizeof from_root - length, path + 2, "") != 0) return 1;
    }
    if (clamp_to_root(from_root, clean, sizeof clean) != 0) return 1;
    if (drive->root_length == 0) return copy_out(host, size, clean, "");
    return copy_out(host, size, drive->root, std::strcmp(clean, "/") == 0 ? "" : clean);
}

}  // namespace

void platform_open_object(const char* name) {
    static char path[PATH_MAX], host[PATH_MAX];
    if (std::strcmp(name, "<WP_DESKTOP>") == 0) {
        const char* desktop = std::getenv("XDG_DESKTOP_DIR");
        const char* home = std::getenv("HOME");
        if (desktop != nullptr && desktop[0] != '\0') {
            if (object_host_path(desktop, host, sizeof host) != 0) return;
        } else if (home == nullptr || home[0] != '/' || copy_out(host, sizeof host, home, "/Desktop") != 0) {
            return;
        }
    } else {
        std::size_t at = 0;
        if (name[0] == '\\') {
            path[at++] = platform_current_drive();
            path[at++] = ':';
        }
        for (const char* in = name; *in != '\0' && at + 1 < sizeof path; ++in)
            path[at++] = *in == '\\' ? '/' : *in;
        path[at] = '\0';
        if (path[0] != '\0' && path[1] == ':') path[0] = ascii_upper(path[0]);
        if (object_host_path(path, host, sizeof host) != 0) return;
    }
    struct stat status;
    if (stat(host, &status) != 0) return;
#ifdef __APPLE__
    char opener[] = "open";
#else
    char opener[] = "xdg-open";
#endif
    char* arguments[] = {opener, host, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    // The opener starts with the signals as the program found them, not
    // with the file-size signal that the program ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t child;
    posix_spawnp(&child, opener, &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}
