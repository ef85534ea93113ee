// The paths a calling shell is handed and hands back: the state and the
// stated root of each drive of the table, the host path of a drive path
// below the root as the table states it, the drive path that a host path
// names as written, and a typed path taken as the shell's cd takes it,
// from the directory the shell names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/drives.h"

using posix::copy_out;
using posix::Drive;
using posix::drives;
using posix::find_drive;

namespace {

// The length of `drive`'s root as the table states it, without its final
// slashes: 0 for the host's root.
std::size_t stated_length(const Drive& drive) {
    std::size_t length = std::strlen(drive.stated_root);
    while (length > 0 && drive.stated_root[length - 1] == '/') --length;
    return length;
}

}  // namespace

PlatformDriveState platform_drive_state(char drive) {
    const Drive* entry = find_drive(drive);
    if (entry == nullptr) return platform_drive_missing;
    return entry->exists ? platform_drive_ready : platform_drive_without_root;
}

const char* platform_stated_root(char drive) {
    static char root[PATH_MAX];
    const Drive* entry = find_drive(drive);
    if (entry == nullptr) return "";
    std::size_t length = stated_length(*entry);
    if (length == 0) return "/";
    std::snprintf(root, sizeof root, "%.*s", static_cast<int>(length), entry->stated_root);
    return root;
}

int platform_host_path(const char* path, char* buffer, std::size_t size) {
    const Drive* drive = path[0] != '\0' && path[1] == ':' && path[2] == '/' ? find_drive(path[0]) : nullptr;
    if (drive == nullptr) {
        errno = ENOENT;
        return 1;
    }
    std::size_t length = stated_length(*drive);
    const char* rest = length == 0 || path[3] != '\0' ? path + 2 : "";
    int written = std::snprintf(buffer, size, "%.*s%s", static_cast<int>(length), drive->stated_root, rest);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

int platform_drive_path_named(const char* host, char* buffer, std::size_t size) {
    char best = 0;
    std::size_t best_length = 0;
    for (int i = 0; i < 26; ++i) {
        const Drive& drive = drives[i];
        if (!drive.present || !drive.exists) continue;
        struct Root {
            const char* text;
            std::size_t length;
        };
        for (Root root :
             {Root{drive.stated_root, stated_length(drive)}, Root{drive.root, drive.root_length}}) {
            std::size_t length = root.length;
            if (std::strncmp(host, root.text, length) != 0 || (host[length] != '\0' && host[length] != '/'))
                continue;
            if (best != 0 && length <= best_length) continue;
            best = static_cast<char>('A' + i);
            best_length = length;
        }
    }
    if (best == 0) {
        errno = ENOENT;
        return 1;
    }
    char prefix[3] = {best, ':', '\0'};
    return copy_out(buffer, size, prefix, host[best_length] != '\0' ? host + best_length : "/");
}

namespace {

// The working directory as the shell names it: PWD where that is an
// absolute path to the working directory itself (the shell stands in a
// link to it), else the working directory without links.
int logical_working_directory(char* buffer, std::size_t size) {
    const char* stated = std::getenv("PWD");
    struct stat named, here;
    if (stated != nullptr && stated[0] == '/' && stat(stated, &named) == 0 && stat(".", &here) == 0 &&
        named.st_dev == here.st_dev && named.st_ino == here.st_ino)
        return copy_out(buffer, size, stated, "");
    return getcwd(buffer, size) != nullptr ? 0 : 1;
}

}  // namespace

int platform_logical_path(const char* path, char* buffer, std::size_t size) {
    static char joined[2 * PATH_MAX];  // as platform_change_dir's
    if (path[0] == '/') {
        joined[0] = '\0';
    } else if (logical_working_directory(joined, PATH_MAX) != 0) {
        return 1;
    }
    std::size_t base = std::strlen(joined);
    if (copy_out(joined + base, sizeof joined - base, "/", path) != 0) return 1;
    // Name by name: "" and "." go, ".." takes the name before it away.
    std::size_t length = 0;
    for (char* name = joined; *name != '\0';) {
        char* end = std::strchr(name, '/');
        std::size_t name_length = end != nullptr ? static_cast<std::size_t>(end - name) : std::strlen(name);
        if (name_length == 2 && name[0] == '.' && name[1] == '.') {
            while (length > 0 && buffer[--length] != '/') {
            }
        } else if (name_length > 0 && !(name_length == 1 && name[0] == '.')) {
            if (length + 1 + name_length >= size) {
                errno = ENAMETOOLONG;
                return 1;
            }
            buffer[length++] = '/';
            std::memcpy(buffer + length, name, name_length);
            length += name_length;
        }
        name += name_length + (end != nullptr ? 1 : 0);
    }
    if (size < 2) {
        errno = ENAMETOOLONG;
        return 1;
    }
    if (length == 0) buffer[length++] = '/';
    buffer[length] = '\0';
    return 0;
}
