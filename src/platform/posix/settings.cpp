// The user's settings file, zera2.conf, read on every run and merged into
// the process's environment before anything reads the variables it sets,
// so that every reader (the drive table, KIV_PRUNE, DOZA, KIV_RANK) sees
// the merged values. First the pure rule, then the reads and writes: the
// file itself, and the private record of the versions of it seen before,
// which tells a copy of an earlier version (made by a session manager at
// login) from a value the user set by hand.
#include "platform/posix/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace posix {

namespace {

struct SettingNames {
    char text[setting_count][12];
};

constexpr SettingNames make_setting_names() {
    SettingNames names{};
    for (int i = 0; i < 26; ++i) {
        const char drive[] = "KIV_DRIVE_?";
        for (int at = 0; at < 11; ++at) names.text[i][at] = drive[at];
        names.text[i][10] = static_cast<char>('A' + i);
    }
    const char* others[] = {"KIV_PRUNE", "DOZA", "KIV_RANK"};
    for (int i = 0; i < 3; ++i)
        for (int at = 0; others[i][at] != '\0'; ++at) names.text[prune_setting + i][at] = others[i][at];
    return names;
}

constexpr SettingNames setting_names = make_setting_names();

// The index of the setting called `name`, or -1.
int setting_index(std::string_view name) {
    for (int i = 0; i < setting_count; ++i)
        if (name == setting_names.text[i]) return i;
    return -1;
}

// The first line of a record; a file that does not begin so is none.
constexpr std::string_view record_header = "zera2 settings seen 1\n";
// The line between two versions of a record: no setting's line.
constexpr std::string_view record_separator = "-";

// Takes one line of `text` (what stands before its line feed, or before
// the end) and moves `text` past it and its line feed.
std::string_view next_line(std::string_view& text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// One line into `version`, when it sets a setting.
void take_line(std::string_view line, SettingsVersion& version) {
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.find('\0') != std::string_view::npos) return;
    int index = setting_index(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    if (index < 0 || (index < 26 && (value.empty() || value[0] != '/'))) return;
    version.values[index] = std::string(value);
}

// Whether `value`, set in the environment, is the line of setting `index`
// in `from_conf` or in a version seen.
bool is_copy(int index, const std::string& value, const SettingsVersion& from_conf,
             const std::vector<SettingsVersion>& seen) {
    if (from_conf.values[index] == value) return true;
    for (const SettingsVersion& version : seen)
        if (version.values[index] == value) return true;
    return false;
}

}  // namespace

const char* setting_name(int index) { return setting_names.text[index]; }

bool SettingsVersion::empty() const {
    for (const auto& value : values)
        if (value) return false;
    return true;
}

bool SettingsVersion::has_drives() const {
    for (int i = 0; i < 26; ++i)
        if (values[i]) return true;
    return false;
}

bool SettingsVersion::same_drives(const SettingsVersion& other) const {
    for (int i = 0; i < 26; ++i)
        if (values[i] != other.values[i]) return false;
    return true;
}

SettingsVersion parse_settings(std::string_view text, bool file) {
    if (file && text.size() > settings_file_bound) {
        std::size_t last = text.substr(0, settings_file_bound).rfind('\n');
        text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    }
    SettingsVersion version;
    while (!text.empty()) {
        std::string_view line = next_line(text);
        if (file && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line, version);
    }
    return version;
}

std::vector<SettingsVersion> parse_record(std::string_view text) {
    std::vector<SettingsVersion> versions;
    if (!text.starts_with(record_header)) return versions;
    text.remove_prefix(record_header.size());
    // A version counts once its separator follows: one cut short is none.
    SettingsVersion version;
    while (!text.empty()) {
        std::string_view line = next_line(text);
        if (line != record_separator) {
            take_line(line, version);
            continue;
        }
        if (!version.empty()) versions.push_back(version);
        version = SettingsVersion();
    }
    return versions;
}

std::string record_text(const std::vector<SettingsVersion>& versions) {
    std::string text(record_header);
    for (const SettingsVersion& version : versions) {
        for (int i = 0; i < setting_count; ++i)
            if (version.values[i])
                text.append(setting_names.text[i]).append("=").append(*version.values[i]) += '\n';
        text.append(record_separator) += '\n';
    }
    return text;
}

bool note_version(std::vector<SettingsVersion>& versions, const SettingsVersion& now) {
    if (now.empty() || (!versions.empty() && versions.back() == now)) return false;
    std::erase(versions, now);
    versions.push_back(now);
    if (versions.size() > versions_kept)
        versions.erase(versions.begin(), versions.end() - static_cast<std::ptrdiff_t>(versions_kept));
    return true;
}

MergedSettings merge_settings(const SettingsVersion& environment, const SettingsVersion& file,
                              const SettingsVersion& from_conf, const std::vector<SettingsVersion>& seen) {
    MergedSettings merged;
    // The drives set by hand: those of the environment that are no copy.
    SettingsVersion set_by_hand;
    for (int i = 0; i < 26; ++i)
        if (const std::optional<std::string>& value = environment.values[i];
            value && !is_copy(i, *value, from_conf, seen))
            set_by_hand.values[i] = value;
    const SettingsVersion& drives = set_by_hand.has_drives() ? set_by_hand : file;
    for (int i = 0; i < 26; ++i) merged.values.values[i] = drives.values[i];
    if (drives.has_drives())
        merged.table = &drives == &set_by_hand ? platform_table_environment : platform_table_file;
    for (int i = 26; i < setting_count; ++i) {
        const std::optional<std::string>& value = environment.values[i];
        bool by_hand = value && !is_copy(i, *value, from_conf, seen);
        merged.values.values[i] = by_hand ? value : file.values[i];
    }
    return merged;
}

// ---- The reads and writes --------------------------------------------------

namespace {

PlatformTableSource table_source = platform_table_default;
// The settings file's path, empty where the environment names no home for
// it; and its name as the user would write it.
char settings_path[PATH_MAX];
char settings_name[PATH_MAX];
// Its text: one byte beyond the bound tells that the last line was cut.
// Static, as the caller's stack may be small.
char settings_text[settings_file_bound + 1];
// Who runs: the owner that the file, the record and its folders must have.
uid_t caller;

constexpr char record_name[] = "settings-seen";
// A record is at most the versions kept, each of the file's bound.
constexpr std::size_t record_bound = versions_kept * (settings_file_bound + 2) + 64;

// $XDG_CONFIG_HOME/environment.d/zera2.conf, or ~/.config/... where
// XDG_CONFIG_HOME is not an absolute path; HOME as the environment gives
// it, and no file where it is not absolute either.
void find_settings_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    int length = -1;
    if (config != nullptr && config[0] == '/')
        length = std::snprintf(settings_path, sizeof settings_path, "%s/environment.d/zera2.conf", config);
    else if (home != nullptr && home[0] == '/')
        length =
            std::snprintf(settings_path, sizeof settings_path, "%s/.config/environment.d/zera2.conf", home);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof settings_path) {
        settings_path[0] = '\0';
        settings_name[0] = '\0';
        return;
    }
    std::size_t home_length = home != nullptr ? std::strlen(home) : 0;
    if (home_length > 0 && std::strncmp(settings_path, home, home_length) == 0 &&
        settings_path[home_length] == '/')
        std::snprintf(settings_name, sizeof settings_name, "~%s", settings_path + home_length);
    else
        std::strcpy(settings_name, settings_path);
}

// Reads from `fd` into `buffer` until its end or `size` bytes; the count,
// or -1 on a read error.
long read_up_to(int fd, char* buffer, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        ssize_t got = read(fd, buffer + used, size - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    return static_cast<long>(used);
}

// The settings file's text into `text`, and whether the caller owns it.
// False where there is no file to read: missing, no regular file (a
// folder; a FIFO is not waited for), unreadable or failing to read.
bool read_settings_file(std::string_view& text, bool& own) {
    if (settings_path[0] == '\0') return false;
    int fd = open(settings_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status;
    long length = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        length = read_up_to(fd, settings_text, sizeof settings_text);
    close(fd);
    if (length < 0) return false;
    text = std::string_view(settings_text, static_cast<std::size_t>(length));
    own = status.st_uid == caller;
    return true;
}

// The record's folder, $XDG_STATE_HOME/zera2 or ~/.local/state/zera2,
// opened; -1 where it cannot be. Every folder from the state folder (or
// HOME) down is the caller's own, and reached without a symbolic link
// below it: nothing is read from, or made in, a folder of another user's.
// With `make`, the missing ones are made, for the caller alone.
int open_record_folder(bool make) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    const char* steps[3];
    int count = 0;
    const char* start = state;
    if (state == nullptr || state[0] != '/') {
        if (home == nullptr || home[0] != '/') return -1;
        start = home;
        steps[count++] = ".local";
        steps[count++] = "state";
    }
    steps[count++] = "zera2";
    // XDG_STATE_HOME itself is made where missing; a home never is.
    if (make && start == state && mkdir(state, 0700) != 0 && errno != EEXIST) return -1;
    int folder = open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; folder >= 0; ++i) {
        struct stat status;
        if (fstat(folder, &status) != 0 || status.st_uid != caller) break;
        if (i == count) return folder;
        if (make && mkdirat(folder, steps[i], 0700) != 0 && errno != EEXIST) break;
        int next = openat(folder, steps[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    if (folder >= 0) close(folder);
    return -1;
}

// The versions in the record of `folder`: a regular file of the caller's
// own, not reached through a link; none where there is no such file.
std::vector<SettingsVersion> read_record(int folder) {
    int fd = openat(folder, record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    struct stat status;
    std::string text;
    long length = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == caller &&
        static_cast<std::size_t>(status.st_size) <= record_bound) {
        text.resize(static_cast<std::size_t>(status.st_size));
        length = read_up_to(fd, text.data(), text.size());
    }
    close(fd);
    if (length < 0) return {};
    text.resize(static_cast<std::size_t>(length));
    return parse_record(text);
}

// Puts `versions` in place as the record of `folder`: written to a name of
// this process's own, made anew (never through what stands there), for
// its owner alone, then renamed over the record in one step. A failure
// leaves the record as it was, without a word.
void write_record(int folder, const std::vector<SettingsVersion>& versions) {
    char temporary[64];
    std::snprintf(temporary, sizeof temporary, "%s.%ld", record_name, static_cast<long>(getpid()));
    std::string text = record_text(versions);
    int fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlinkat(folder, temporary, 0) == 0)
        fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written = true;
    for (std::size_t at = 0; written && at < text.size();) {
        ssize_t wrote = write(fd, text.data() + at, text.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        written = wrote > 0;
        if (written) at += static_cast<std::size_t>(wrote);
    }
    written = close(fd) == 0 && written;
    if (!written || renameat(folder, temporary, folder, record_name) != 0) unlinkat(folder, temporary, 0);
}

// Adds `file` to the record when it is not the newest version there,
// under a lock on the folder that a run at the same time holds (it is
// then the one to record).
void record_version(const SettingsVersion& file, const std::vector<SettingsVersion>& seen) {
    if (file.empty() || (!seen.empty() && seen.back() == file)) return;
    int folder = open_record_folder(true);
    if (folder < 0) return;
    if (flock(folder, LOCK_EX | LOCK_NB) == 0) {
        std::vector<SettingsVersion> versions = read_record(folder);
        if (note_version(versions, file)) write_record(folder, versions);
    }
    close(folder);
}

// The values of the settings in the process's environment.
SettingsVersion environment_values() {
    SettingsVersion environment;
    for (int i = 0; i < setting_count; ++i)
        if (const char* value = std::getenv(setting_name(i))) environment.values[i] = value;
    return environment;
}

}  // namespace

void load_settings() {
    caller = geteuid();
    find_settings_file();
    std::string_view text;
    bool own = false;
    SettingsVersion file = read_settings_file(text, own) ? parse_settings(text, true) : SettingsVersion();
    SettingsVersion environment = environment_values();
    // With none of the settings in the environment nothing is a copy: the
    // record is neither read nor written.
    SettingsVersion from_conf;
    std::vector<SettingsVersion> seen;
    if (!environment.empty()) {
        if (const char* lines = std::getenv("ZERA2_FROM_CONF")) from_conf = parse_settings(lines, false);
        int folder = open_record_folder(false);
        if (folder >= 0) {
            seen = read_record(folder);
            close(folder);
        }
    }
    MergedSettings merged = merge_settings(environment, file, from_conf, seen);
    table_source = merged.table;
    for (int i = 0; i < setting_count; ++i) {
        const std::optional<std::string>& value = merged.values.values[i];
        if (value == environment.values[i]) continue;
        if (value)
            setenv(setting_name(i), value->c_str(), 1);
        else
            unsetenv(setting_name(i));
    }
    // Another user's file (the superuser with that user's HOME) is read, but
    // nothing of the caller's is left in that user's home.
    if (!environment.empty() && own) record_version(file, seen);
}

}  // namespace posix

PlatformTableSource platform_drive_table_source() { return posix::table_source; }

const char* platform_settings_file_name() { return posix::settings_name; }
