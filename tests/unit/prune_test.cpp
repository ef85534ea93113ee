// The KIV_PRUNE setting: which entries it keeps and in what form, which it
// rejects, and which folders it prunes.
#include "tree/prune.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::vector<std::string> rejected;

void collect(const char* entry, std::size_t length) { rejected.emplace_back(entry, length); }

std::vector<std::string> kept(const PruneList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count; ++i)
        out.push_back((list.entries[i].is_path ? "path " : "name ") + std::string(list.entries[i].text));
    return out;
}

struct ParseCase {
    const char* setting;
    std::vector<std::string> kept;
    std::vector<std::string> rejected;
};

void expect_parsed(std::initializer_list<ParseCase> cases) {
    for (const ParseCase& c : cases) {
        PruneList list;
        rejected.clear();
        parse_prune_list(c.setting, list, collect);
        EXPECT_EQ(kept(list), c.kept) << (c.setting ? c.setting : "(null)");
        EXPECT_EQ(rejected, c.rejected) << (c.setting ? c.setting : "(null)");
    }
}

// No setting, an empty one and one of blanks alone give the empty list.
TEST(PruneList, NoEntries) {
    expect_parsed({
        {nullptr, {}, {}},
        {"", {}, {}},
        {"  \t ", {}, {}},
    });
}

// Entries are separated by runs of blanks and tabs; a name is kept as
// written.
TEST(PruneList, NamesKeptAsWritten) {
    expect_parsed({
        {"node_modules", {"name node_modules"}, {}},
        {" node_modules\t__pycache__  .git ", {"name node_modules", "name __pycache__", "name .git"}, {}},
    });
}

// A letter and a colon make a drive path: the letter upper-cased, "\" as
// "/", trailing slashes dropped.
TEST(PruneList, DrivePathsInOneForm) {
    expect_parsed({
        {"c:/proc C:/sys/ d:\\work\\old//", {"path C:/proc", "path C:/sys", "path D:/work/old"}, {}},
    });
}

// Neither a name (one without "/", not "." or "..") nor a drive path below
// a root: rejected, and the entries beside it kept. A colon after a digit or
// later in a name makes no drive path.
TEST(PruneList, MalformedEntriesRejected) {
    expect_parsed({
        {"C:proc /proc a/b . .. C:/ C: C://x ok",
         {"name ok"},
         {"C:proc", "/proc", "a/b", ".", "..", "C:/", "C:", "C://x"}},
        {"name:with:colons 1:/x", {"name name:with:colons"}, {"1:/x"}},
    });
}

TEST(PruneList, TooManyEntriesAreRejectedNotDropped) {
    std::string setting;
    for (int i = 0; i < PruneList::max_entries + 3; ++i) {
        setting.push_back('n');
        setting.append(std::to_string(i));
        setting.push_back(' ');
    }
    PruneList list;
    rejected.clear();
    parse_prune_list(setting.c_str(), list, collect);
    EXPECT_EQ(list.count, PruneList::max_entries);
    EXPECT_EQ(rejected.size(), 3u);
}

TEST(PruneList, Matching) {
    PruneList list;
    rejected.clear();
    parse_prune_list("node_modules C:/proc d:/Work/Old", list, collect);
    struct Case {
        const char* name;
        const char* path;
        bool ignore_case;
        bool pruned;
    } cases[] = {
        {"node_modules", "C:/a/node_modules", false, true},
        {"Node_Modules", "C:/a/Node_Modules", false, false},
        {"Node_Modules", "C:/a/Node_Modules", true, true},
        {"node_modules2", "C:/a/node_modules2", false, false},
        {"proc", "C:/proc", false, true},
        {"proc", "c:/proc", false, true},
        {"proc", "C:/x/proc", false, false},
        {"proc", "D:/proc", false, false},
        {"processes", "C:/processes", false, false},
        {"pro", "C:/pro", false, false},
        {"sub", "C:/proc/sub", false, false},
        {"Proc", "C:/Proc", false, false},
        {"Proc", "C:/Proc", true, true},
        {"node_module", "C:/a/node_module", false, false},
        {"Old", "D:/Work/Old/Older", false, false},
        {"Old", "D:/Work/Old", false, true},
        {"old", "D:/work/old", false, false},
        {"old", "D:/work/old", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_pruned(list, c.name, std::strlen(c.name), c.path, c.ignore_case), c.pruned)
            << c.path << (c.ignore_case ? " (ignoring case)" : "");
}

}  // namespace
