// The settings file merged into the environment: which lines of zera2.conf
// are taken and as what, the record of the versions seen, and the rule
// that decides between the environment and the file.
#include "platform/posix/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using posix::MergedSettings;
using posix::SettingsVersion;

namespace {

using Lines = std::vector<std::string>;

// The version that the lines "NAME=value" set, written out by hand.
SettingsVersion version(const Lines& lines) {
    // Starts with nothing set. An absent value is not the same as an empty one: the line
    // "KIV_PRUNE=" gives a value that is there and has no characters.
    SettingsVersion made;
    for (const std::string& line : lines) {
        // The first "=" ends the name, here and where the value is taken, so a value may hold
        // further "=" characters. Each line given must have one.
        std::string name = line.substr(0, line.find('='));
        int index = 0;
        while (index < posix::setting_count && name != posix::setting_name(index)) ++index;
        // The search stops at setting_count when no name fits. EXPECT_LT reports that but does not
        // leave the function, so the test below it is still needed to keep the write inside the
        // array.
        EXPECT_LT(index, posix::setting_count) << line;
        if (index < posix::setting_count) made.values[index] = line.substr(line.find('=') + 1);
    }
    return made;
}

// The way back from version(), for comparing and for readable failures. The lines come out in
// index order, not in the order they were written: drives by letter, then KIV_PRUNE, DOZA and
// KIV_RANK. The expected lists have to follow that order. A value that is set but empty still
// gives its "NAME=" line.
Lines lines(const SettingsVersion& settings) {
    Lines out;
    for (int i = 0; i < posix::setting_count; ++i)
        if (settings.values[i])
            out.push_back(std::string(posix::setting_name(i)) + "=" + *settings.values[i]);
    return out;
}

// The drives take the indexes 0 to 25, so a letter's index is its distance from A, as with H at 7.
// The three other settings are reached through their constants. The same index picks the value in
// SettingsVersion, so names and values have to keep one order.
TEST(SettingNames, AreTheVariablesNames) {
    EXPECT_STREQ(posix::setting_name(0), "KIV_DRIVE_A");
    EXPECT_STREQ(posix::setting_name(7), "KIV_DRIVE_H");
    EXPECT_STREQ(posix::setting_name(25), "KIV_DRIVE_Z");
    EXPECT_STREQ(posix::setting_name(posix::prune_setting), "KIV_PRUNE");
    EXPECT_STREQ(posix::setting_name(posix::further_drives_setting), "DOZA");
    EXPECT_STREQ(posix::setting_name(posix::rank_setting), "KIV_RANK");
}

// One text is parsed in both ways, and the two results differ only where lines end in CR LF. As
// the file's text a line loses one CR at its end, so "DOZA=d\r\r" gives "d\r", and a last line
// without LF loses its CR too. As the exact text each CR stays part of the value.
struct ParseCase {
    const char* label;
    // A std::string and not a C string, since one case has a NUL byte inside. That case gives its
    // length, 24, because the text would otherwise end at the NUL and the DOZA line after it would
    // be lost.
    std::string text;
    Lines file;   // taken as zera2.conf's text
    Lines exact;  // taken as ZERA2_FROM_CONF's
};

// A name counts only when it starts the line, is spelled exactly and is followed directly by "=".
// Values are not unquoted or expanded. A drive's value must begin with "/", so one in quotes is
// refused, while the other settings take what stands there, even nothing. A refused line does not
// undo an earlier one: after /a, /b and rel, drive C is /b.
TEST(ParseSettings, TakesTheLinesOfTheSettingsAsData) {
    const ParseCase cases[] = {
        {"every name",
         "KIV_DRIVE_C=/\nKIV_DRIVE_H=/home/ann\nKIV_PRUNE=node_modules .git\nDOZA=d e\nKIV_RANK=nearer\n",
         {"KIV_DRIVE_C=/", "KIV_DRIVE_H=/home/ann", "KIV_PRUNE=node_modules .git", "DOZA=d e",
          "KIV_RANK=nearer"},
         {"KIV_DRIVE_C=/", "KIV_DRIVE_H=/home/ann", "KIV_PRUNE=node_modules .git", "DOZA=d e",
          "KIV_RANK=nearer"}},
        {"comments, blanks and other names",
         "# KIV_DRIVE_C=/x\n\n   \nPATH=/bin\nKIV_DRIVE_c=/x\nKIV_DRIVE_CC=/x\nKIV_DRIVE_=/x\nkiv_prune=a\n"
         "export KIV_DRIVE_D=/x\n KIV_DRIVE_E=/x\nKIV_DRIVE_F =/x\nKIV_PRUNE\nDOZA=c\n",
         {"DOZA=c"},
         {"DOZA=c"}},
        {"values as they stand",
         "KIV_DRIVE_C=\"/a b\"\nKIV_DRIVE_D=/$HOME\nKIV_PRUNE='x' $y\nDOZA= d \n",
         {"KIV_DRIVE_D=/$HOME", "KIV_PRUNE='x' $y", "DOZA= d "},
         {"KIV_DRIVE_D=/$HOME", "KIV_PRUNE='x' $y", "DOZA= d "}},
        {"a drive that is no absolute path, and empty values",
         "KIV_DRIVE_C=\nKIV_DRIVE_D=rel\nKIV_PRUNE=\nDOZA=\n",
         {"KIV_PRUNE=", "DOZA="},
         {"KIV_PRUNE=", "DOZA="}},
        {"the last line of a name wins",
         "KIV_DRIVE_C=/a\nKIV_DRIVE_C=/b\nKIV_DRIVE_C=rel\n",
         {"KIV_DRIVE_C=/b"},
         {"KIV_DRIVE_C=/b"}},
        {"no line end after the last line",
         "KIV_DRIVE_C=/a\nKIV_RANK=nearer",
         {"KIV_DRIVE_C=/a", "KIV_RANK=nearer"},
         {"KIV_DRIVE_C=/a", "KIV_RANK=nearer"}},
        {"CR LF line ends",
         "KIV_DRIVE_C=/a\r\nKIV_RANK=nearer\r\nDOZA=d\r\r\nKIV_PRUNE=x\r",
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=x", "DOZA=d\r", "KIV_RANK=nearer"},
         {"KIV_DRIVE_C=/a\r", "KIV_PRUNE=x\r", "DOZA=d\r\r", "KIV_RANK=nearer\r"}},
        {"a line holding a NUL byte", std::string("KIV_DRIVE_C=/a\0b\nDOZA=d\n", 24), {"DOZA=d"}, {"DOZA=d"}},
        {"an empty text", "", {}, {}},
    };
    for (const ParseCase& c : cases) {
        // The second argument is true for the file's text and false for the exact reading, which
        // keeps a CR at a line's end.
        EXPECT_EQ(lines(posix::parse_settings(c.text, true)), c.file) << c.label;
        EXPECT_EQ(lines(posix::parse_settings(c.text, false)), c.exact) << c.label;
    }
}

TEST(ParseSettings, TakesTheWholeLinesWithinTheBound) {
    // 65,536 bytes are read; the reader hands one more when the file is
    // longer, so that the line the bound cuts is left out.
    std::string filler =
        "# " + std::string(65536 - 2 - 16 - 1, '.') + "\n";  // ends 16 bytes before the bound
    // The cases rest on this count. "KIV_DRIVE_C=/ab" with its line end is 16 bytes and just fits.
    // "KIV_DRIVE_C=/abc" is also 16 and fits as the end of the file, but a line end after it would
    // be byte 65,537, so that line counts as cut. The filler is a comment line and sets nothing
    // itself.
    ASSERT_EQ(filler.size(), 65536u - 16);
    struct {
        const char* label;
        std::string text;
        Lines taken;
    } cases[] = {
        {"a last line that ends at the bound", filler + "KIV_DRIVE_C=/ab\n", {"KIV_DRIVE_C=/ab"}},
        {"the file's end at the bound", filler + "KIV_DRIVE_C=/abc", {"KIV_DRIVE_C=/abc"}},
        {"a line that the bound cuts", filler + "KIV_DRIVE_C=/abc\n", {}},
        {"a line cut, the one before kept",
         filler.substr(0, filler.size() - 10) + "\nDOZA=d\nKIV_DRIVE_C=/abcdefgh",
         {"DOZA=d"}},
        {"no line end within the bound", std::string(65537, 'x'), {}},
    };
    for (const auto& c : cases) {
        // Cuts the text as the reader would hand it over. The one byte past the bound is what
        // tells a longer file from one that ends exactly at the bound; without it the second and
        // third cases would look the same to parse_settings.
        std::string read = c.text.substr(0, posix::settings_file_bound + 1);
        EXPECT_EQ(lines(posix::parse_settings(read, true)), c.taken) << c.label;
    }
}

TEST(Record, KeepsEachVersionAsItWas) {
    // The second version has a value that ends in CR. It must come back unchanged, so the record
    // cannot be read with the CR rule of the settings file.
    std::vector<SettingsVersion> versions = {
        version({"KIV_DRIVE_C=/a", "KIV_PRUNE=node_modules"}),
        version({"KIV_DRIVE_H=/home/ann", "DOZA=d\r", "KIV_RANK=nearer"}),
        version({"KIV_PRUNE="}),
    };
    std::string text = posix::record_text(versions);
    // The first line marks the format. After it come the lines of each version in index order,
    // oldest version first, and a line "-" closes each version, the last one too.
    EXPECT_EQ(text,
              "zera2 settings seen 1\n"
              "KIV_DRIVE_C=/a\nKIV_PRUNE=node_modules\n-\n"
              "KIV_DRIVE_H=/home/ann\nDOZA=d\r\nKIV_RANK=nearer\n-\n"
              "KIV_PRUNE=\n-\n");
    EXPECT_EQ(posix::parse_record(text), versions);
    // No versions at all must also survive the way out and back, as an empty list.
    EXPECT_EQ(posix::parse_record(posix::record_text({})), std::vector<SettingsVersion>());
}

// An unknown first line makes the whole text count for nothing. A version counts only once its "-"
// is read, so lines left at the end without one are dropped and the versions before them kept. A
// closed version without any setting is passed over.
TEST(Record, ReadsNothingThatIsNotOne) {
    struct {
        const char* label;
        std::string text;
        std::vector<SettingsVersion> versions;
    } cases[] = {
        {"empty", "", {}},
        {"another first line", "zera2 settings seen 2\nKIV_DRIVE_C=/a\n-\n", {}},
        {"a version cut short",
         "zera2 settings seen 1\nKIV_DRIVE_C=/a\n-\nKIV_DRIVE_C=/b\n",
         {version({"KIV_DRIVE_C=/a"})}},
        {"a version that sets nothing",
         "zera2 settings seen 1\n-\n# x\n-\nDOZA=d\n-\n",
         {version({"DOZA=d"})}},
    };
    for (const auto& c : cases) EXPECT_EQ(posix::parse_record(c.text), c.versions) << c.label;
}

// Versions are compared whole: c shares its drive with a but also sets DOZA, so it is another
// version. The result tells whether the list changed, and moving an older version to the end is a
// change: a, b, c with a noted again becomes b, c, a.
TEST(NoteVersion, KeepsTheDistinctVersionsNewestLast) {
    SettingsVersion a = version({"KIV_DRIVE_C=/a"}), b = version({"KIV_DRIVE_C=/b"}),
                    c = version({"KIV_DRIVE_C=/a", "DOZA=d"});
    struct {
        const char* label;
        std::vector<SettingsVersion> before;
        SettingsVersion now;
        bool changed;
        std::vector<SettingsVersion> after;
    } cases[] = {
        {"the first", {}, a, true, {a}},
        {"a new one", {a}, b, true, {a, b}},
        {"the newest again", {a, b}, b, false, {a, b}},
        {"an older one again", {a, b, c}, a, true, {b, c, a}},
        {"one that sets nothing", {a}, SettingsVersion(), false, {a}},
    };
    // Not const, because note_version changes the list in place. By the second check, "before"
    // holds the list as it is after the call.
    for (auto& each : cases) {
        EXPECT_EQ(posix::note_version(each.before, each.now), each.changed) << each.label;
        EXPECT_EQ(each.before, each.after) << each.label;
    }
    // The list is kept to 16 versions and the oldest go first. Of the 20 noted here, /0 to /3 drop
    // out, which leaves /4 in front and /19 at the back.
    std::vector<SettingsVersion> many;
    for (int i = 0; i < 20; ++i) posix::note_version(many, version({"KIV_DRIVE_C=/" + std::to_string(i)}));
    // An ASSERT, since front() and back() below must not be called on an empty list.
    ASSERT_EQ(many.size(), 16u);
    EXPECT_EQ(many.front(), version({"KIV_DRIVE_C=/4"}));
    EXPECT_EQ(many.back(), version({"KIV_DRIVE_C=/19"}));
}

// One merge: what the environment holds, the file as it is now, what ZERA2_FROM_CONF notes, and
// the recorded versions of the file. Then come the settings that should result, in index order,
// and the source that should be named for the drive table.
struct MergeCase {
    const char* label;
    Lines environment;
    Lines file;
    Lines from_conf;
    std::vector<Lines> seen;
    Lines merged;
    PlatformTableSource table;
};

// A value in the environment is a copy when ZERA2_FROM_CONF or some seen version holds the same
// value for the same name; copies are set aside and the file decides there. Of what remains, the
// drives count as one table and the other settings singly. With C=/a noted as a copy and X=/x
// added by hand, X alone is the table and the file's C=/b is left out. An empty value set by hand
// still counts as set.
TEST(MergeSettings, TheEnvironmentWinsUnlessItHoldsACopyOfTheFile) {
    const MergeCase cases[] = {
        // Where the table comes from.
        {"nothing anywhere: the default table", {}, {}, {}, {}, {}, platform_table_default},
        {"the file's table",
         {},
         {"KIV_DRIVE_C=/f", "KIV_DRIVE_H=/h"},
         {},
         {},
         {"KIV_DRIVE_C=/f", "KIV_DRIVE_H=/h"},
         platform_table_file},
        {"any drive of the environment replaces the file's whole table",
         {"KIV_DRIVE_D=/e"},
         {"KIV_DRIVE_C=/f", "KIV_DRIVE_D=/f"},
         {},
         {},
         {"KIV_DRIVE_D=/e"},
         platform_table_environment},
        {"a drive of the environment that is no path still makes the table",
         {"KIV_DRIVE_D="},
         {"KIV_DRIVE_C=/f"},
         {},
         {},
         {"KIV_DRIVE_D="},
         platform_table_environment},
        {"the file's other lines beside the environment's drives",
         {"KIV_DRIVE_D=/e"},
         {"KIV_DRIVE_C=/f", "KIV_PRUNE=p", "DOZA=d", "KIV_RANK=nearer"},
         {},
         {},
         {"KIV_DRIVE_D=/e", "KIV_PRUNE=p", "DOZA=d", "KIV_RANK=nearer"},
         platform_table_environment},
        {"a file without drives beside the default table",
         {},
         {"KIV_PRUNE=p"},
         {},
         {},
         {"KIV_PRUNE=p"},
         platform_table_default},
        // Each other setting on its own.
        {"set by hand, each wins over its line",
         {"KIV_PRUNE=", "DOZA=e", "KIV_RANK=x"},
         {"KIV_PRUNE=p", "DOZA=d", "KIV_RANK=nearer"},
         {},
         {},
         {"KIV_PRUNE=", "DOZA=e", "KIV_RANK=x"},
         platform_table_default},
        {"set by hand where the file has no line",
         {"DOZA=e"},
         {},
         {},
         {},
         {"DOZA=e"},
         platform_table_default},
        // What an old shell exported and noted in ZERA2_FROM_CONF.
        {"an old shell's drives give way to the file as it is now",
         {"KIV_DRIVE_C=/a"},
         {"KIV_DRIVE_C=/b", "KIV_PRUNE=p"},
         {"KIV_DRIVE_C=/a"},
         {},
         {"KIV_DRIVE_C=/b", "KIV_PRUNE=p"},
         platform_table_file},
        {"an old shell's prune list gives way",
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=old"},
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=new"},
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=old"},
         {},
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=new"},
         platform_table_file},
        {"a line gone from the file goes",
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=old"},
         {},
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=old"},
         {},
         {},
         platform_table_default},
        {"a value changed by hand since is the user's",
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=mine"},
         {"KIV_DRIVE_C=/b", "KIV_PRUNE=new"},
         {"KIV_DRIVE_C=/a", "KIV_PRUNE=old"},
         {},
         {"KIV_DRIVE_C=/b", "KIV_PRUNE=mine"},
         platform_table_file},
        {"a drive added by hand: the drives set by hand are the table",
         {"KIV_DRIVE_C=/a", "KIV_DRIVE_X=/x"},
         {"KIV_DRIVE_C=/b"},
         {"KIV_DRIVE_C=/a"},
         {},
         {"KIV_DRIVE_X=/x"},
         platform_table_environment},
        {"a copied drive removed by hand: the rest are copies, the file's table holds",
         {"KIV_DRIVE_C=/a"},
         {"KIV_DRIVE_C=/b", "KIV_DRIVE_H=/h"},
         {"KIV_DRIVE_C=/a", "KIV_DRIVE_H=/h"},
         {},
         {"KIV_DRIVE_C=/b", "KIV_DRIVE_H=/h"},
         platform_table_file},
        // What a session manager copied from an earlier version.
        {"an earlier version's drives and lines give way",
         {"KIV_DRIVE_C=/a", "KIV_DRIVE_H=/h", "DOZA=h"},
         {"KIV_DRIVE_C=/b", "KIV_RANK=nearer"},
         {},
         {{"KIV_DRIVE_C=/x"}, {"KIV_DRIVE_C=/a", "KIV_DRIVE_H=/h", "DOZA=h"}, {"KIV_DRIVE_C=/b"}},
         {"KIV_DRIVE_C=/b", "KIV_RANK=nearer"},
         platform_table_file},
        {"each line of its own version",
         {"KIV_PRUNE=one", "DOZA=two"},
         {"KIV_PRUNE=now"},
         {},
         {{"KIV_PRUNE=one"}, {"DOZA=two"}},
         {"KIV_PRUNE=now"},
         platform_table_default},
        {"each drive that some version held is a copy",
         {"KIV_DRIVE_C=/a", "KIV_DRIVE_H=/h"},
         {"KIV_DRIVE_C=/b"},
         {},
         {{"KIV_DRIVE_C=/a"}, {"KIV_DRIVE_H=/h"}},
         {"KIV_DRIVE_C=/b"},
         platform_table_file},
        {"a value no version held is set by hand",
         {"KIV_DRIVE_C=/mine", "KIV_PRUNE=mine"},
         {"KIV_DRIVE_C=/b", "KIV_PRUNE=new"},
         {},
         {{"KIV_DRIVE_C=/a", "KIV_PRUNE=old"}},
         {"KIV_DRIVE_C=/mine", "KIV_PRUNE=mine"},
         platform_table_environment},
        {"the copy of the file as it is now",
         {"KIV_DRIVE_C=/b"},
         {"KIV_DRIVE_C=/b"},
         {},
         {{"KIV_DRIVE_C=/b"}},
         {"KIV_DRIVE_C=/b"},
         platform_table_file},
        {"copies of a file since removed",
         {"KIV_DRIVE_C=/a", "KIV_RANK=nearer"},
         {},
         {},
         {{"KIV_DRIVE_C=/a", "KIV_RANK=nearer"}},
         {},
         platform_table_default},
    };
    for (const MergeCase& c : cases) {
        std::vector<SettingsVersion> seen;
        for (const Lines& each : c.seen) seen.push_back(version(each));
        MergedSettings merged =
            posix::merge_settings(version(c.environment), version(c.file), version(c.from_conf), seen);
        EXPECT_EQ(lines(merged.values), c.merged) << c.label;
        // Checked apart from the values, because equal values can have different sources: a drive
        // that is a copy of the file's present line still makes the file the source.
        EXPECT_EQ(merged.table, c.table) << c.label;
    }
}

// The run's own reads, in this process's environment: set (or, null,
// unset) each variable for the next load_settings.
void set_environment(const std::vector<std::pair<const char*, const char*>>& variables) {
    for (const auto& [name, value] : variables) {
        // Null and "" are different requests: null removes the variable, "" leaves it set and
        // empty. The 1 given to setenv lets a new value replace one left by an earlier case.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

// XDG_CONFIG_HOME is used only when it is an absolute path; otherwise the folder is .config under
// HOME. HOME is shortened to "~" only where it ends at a whole path component, so /home/annex
// stays as it is beside /home/ann. Without an absolute path in either variable the name is empty.
TEST(LoadSettings, NamesTheFileAsTheUserWritesIt) {
    struct {
        const char* home;
        const char* config;
        const char* name;
    } cases[] = {
        {"/home/ann", nullptr, "~/.config/environment.d/zera2.conf"},
        {"/home/ann/", nullptr, "~/.config/environment.d/zera2.conf"},
        {"/", nullptr, "~/.config/environment.d/zera2.conf"},
        {"/home/ann", "/home/ann/cfg", "~/cfg/environment.d/zera2.conf"},
        {"/home/ann", "/home/annex", "/home/annex/environment.d/zera2.conf"},
        {"/home/ann", "/etc/xdg", "/etc/xdg/environment.d/zera2.conf"},
        {"/home/ann", "", "~/.config/environment.d/zera2.conf"},
        {"/home/ann", "cfg", "~/.config/environment.d/zera2.conf"},
        {nullptr, "/etc/xdg", "/etc/xdg/environment.d/zera2.conf"},
        {"", "/etc/xdg", "/etc/xdg/environment.d/zera2.conf"},
        {nullptr, nullptr, ""},
        {"home/ann", nullptr, ""},
    };
    for (const auto& c : cases) {
        set_environment({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.config}});
        // Loaded anew for each case, after the variables are set, so that the name follows the
        // present environment and not that of the case before.
        posix::load_settings();
        EXPECT_STREQ(platform_settings_file_name(), c.name)
            << (c.home ? c.home : "(unset)") << " " << (c.config ? c.config : "(unset)");
    }
}

TEST(LoadSettings, TellsWhereTheTableCameFrom) {
    // The process id keeps runs that go on at the same time out of each other's folder. The cases
    // below hold pointers into this path's text, so it must live unchanged until the loop is done.
    std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("settings_test." + std::to_string(getpid()));
    std::filesystem::create_directories(home / ".config/environment.d");
    // If the file cannot be written the test goes on, and the first case then fails because no /q
    // is found.
    if (std::FILE* file = std::fopen((home / ".config/environment.d/zera2.conf").c_str(), "w")) {
        std::fputs("KIV_DRIVE_Q=/q\nKIV_PRUNE=p\n", file);
        std::fclose(file);
    }
    struct {
        const char* home;
        const char* drive;
        PlatformTableSource table;
        const char* drive_after;
        const char* prune_after;
    } cases[] = {
        {home.c_str(), nullptr, platform_table_file, "/q", "p"},
        {home.c_str(), "/mine", platform_table_environment, "/mine", "p"},
        {"/nonexistent", nullptr, platform_table_default, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The two settings are put back for each case because load_settings writes its result into
        // this same environment. Without that, the "p" taken from the file in one case would stand
        // as the environment's own value in the next. XDG_STATE_HOME leads into the temporary
        // folder, which is removed at the end.
        set_environment({{"HOME", c.home},
                         {"XDG_CONFIG_HOME", nullptr},
                         {"XDG_STATE_HOME", home.c_str()},
                         {"KIV_DRIVE_Q", c.drive},
                         {"KIV_PRUNE", nullptr}});
        posix::load_settings();
        EXPECT_EQ(platform_drive_table_source(), c.table) << c.home;
        // Read back with getenv, since the merged values are to be found in the process's
        // environment after the load.
        const char* drive = getenv("KIV_DRIVE_Q");
        const char* prune = getenv("KIV_PRUNE");
        // EXPECT_STREQ takes null pointers and holds null equal only to null, so the last case
        // checks that the variable is unset and not merely empty.
        EXPECT_STREQ(drive, c.drive_after) << c.home;
        EXPECT_STREQ(prune, c.prune_after) << c.home;
    }
    // Later tests in this process would otherwise see these values as set by hand.
    set_environment({{"KIV_DRIVE_Q", nullptr}, {"KIV_PRUNE", nullptr}, {"XDG_STATE_HOME", nullptr}});
    std::filesystem::remove_all(home);
}

}  // namespace
