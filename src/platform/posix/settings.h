// The user's settings file, zera2.conf, merged into the environment at
// start-up: the pure part, which takes the environment's values, the
// file's text and the versions of the file seen before, and gives the
// values each setting is to have. settings.cpp holds the reads and writes
// around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace posix {

// The settings the file may hold: KIV_DRIVE_A .. KIV_DRIVE_Z at the
// indexes 0 to 25, then these.
constexpr int prune_setting = 26;           // KIV_PRUNE
constexpr int further_drives_setting = 27;  // DOZA
constexpr int rank_setting = 28;            // KIV_RANK
constexpr int setting_count = 29;

// The variable's name of setting `index`.
const char* setting_name(int index);

// The bytes of the file that are read; the lines that end within them are
// taken, the one the bound cuts is not.
constexpr std::size_t settings_file_bound = 64 * 1024;

// How many versions of the file the record keeps, the newest last.
constexpr std::size_t versions_kept = 16;

// A value for each setting, or none: what one version of the file sets,
// or what the environment holds.
struct SettingsVersion {
    std::optional<std::string> values[setting_count];

    bool operator==(const SettingsVersion&) const = default;
    bool empty() const;
    bool has_drives() const;
    // The same drives, each with the same value, and no other.
    bool same_drives(const SettingsVersion& other) const;
};

// The lines of `text` that set a setting: NAME=value, the value taken as it
// stands (no quotes removed, nothing expanded), a drive's only when it is
// an absolute path, the last line of a name winning. Every other line
// (comments, blanks, other names, a line holding a NUL byte) is passed
// over. With `file`, the text of zera2.conf: a CR before a line end is part
// of the line end (a file written on Windows), and only whole lines within
// settings_file_bound are read (`text` may hold one byte more, which tells
// the last line was cut); otherwise (ZERA2_FROM_CONF, the record) every
// byte of a line up to its line feed is the line.
SettingsVersion parse_settings(std::string_view text, bool file);

// The versions kept in the record's text, oldest first; none when the text
// is not such a record.
std::vector<SettingsVersion> parse_record(std::string_view text);

// The record's text for `versions`.
std::string record_text(const std::vector<SettingsVersion>& versions);

// Adds `now` to `versions` as the newest, unless it sets nothing or is the
// newest already; an equal older one goes, and so do the oldest beyond
// versions_kept. Whether `versions` changed, for the record to be written.
bool note_version(std::vector<SettingsVersion>& versions, const SettingsVersion& now);

// What the environment of a run is to hold, and where its drive table
// came from.
struct MergedSettings {
    SettingsVersion values;
    PlatformTableSource table = platform_table_default;
};

// The rule. A value in `environment` wins over the file's (`file`, empty
// where there is none), unless it is a copy of the file's line: equal to
// the line of that name in `from_conf` (ZERA2_FROM_CONF, the lines a
// shell exported from the file) or in one of the versions `seen` before;
// the file as it is now then decides, its line or none. For the drives,
// any drive set by hand (one of the environment's that is no such copy)
// replaces the whole of the file's table: the table is then exactly the
// drives set by hand. With no drive from either, the default table holds.
MergedSettings merge_settings(const SettingsVersion& environment, const SettingsVersion& file,
                              const SettingsVersion& from_conf, const std::vector<SettingsVersion>& seen);

// Reads zera2.conf and merges it into the process's environment, as
// above; then records its version where a later run may need it. Called
// once at start-up, before anything reads these variables.
void load_settings();

}  // namespace posix
