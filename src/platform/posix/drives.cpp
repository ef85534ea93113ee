// The drive table on POSIX hosts: KIV_DRIVE_A .. KIV_DRIVE_Z (the
// environment's, merged with the settings file's), else C = "/" and
// H = $HOME; the current drive and the current directory of every
// drive, which is the working directory seen from that drive; the drive
// path of a host directory; full paths and file-system names; and the
// checks of who may read and replace what.
#include "platform/posix/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "platform/platform.h"
#include "platform/posix/settings.h"

namespace posix {

// Turns drive letters into host directories and back again. platform_start fills the table before
// anything else may look a drive up; the one other state kept here is the letter that a successful
// change of directory leaves behind. Going out, a drive path passes through find_drive and
// host_path to reach the system calls. Coming back, a host path is resolved by realpath or getcwd,
// and drive_holding and inside_root match it against the roots by text. That works because the
// root of an existing drive is stored resolved too.
Drive drives[26];
// The root pointer of a present drive leads to its row here, so a table entry owns no memory. A
// row has PATH_MAX bytes, as much as realpath can write.
char drive_roots[26][PATH_MAX];

// Takes upper-case letters only; a lower-case one gives null. A drive found here may still have no
// directory behind it, so callers that touch the disk test `exists` as well.
Drive* find_drive(char letter) {
    if (letter < 'A' || letter > 'Z') return nullptr;
    Drive* drive = &drives[letter - 'A'];
    return drive->present ? drive : nullptr;
}

// Undoes the octal escapes of the mount table: "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space.
// Output that does not fit is cut short, and `size` must be at least 1 for the closing NUL.
std::size_t decode_mount_point(const char* escaped, char* out, std::size_t size) {
    std::size_t length = 0;
    for (const char* in = escaped; *in != '\0' && length + 1 < size; ++in) {
        // The tests run left to right and stop at the first NUL, so a backslash near the end of
        // the text never causes a read beyond it.
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '7' && in[2] != '\0' && in[3] != '\0') {
            out[length++] = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            out[length++] = *in;
        }
    }
    out[length] = '\0';
    return length;
}

}  // namespace posix

using posix::copy_out;
using posix::decode_mount_point;
using posix::Drive;
using posix::drive_cwd;
using posix::drive_roots;
using posix::drives;
using posix::find_drive;
using posix::host_path;

namespace {

char changed_drive;  // set once platform_change_dir has succeeded

// A stated root with a ".." after a link names one directory for the
// program (the link's target's parent) and another for a shell's cd,
// which takes ".." away name by name: there, the host paths a shell is
// handed start at the root as resolved, so that the shell lands where the
// program looked.
void keep_stated_root_for_shells(Drive& drive) {
    const char* stated = drive.stated_root;
    bool parent = false;
    for (const char* at = std::strstr(stated, ".."); at != nullptr && !parent; at = std::strstr(at + 1, ".."))
        parent = (at == stated || at[-1] == '/') && (at[2] == '\0' || at[2] == '/');
    if (!parent) return;
    const char* root = drive.root_length == 0 ? "/" : drive.root;
    char logical[PATH_MAX];
    struct stat named, resolved;
    if (platform_logical_path(stated, logical, sizeof logical) == 0 && stat(logical, &named) == 0 &&
        stat(root, &resolved) == 0 && named.st_dev == resolved.st_dev && named.st_ino == resolved.st_ino)
        return;
    drive.stated_root = root;
}

void add_drive(char letter, const char* value) {
    if (value == nullptr || value[0] != '/') return;
    Drive& drive = drives[letter - 'A'];
    drive.present = true;
    drive.root = drive_roots[letter - 'A'];
    drive.stated_root = value;
    char canonical[PATH_MAX];
    struct stat status;
    if (realpath(value, canonical) != nullptr && stat(canonical, &status) == 0 && S_ISDIR(status.st_mode)) {
        drive.exists = true;
        drive.device = status.st_dev;
#ifdef STATX_MNT_ID
        // Read once here, before any thread starts: with it a walk tells
        // a mount point exactly, whatever the size of the mount table.
        struct statx mount {};
        drive.has_mount_id = statx(AT_FDCWD, canonical, 0, STATX_MNT_ID, &mount) == 0 &&
                             (mount.stx_mask & STATX_MNT_ID) != 0 &&
                             (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
        drive.mount_id = mount.stx_mnt_id;
#endif
        std::strcpy(drive.root, std::strcmp(canonical, "/") == 0 ? "" : canonical);
        drive.root_length = std::strlen(drive.root);
        keep_stated_root_for_shells(drive);
    } else {
        std::snprintf(drive.root, PATH_MAX, "%s", value);
    }
    drive.root_length = std::strlen(drive.root);
}

void load_drive_table() {
    bool any_set = false;
    char name[] = "KIV_DRIVE_?";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        name[10] = letter;
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        any_set = true;
        add_drive(letter, value);
    }
    if (any_set) return;
    add_drive('C', "/");
    const char* home = std::getenv("HOME");
    char canonical[PATH_MAX];
    if (home != nullptr && home[0] == '/' && realpath(home, canonical) != nullptr &&
        std::strcmp(canonical, "/") != 0) {
        add_drive('H', canonical);
        drives['H' - 'A'].stated_root = home;  // as the shell's cd ~ names it
        keep_stated_root_for_shells(drives['H' - 'A']);
    }
    if (drives['H' - 'A'].present && !drives['H' - 'A'].exists) drives['H' - 'A'] = Drive{};
}

// The part of the working directory that lies inside `drive`'s root, as
// "/..." ("/" at the root), or null when it lies outside.
const char* inside_root(const Drive& drive, const char* host) {
    if (std::strncmp(host, drive.root, drive.root_length) != 0) return nullptr;
    // The character after the prefix decides. With the root "/srv/data", "/srv/data/x" gives "/x"
    // and "/srv/data" gives "/", but "/srv/data2" leaves "2" and is outside. The result may point
    // into `host` and lives no longer than it.
    const char* rest = host + drive.root_length;
    if (rest[0] == '\0') return "/";
    return rest[0] == '/' ? rest : nullptr;
}

// The letter of the drive whose root holds the host path `host` most
// closely; 0 when no drive's root holds it.
char drive_holding(const char* host) {
    char best = 0;
    std::size_t best_length = 0;
    for (int i = 0; i < 26; ++i) {
        const Drive& drive = drives[i];
        if (!drive.present || !drive.exists || inside_root(drive, host) == nullptr) continue;
        // With C at "/" (length 0) and H at "/home/ann" (length 9), "/home/ann/x" goes to H and
        // "/etc" to C. The test for 0 lets a root of length 0 be chosen at all; of two equal roots
        // the earlier letter wins.
        if (best == 0 || drive.root_length > best_length) {
            best = static_cast<char>('A' + i);
            best_length = drive.root_length;
        }
    }
    return best;
}

}  // namespace

namespace posix {

// A drive whose root does not hold the working directory counts as standing at its own root, so
// the answer is then "/" and no failure.
int drive_cwd(const Drive& drive, char* buffer, std::size_t size) {
    if (!drive.exists) {
        errno = ENOENT;
        return 1;
    }
    char host[PATH_MAX];
    if (getcwd(host, sizeof host) == nullptr) return 1;
    const char* rest = inside_root(drive, host);
    return copy_out(buffer, size, rest != nullptr ? rest : "/", "");
}

// Joins two strings. A result of exactly `size` characters already fails, since the NUL needs a
// place; the buffer is then emptied so that no cut path can be used. Neither input may overlap the
// buffer.
int copy_out(char* buffer, std::size_t size, const char* first, const char* second) {
    int length = std::snprintf(buffer, size, "%s%s", first, second);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0) buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

// A name without a drive letter passes through unchanged, which lets the callers take drive paths
// and host paths alike.
int host_path(const char* path, char* host, std::size_t size) {
    if (path[0] == '\0' || path[1] != ':') return copy_out(host, size, path, "");
    const Drive* drive = find_drive(path[0]);
    if (drive == nullptr || !drive->exists) {
        errno = ENOENT;
        return 1;
    }
    const char* rest = path + 2;
    if (rest[0] == '/') {
        if (copy_out(host, size, drive->root, rest) != 0) return 1;
        if (host[0] == '\0') return copy_out(host, size, "/", "");
        return 0;
    }
    char cwd[PATH_MAX];
    if (drive_cwd(*drive, cwd, sizeof cwd) != 0) return 1;
    // With the root "/srv/data" and the directory "/x", "D:APPS" becomes "/srv/data/x/APPS". At
    // the drive's root the directory is already "/", so no second separator is added.
    int length =
        std::snprintf(host, size, "%s%s%s%s", drive->root, cwd, std::strcmp(cwd, "/") == 0 ? "" : "/", rest);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

}  // namespace posix

void platform_start() {
    // Descriptors 0, 1 and 2 are the standard streams before anything else
    // is opened: one that was closed is opened on /dev/null (on the root
    // folder, read-only, where there is none, as in a bare chroot: what is
    // written there fails), so that no file the program opens later takes
    // its number and receives what is written to that stream.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened < 0) _exit(1);         // no file at all could hold the number
        if (opened != fd) close(opened);  // not the lowest free: fd is open after all
    }
    // A write beyond a file-size limit fails with EFBIG and is reported
    // like any other failed write, with nothing left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    posix::load_locale();
    // The settings file's lines go into the environment first, which is
    // where the drive table and every other setting are read from.
    posix::load_settings();
    load_drive_table();
}

char platform_current_drive() {
    // The letter last changed to comes before the closest root: after a change to "C:/home/ann"
    // the current drive stays C, even if H has its root there.
    if (changed_drive != 0) return changed_drive;
    char host[PATH_MAX];
    char best = getcwd(host, sizeof host) != nullptr ? drive_holding(host) : 0;
    // Outside every root, the first drive present stands in, existing or not.
    for (int i = 0; best == 0 && i < 26; ++i)
        if (drives[i].present) best = static_cast<char>('A' + i);
    return best != 0 ? best : 'C';
}

// Static, in the calls of one thread that would hold a host path beside
// the one host_path works on: a stack the user's limit keeps small then
// holds neither.
int platform_change_dir(const char* path) {
    static char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0 || chdir(host) != 0) return 1;
    if (path[0] != '\0' && path[1] == ':') changed_drive = path[0];
    return 0;
}

int platform_drive_cwd(char drive, char* buffer, std::size_t size) {
    const Drive* entry = find_drive(drive);
    if (entry == nullptr) {
        errno = ENOENT;
        return 1;
    }
    return drive_cwd(*entry, buffer, size);
}

int platform_current_dir(char* buffer, std::size_t size) {
    return platform_drive_cwd(platform_current_drive(), buffer, size);
}

int platform_drive_path_of(const char* path, char* buffer, std::size_t size) {
    char resolved[PATH_MAX];
    struct stat status;
    if (realpath(path, resolved) == nullptr || stat(resolved, &status) != 0) return 1;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return 1;
    }
    char letter = drive_holding(resolved);
    // The host path is handed back for the caller's message. If even that does not fit, the result
    // is 1, so a caller seeing platform_on_no_drive can rely on the buffer.
    if (letter == 0) return copy_out(buffer, size, resolved, "") != 0 ? 1 : platform_on_no_drive;
    char prefix[3] = {letter, ':', '\0'};
    return copy_out(buffer, size, prefix, inside_root(drives[letter - 'A'], resolved));
}

void platform_full_path(char* buffer, const char* path, std::size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    static char host[PATH_MAX], resolved[PATH_MAX];  // as platform_change_dir's
    if (path[0] == '\0' || path[1] != ':') return;
    char letter = ascii_upper(path[0]);
    const Drive* drive = find_drive(letter);
    if (drive == nullptr || host_path(path, host, sizeof host) != 0 || realpath(host, resolved) == nullptr)
        return;
    const char* rest = inside_root(*drive, resolved);
    if (rest == nullptr) return;
    char prefix[3] = {letter, ':', '\0'};
    copy_out(buffer, size, prefix, rest);
}

int platform_fs_name(const char* drive_name, char* buffer, std::size_t size) {
    const Drive* drive = find_drive(drive_name[0]);
    if (drive == nullptr || !drive->exists || size == 0) return 1;
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) return 1;
    const char* root = drive->root_length == 0 ? "/" : drive->root;
    // Static, as the caller's stack may be small (one thread asks).
    static char line[4096], mount_point[PATH_MAX], escaped[PATH_MAX];
    char type[64] = "";
    std::size_t best_length = 0;
    bool found = false;
    // Each line: id parent major:minor root mount-point options ... - type ...
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*s %*s %u:%u %*s %4095s", &major, &minor, escaped) != 3) continue;
        if (makedev(major, minor) != drive->device) continue;
        std::size_t length = decode_mount_point(escaped, mount_point, sizeof mount_point);
        bool covers = std::strcmp(mount_point, "/") == 0 || (std::strncmp(root, mount_point, length) == 0 &&
                                                             (root[length] == '\0' || root[length] == '/'));
        const char* separator = std::strstr(line, " - ");
        if (!covers || separator == nullptr || (found && length < best_length)) continue;
        if (std::sscanf(separator + 3, "%63s", type) == 1) {
            found = true;
            best_length = length;
        }
    }
    std::fclose(mounts);
    if (!found) return 1;
    const char* name = type;
    if (!std::strcmp(type, "vfat") || !std::strcmp(type, "msdos") || !std::strcmp(type, "fat"))
        name = "FAT";
    else if (!std::strcmp(type, "iso9660") || !std::strcmp(type, "udf"))
        name = "CDFS";
    std::size_t i = 0;
    for (; name[i] != '\0' && i < 15 && i + 1 < size; ++i) buffer[i] = ascii_upper(name[i]);
    buffer[i] = '\0';
    return 0;
}

int platform_is_foreign_file(std::FILE* stream) {
    uid_t caller = geteuid();
    if (caller == 0) return 0;
    struct stat status;
    // A file whose owner cannot be read counts as foreign, the stricter answer.
    return fstat(fileno(stream), &status) != 0 || status.st_uid != caller;
}

int platform_may_list_parent(const char* path) {
    static char host[PATH_MAX];  // as platform_change_dir's
    if (host_path(path, host, sizeof host) != 0) return 0;
    char* slash = std::strrchr(host, '/');
    if (slash == nullptr) return 0;
    slash[slash == host ? 1 : 0] = '\0';
    return faccessat(AT_FDCWD, host, R_OK | X_OK, AT_EACCESS) == 0;
}

int platform_may_replace(const char* name) {
    char host[PATH_MAX];
    if (host_path(name, host, sizeof host) != 0) return 0;
    struct stat file;
    if (lstat(host, &file) != 0 || !S_ISREG(file.st_mode)) return 0;
    char* slash = std::strrchr(host, '/');
    if (slash == nullptr) return 0;
    slash[slash == host ? 1 : 0] = '\0';
    // The file is the caller's, so that even in a folder such as /tmp,
    // where only the owners remove or replace names, the name may be taken.
    if (file.st_uid != geteuid()) return 0;
    return faccessat(AT_FDCWD, host, W_OK | X_OK, AT_EACCESS) == 0;
}

// The name of user `uid` from the password file, or its number where the
// file has none (or none that fits `size`). The file itself, not the name
// services: in a program linked statically, those would load the host's
// own libraries at run time.
void posix::name_user(uid_t uid, char* name, std::size_t size) {
    std::snprintf(name, size, "%u", static_cast<unsigned>(uid));
    std::FILE* users = std::fopen("/etc/passwd", "re");
    if (users == nullptr) return;
    char line[1024];
    while (std::fgets(line, sizeof line, users) != nullptr) {
        char* colon = std::strchr(line, ':');
        char* password_end = colon != nullptr ? std::strchr(colon + 1, ':') : nullptr;
        if (password_end == nullptr) continue;
        char* end;
        unsigned long number = std::strtoul(password_end + 1, &end, 10);
        std::size_t length = static_cast<std::size_t>(colon - line);
        if (*end != ':' || end == password_end + 1 || number != uid || length == 0 || length >= size)
            continue;
        std::memcpy(name, line, length);
        name[length] = '\0';
        break;
    }
    std::fclose(users);
}

int platform_file_age(const char* name, long long* seconds) {
    char host[PATH_MAX];
    struct stat file;
    if (host_path(name, host, sizeof host) != 0 || stat(host, &file) != 0) return 1;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The fractions count before rounding down: written at 8.9 s and seen at 10.2 s gives 2 s less
    // 0.7 s, so 1 whole second, where the seconds alone would give 2.
    long long nanoseconds = (static_cast<long long>(now.tv_sec) - file.st_mtim.tv_sec) * 1000000000LL +
                            (now.tv_nsec - file.st_mtim.tv_nsec);
    *seconds = nanoseconds > 0 ? nanoseconds / 1000000000LL : 0;
    return 0;
}
