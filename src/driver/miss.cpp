// The refresh of the tree files after a miss, and the ages named when the
// miss remains. A refresh is asked for by the shell functions alone, for
// their one call, so that a script running the program as it is sees the
// same output as ever.
#include "driver/miss.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/human_text.h"
#include "platform/platform.h"
#include "tree/tree_walk.h"

MissAnswer miss_answer_from_environment() {
    const char* value = std::getenv("ZERA2_MISS");
    if (value == nullptr) return MissAnswer::none;
    if (std::strcmp(value, "refresh") == 0) return MissAnswer::refresh;
    if (std::strcmp(value, "age") == 0) return MissAnswer::age;
    return MissAnswer::none;
}

void DriveList::add(char drive) {
    if (holds(drive)) return;                              // 1
    assert(count < static_cast<int>(sizeof letters) - 1);  // 2
    letters[count++] = drive;
}

bool DriveList::holds(char drive) const { return std::memchr(letters, drive, count) != nullptr; }

int refresh_tree_files(const DriveList& searched, const DriveList& built) {
    int refreshed = 0;
    for (int at = 0; at < searched.count; ++at) {
        char drive = searched.letters[at];
        tree_path[0] = drive;
        if (built.holds(drive) || platform_may_replace(tree_path) == 0) continue;
        long long started = platform_milliseconds();
        // A build of the user's at work (the timer's) is left to finish.
        long long directories = build_tree_file(drive, true);
        if (directories < 0) continue;
        char count[32];
        char seconds[32];
        group_thousands(directories, count, sizeof count);
        write_seconds(platform_milliseconds() - started, seconds, sizeof seconds);
        std::fflush(stdout);
        std::fprintf(stderr, "zera2: %c: refreshed (%s director%s, %s s)\n", drive, count,
                     directories == 1 ? "y" : "ies", seconds);
        ++refreshed;
    }
    return refreshed;
}

void name_tree_file_ages(const DriveList& searched) {
    for (int at = 0; at < searched.count; ++at) {
        tree_path[0] = searched.letters[at];
        long long seconds;
        if (platform_file_age(tree_path, &seconds) != 0) continue;
        char age[32];
        describe_age(seconds, age, sizeof age);
        std::fflush(stdout);
        std::fprintf(stderr, "%s was built %s ago\n", tree_path, age);
    }
}
