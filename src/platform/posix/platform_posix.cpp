// The platform operations on POSIX hosts. Drive letters stand for host
// directories (KIV_DRIVE_A .. KIV_DRIVE_Z, else C = "/" and H = $HOME), the
// current directory of every drive is the working directory seen from that
// drive, sharing modes are flock locks, and the one-key read switches the
// terminal out of canonical mode for a single byte.
#include "common/ascii.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "platform/posix/host_paths.h"
#ifdef __linux__
#include "platform/posix/read_ahead.h"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <iterator>

extern char** environ;

using posix::copy_out;
using posix::host_path;

namespace {

// One drive of the table. A root is kept canonical and without its final
// slash, so the host root "/" is the empty string and every host path is
// the root followed by the drive path's own "/...". The roots stand apart
// from the table, so that a look at every drive's flags touches one page
// of memory and not one per drive.
struct Drive {
    bool present;  // the drive is in the table
    bool exists;   // its root was found at start-up
    char* root;    // in drive_roots
    std::size_t root_length;
    dev_t device;                 // the file system a walk of this drive stays on
    bool has_mount_id;            // the kernel gave the root's mount id
    unsigned long long mount_id;  // the mount that holds the root, then
};

Drive drives[26];
char drive_roots[26][PATH_MAX];
char changed_drive;  // set once platform_change_dir has succeeded
unsigned char lead_bytes[256];
char white_star[MB_LEN_MAX + 1];

Drive* find_drive(char letter) {
    if (letter < 'A' || letter > 'Z') return nullptr;
    Drive* drive = &drives[letter - 'A'];
    return drive->present ? drive : nullptr;
}

void add_drive(char letter, const char* value) {
    if (value == nullptr || value[0] != '/') return;
    Drive& drive = drives[letter - 'A'];
    drive.present = true;
    drive.root = drive_roots[letter - 'A'];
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
        std::strcmp(canonical, "/") != 0)
        add_drive('H', canonical);
    if (drives['H' - 'A'].present && !drives['H' - 'A'].exists) drives['H' - 'A'] = Drive{};
}

void load_locale() {
    std::setlocale(LC_ALL, "");
    if (MB_CUR_MAX <= 1) return;
    // A lead byte is one that a 0x5C can follow inside one character: the
    // two bytes make one whole character. Only the double-byte encodings
    // (Shift_JIS, GBK, Big5) have such bytes; in UTF-8 and EUC no byte
    // below 0x80 is ever part of a longer character, so none is marked.
    for (int byte = 0; byte < 256; ++byte) {
        std::mbstate_t state{};
        const char pair[2] = {static_cast<char>(byte), '\\'};
        lead_bytes[byte] = std::mbrlen(pair, 2, &state) == 2;
    }
    std::mbstate_t state{};
    std::size_t length = std::wcrtomb(white_star, static_cast<wchar_t>(0x2606), &state);
    white_star[length == static_cast<std::size_t>(-1) ? 0 : length] = '\0';
}

// A mount point as the mount table writes it, with blanks and other
// special bytes as octal escapes ("\040"), decoded into `out`; its length.
std::size_t decode_mount_point(const char* escaped, char* out, std::size_t size) {
    std::size_t length = 0;
    for (const char* in = escaped; *in != '\0' && length + 1 < size; ++in) {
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

// The part of the working directory that lies inside `drive`'s root, as
// "/..." ("/" at the root), or null when it lies outside.
const char* inside_root(const Drive& drive, const char* host) {
    if (std::strncmp(host, drive.root, drive.root_length) != 0) return nullptr;
    const char* rest = host + drive.root_length;
    if (rest[0] == '\0') return "/";
    return rest[0] == '/' ? rest : nullptr;
}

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

// --- Listings --------------------------------------------------------------

// A walk holds one listing per level (at most 129 for a 259-character path),
// so a fixed table is enough; only the levels a walk reaches are ever
// touched. Each keeps its drive path, so that a child is opened relative to
// its parent's descriptor, and its own block of raw directory entries.
constexpr std::size_t listing_block = 16384;

struct Listing {
    bool active;  // all zero at start: no initialiser touches the blocks
    int fd;
    std::size_t length;
    char path[260];
    int nested_count;  // entries that are other drives' roots, never given
    const char* nested_names[25];
#ifdef __linux__
    long filled;
    long at;
    alignas(8) char block[listing_block];
#else
    DIR* dir;
#endif
};

constexpr int max_listings = 160;
Listing listings[max_listings];
int highest_listing = -1;

#ifdef __linux__
// The listings that the read-ahead serves, by handle; null for the others.
read_ahead::Node* ahead[max_listings];
#endif

// Mount points below each drive's root, read once from the mount table:
// listing one of them fails, so no walk leaves its drive. Where the kernel
// gives mount ids, the table only says whether there is any; elsewhere a
// directory is a mount point when the table names it, and where the table
// cannot be read or its mount points below the root fill more than `text`,
// when its device is not the root's (which misses bind mounts).
struct Submounts {
    bool loaded;
    bool by_device;
    int count;
    std::size_t used;
    char text[8192];  // the host paths, each with its NUL
};

Submounts submounts[26];

void load_submounts(const Drive& drive, Submounts& found) {
    found.loaded = true;
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        found.by_device = true;
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char escaped[PATH_MAX];
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", escaped) != 1) continue;
        char point[PATH_MAX];
        std::size_t out = decode_mount_point(escaped, point, sizeof point);
        if (std::strncmp(point, drive.root, drive.root_length) != 0 || point[drive.root_length] != '/' ||
            point[drive.root_length + 1] == '\0')
            continue;
        if (out >= sizeof found.text - found.used) {
            found.by_device = true;
            break;
        }
        std::memcpy(found.text + found.used, point, out + 1);
        found.used += out + 1;
        ++found.count;
    }
    std::fclose(table);
}

// Whether the drive path `path` names one of the mount points of `mounts`.
bool is_listed_mount_point(const Submounts& mounts, const char* path) {
    if (mounts.count == 0) return false;
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return true;
    std::size_t length = std::strlen(host);
    while (length > 1 && host[length - 1] == '/') host[--length] = '\0';
    for (std::size_t at = 0; at < mounts.used; at += std::strlen(mounts.text + at) + 1)
        if (std::strcmp(mounts.text + at, host) == 0) return true;
    return false;
}

#ifdef STATX_MNT_ID
// Whether the directory open as `fd` is the root of another mount than
// `drive`'s root, told by the mount ids; `mode` as below.
bool is_other_mount(const Drive& drive, int fd, mode_t* mode) {
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0)
        return true;
    // Another mount is entered only through its root: a directory below
    // that root (a live scan that begins at a current directory inside the
    // mount) is listed, as a mount table would have it.
    if (status.stx_mnt_id != drive.mount_id && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return true;
    if (mode != nullptr) *mode = status.stx_mode;
    return false;
}
#endif

// Whether the directory open as `fd`, which the drive path `path` names,
// is a mount point below its drive's root: the root of another mount than
// the root's, a bind mount of the root's own file system included. With
// `mode` set, it also receives the directory's mode bits when the answer
// is no. It is called from the read-ahead's workers too, at once: a
// drive's Submounts is loaded at the walk's first listing, before the
// workers start, and only read afterwards. Where the mount table names no
// mount point below the root, nothing is asked of the system unless `mode`
// is wanted.
bool is_other_file_system(const Drive& drive, const char* path, int fd, mode_t* mode = nullptr) {
    Submounts& mounts = submounts[&drive - drives];
    if (!mounts.loaded) load_submounts(drive, mounts);
    if (mounts.count == 0 && !mounts.by_device && mode == nullptr) return false;
#ifdef STATX_MNT_ID
    if (drive.has_mount_id) return is_other_mount(drive, fd, mode);
#endif
    struct stat status;
    if (mounts.by_device || mode != nullptr) {
        if (fstat(fd, &status) != 0 || (mounts.by_device && status.st_dev != drive.device)) return true;
    }
    if (!mounts.by_device && is_listed_mount_point(mounts, path)) return true;
    if (mode != nullptr) *mode = status.st_mode;
    return false;
}

// The roots of the other drives that lie inside each drive's root, found
// at the drive's first listing: a walk never enters them, so that it walks
// each directory under one drive only, the one whose root holds it most
// closely (as the current drive is chosen).
struct Nested {
    bool loaded;
    int count;
    const Drive* inner[25];
};

Nested nested[26];

const Nested& nested_roots(const Drive& outer) {
    Nested& found = nested[&outer - drives];
    if (found.loaded) return found;
    found.loaded = true;
    for (const Drive& inner : drives) {
        if (&inner == &outer || !inner.present || !inner.exists) continue;
        if (inner.root_length > outer.root_length &&
            std::strncmp(inner.root, outer.root, outer.root_length) == 0 &&
            inner.root[outer.root_length] == '/')
            found.inner[found.count++] = &inner;
    }
    return found;
}

// Notes in `listing` the names of its entries that are other drives' roots.
void find_nested_names(Listing& listing, const Drive& drive, const char* path) {
    listing.nested_count = 0;
    const Nested& found = nested_roots(drive);
    if (found.count == 0) return;
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return;
    std::size_t length = std::strlen(host);
    while (length > 0 && host[length - 1] == '/')
        --length;  // "/" itself: the empty string, as roots are kept
    for (int i = 0; i < found.count; ++i) {
        const char* root = found.inner[i]->root;
        const char* slash = std::strrchr(root, '/');
        if (static_cast<std::size_t>(slash - root) == length && std::strncmp(root, host, length) == 0)
            listing.nested_names[listing.nested_count++] = slash + 1;
    }
}

bool is_nested_name(const Listing& listing, const char* name) {
    for (int i = 0; i < listing.nested_count; ++i)
        if (std::strcmp(listing.nested_names[i], name) == 0) return true;
    return false;
}

// Opens the directory `path` names, relative to an open listing of its
// parent where there is one (during a walk, the listing opened last), so
// that the system resolves one name instead of the whole path.
// The open listing of the directory that holds `path`, or -1.
int parent_listing(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return -1;
    std::size_t parent_length = static_cast<std::size_t>(slash - path);
    if (parent_length == 2) parent_length = 3;  // the root keeps its slash
    for (int i = highest_listing; i >= 0; --i) {
        const Listing& parent = listings[i];
        if (parent.active && parent.length == parent_length &&
            std::memcmp(parent.path, path, parent_length) == 0)
            return i;
    }
    return -1;
}

int open_directory(const char* path) {
    int parent = parent_listing(path);
    if (parent >= 0 && listings[parent].fd >= 0)
        return openat(listings[parent].fd, std::strrchr(path, '/') + 1,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return -1;
    return open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// --- Desktop objects ---------------------------------------------------------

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
    char from_root[PATH_MAX];
    if (path[0] == '\0' || path[1] != ':') {
        if (path[0] == '/') return copy_out(host, size, path, "");
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
        if (copy_out(from_root, sizeof from_root, std::strcmp(cwd, "/") == 0 ? "" : cwd, "/") != 0) return 1;
        return copy_out(host, size, from_root, path);
    }
    const Drive* drive = find_drive(path[0]);
    if (drive == nullptr || !drive->exists) return 1;
    if (path[2] == '/') {
        if (copy_out(from_root, sizeof from_root, path + 2, "") != 0) return 1;
    } else {
        char cwd[PATH_MAX];
        if (drive_cwd(*drive, cwd, sizeof cwd) != 0 || copy_out(from_root, sizeof from_root, cwd, "/") != 0)
            return 1;
        std::size_t length = std::strlen(from_root);
        if (copy_out(from_root + length, sizeof from_root - length, path + 2, "") != 0) return 1;
    }
    char clean[PATH_MAX];
    if (clamp_to_root(from_root, clean, sizeof clean) != 0) return 1;
    if (drive->root_length == 0) return copy_out(host, size, clean, "");
    return copy_out(host, size, drive->root, std::strcmp(clean, "/") == 0 ? "" : clean);
}

// --- The key read ------------------------------------------------------------

volatile std::sig_atomic_t caught_signal;  // an ending signal, during the read
volatile std::sig_atomic_t stop_asked;     // Ctrl-Z, during the read
volatile std::sig_atomic_t continued;      // SIGCONT, during the read

void note_signal(int signal_number) {
    if (signal_number == SIGTSTP)
        stop_asked = 1;
    else if (signal_number == SIGCONT)
        continued = 1;
    else
        caught_signal = signal_number;
}

constexpr int key_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Canonical input and echo off, one byte at a time, from the terminal's
// mode as it stands.
void enter_key_mode(struct termios& saved_mode) {
    tcgetattr(STDIN_FILENO, &saved_mode);
    struct termios mode = saved_mode;
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

// Stops the program as Ctrl-Z would have, the terminal given back first;
// returns once the program continues. Called with SIGTSTP blocked.
void stop_for_job_control(const struct sigaction& own_handler) {
    std::signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // pending until unblocked just below
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    sigaction(SIGTSTP, &own_handler, nullptr);
}

}  // namespace

namespace posix {

int copy_out(char* buffer, std::size_t size, const char* first, const char* second) {
    int length = std::snprintf(buffer, size, "%s%s", first, second);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0) buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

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
    // A write beyond a file-size limit fails with EFBIG and is reported
    // like any other failed write, with nothing left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    load_locale();
    load_drive_table();
}

char platform_current_drive() {
    if (changed_drive != 0) return changed_drive;
    char host[PATH_MAX];
    char best = 0;
    std::size_t best_length = 0;
    if (getcwd(host, sizeof host) != nullptr) {
        for (int i = 0; i < 26; ++i) {
            const Drive& drive = drives[i];
            if (!drive.present || !drive.exists || inside_root(drive, host) == nullptr) continue;
            if (best == 0 || drive.root_length > best_length) {
                best = static_cast<char>('A' + i);
                best_length = drive.root_length;
            }
        }
    }
    for (int i = 0; best == 0 && i < 26; ++i)
        if (drives[i].present) best = static_cast<char>('A' + i);
    return best != 0 ? best : 'C';
}

int platform_change_dir(const char* path) {
    char host[PATH_MAX];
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

void platform_full_path(char* buffer, const char* path, std::size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    char host[PATH_MAX];
    char resolved[PATH_MAX];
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
    char line[4096];
    char type[64] = "";
    std::size_t best_length = 0;
    bool found = false;
    // Each line: id parent major:minor root mount-point options ... - type ...
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        unsigned major = 0, minor = 0;
        char mount_point[PATH_MAX];
        char escaped[PATH_MAX];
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

namespace {

bool for_everyone;  // platform_list_for_everyone

// Whether the directory open as `fd`, which the drive path `path` names, is
// left out of a walk: one on another file system than its drive's root (a
// mount point, as with find -xdev), or one that others than its owner may
// not both read and enter while only what everyone may see is walked.
bool is_left_out(const Drive& drive, const char* path, int fd) {
    if (!for_everyone) return is_other_file_system(drive, path, fd);
    mode_t mode = 0;
    if (is_other_file_system(drive, path, fd, &mode)) return true;
    return (mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH);
}

// What a failure to open a directory for listing gives: -1 for a directory
// left out in silence, -2 for a failure of the walk.
int failed_listing(int error) {
#ifdef __linux__
    bool silent = read_ahead::is_silent_error(error);
#else
    bool silent = error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
#endif
    errno = error;
    return silent ? -1 : -2;
}

#ifdef __linux__
// Whether the directory open as `fd` may be listed (for the read-ahead).
bool may_list(const char* path, int fd) {
    const Drive* drive = find_drive(path[0]);
    return drive != nullptr && !is_left_out(*drive, path, fd);
}

// Opens the listing `handle` of `path` through the read-ahead: the
// subdirectory that a listing it serves gave last, or the first listing of
// a walk. The handle; -1 or -2 as platform_list_open when the directory
// cannot be listed; -3 when the read-ahead does not serve it.
int open_ahead(int handle, const char* path, const Drive& drive) {
    if (!read_ahead::enabled()) return -3;
    read_ahead::Node* node;
    int parent = parent_listing(path);
    if (parent >= 0 && ahead[parent] != nullptr) {
        const char* last = read_ahead::last_given(ahead[parent]);
        if (last == nullptr || std::strcmp(last, std::strrchr(path, '/') + 1) != 0) return -3;
        node = read_ahead::open_child(ahead[parent], path);
        if (node == nullptr) return errno == 0 ? -1 : -2;
    } else if (highest_listing < 0 && path[2] == '/') {
        int fd = open_directory(path);
        if (fd < 0) return failed_listing(errno);
        if (is_left_out(drive, path, fd)) {
            close(fd);
            return -1;
        }
        node = read_ahead::begin(path, fd, may_list);
        if (node == nullptr) {
            close(fd);
            return -3;
        }
    } else {
        return -3;
    }
    ahead[handle] = node;
    return handle;
}
#endif

}  // namespace

void platform_list_for_everyone(int on) { for_everyone = on != 0; }

int platform_list_open(const char* path) {
    int handle = 0;
    while (handle < max_listings && listings[handle].active) ++handle;
    std::size_t length = std::strlen(path);
    const Drive* drive = path[0] != '\0' && path[1] == ':' ? find_drive(path[0]) : nullptr;
    if (handle == max_listings || length >= sizeof listings[0].path || drive == nullptr || !drive->exists)
        return -1;
    Listing& listing = listings[handle];
#ifdef __linux__
    int served = open_ahead(handle, path, *drive);
    if (served == -1 || served == -2) return served;
    if (served == handle) {
        listing.fd = -1;
    } else {
#endif
        int fd = open_directory(path);
        if (fd < 0) return failed_listing(errno);
        if (is_left_out(*drive, path, fd)) {
            close(fd);
            return -1;
        }
#ifdef __linux__
        listing.filled = 0;
        listing.at = 0;
#else
    listing.dir = fdopendir(fd);
    if (listing.dir == nullptr) {
        int error = errno;
        close(fd);
        return failed_listing(error);
    }
#endif
        listing.fd = fd;
#ifdef __linux__
    }
#endif
    listing.active = true;
    listing.length = length;
    std::memcpy(listing.path, path, length + 1);
    find_nested_names(listing, *drive, path);
    if (handle > highest_listing) highest_listing = handle;
    return handle;
}

namespace {

// The next entry of a listing, other drives' roots included: 1, 0 at the
// end, -1 when the listing failed (errno set).
int next_entry(int handle, const char** name, unsigned char* attributes) {
    Listing& listing = listings[handle];
#ifdef __linux__
    if (ahead[handle] != nullptr) {
        // Subdirectories only, read ahead.
        *name = read_ahead::next(ahead[handle]);
        *attributes = platform_directory_bit;
        if (*name != nullptr) return 1;
        errno = read_ahead::listing_error(ahead[handle]);
        return errno == 0 ? 0 : -1;
    }
    // Raw entries, a block at a time: no allocation and no copy.
    if (listing.at >= listing.filled) {
        listing.filled = getdents64(listing.fd, listing.block, sizeof listing.block);
        listing.at = 0;
        if (listing.filled <= 0) return listing.filled < 0 ? -1 : 0;
    }
    auto* entry = reinterpret_cast<struct dirent64*>(listing.block + listing.at);
    listing.at += entry->d_reclen;
#else
    errno = 0;
    struct dirent* entry = readdir(listing.dir);
    if (entry == nullptr) return errno == 0 ? 0 : -1;
#endif
    *name = entry->d_name;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        directory =
            fstatat(listing.fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    *attributes = directory ? platform_directory_bit : 0;
    return 1;
}

}  // namespace

int platform_list_next(int handle, const char** name, unsigned char* attributes) {
    const Listing& listing = listings[handle];
    for (;;) {
        int got = next_entry(handle, name, attributes);
        if (got <= 0) return got;
        if (listing.nested_count == 0 || !is_nested_name(listing, *name)) return 1;
    }
}

void platform_list_close(int handle) {
    Listing& listing = listings[handle];
#ifdef __linux__
    if (ahead[handle] != nullptr) {
        read_ahead::close(ahead[handle]);
        ahead[handle] = nullptr;
    } else {
        close(listing.fd);
    }
#else
    closedir(listing.dir);
#endif
    listing.active = false;
    while (highest_listing >= 0 && !listings[highest_listing].active) --highest_listing;
}

int platform_names_ignore_case() { return 0; }

int platform_is_foreign_file(std::FILE* stream) {
    uid_t caller = geteuid();
    if (caller == 0) return 0;
    struct stat status;
    return fstat(fileno(stream), &status) != 0 || status.st_uid != caller;
}

int platform_may_list_parent(const char* path) {
    char host[PATH_MAX];
    if (host_path(path, host, sizeof host) != 0) return 0;
    char* slash = std::strrchr(host, '/');
    if (slash == nullptr) return 0;
    slash[slash == host ? 1 : 0] = '\0';
    return faccessat(AT_FDCWD, host, R_OK | X_OK, AT_EACCESS) == 0;
}

int platform_screen_columns() {
    struct winsize size;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    int value = columns != nullptr ? std::atoi(columns) : 0;
    return value > 0 ? value : 80;
}

int platform_output_is_terminal() { return isatty(STDOUT_FILENO); }

int platform_dbcs_active() { return MB_CUR_MAX > 1; }

int platform_is_lead_byte(unsigned char byte) { return lead_bytes[byte]; }

const char* platform_white_star() { return white_star; }

int platform_read_key() {
    // The signals that would end or stop the program are held back except
    // while the program waits for the byte, so the terminal is always put
    // back before one of them takes effect.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : key_signals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction handler = {}, saved_handlers[std::size(key_signals)];
    handler.sa_handler = note_signal;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(key_signals); ++i)
        sigaction(key_signals[i], &handler, &saved_handlers[i]);
    caught_signal = 0;
    stop_asked = 0;
    continued = 0;

    struct termios saved_mode;
    bool terminal = tcgetattr(STDIN_FILENO, &saved_mode) == 0;
    if (terminal) enter_key_mode(saved_mode);

    sigset_t waiting = previous;
    for (int signal_number : key_signals) sigdelset(&waiting, signal_number);
    int key = -1;
    for (;;) {
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&input, 1, nullptr, &waiting);
        if (caught_signal != 0) break;
        if (stop_asked != 0) {
            stop_asked = 0;
            if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
            stop_for_job_control(handler);
            continued = 1;
        }
        if (continued != 0) {
            // A shell that took the terminal back meanwhile has set its own
            // mode: that is the mode to put back, and the one-key mode is
            // set again.
            continued = 0;
            struct termios now;
            if (terminal && tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) != 0)
                enter_key_mode(saved_mode);
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        unsigned char byte;
        ssize_t count = read(STDIN_FILENO, &byte, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count == 1) key = byte;
        break;
    }

    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    for (std::size_t i = 0; i < std::size(key_signals); ++i)
        sigaction(key_signals[i], &saved_handlers[i], nullptr);
    int signal_number = caught_signal;
    if (signal_number == SIGINT)
        key = 3;
    else if (signal_number != 0) {
        // Ends the program the way the signal would have, now that the
        // terminal is as it was.
        std::signal(signal_number, SIG_DFL);
        std::fflush(stdout);
        raise(signal_number);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return key;
}

void platform_open_object(const char* name) {
    char path[PATH_MAX];
    char host[PATH_MAX];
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

void platform_sleep(unsigned seconds) { sleep(seconds); }

long long platform_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
