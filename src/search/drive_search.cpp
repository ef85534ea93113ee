// The search of one drive: the special targets "/", "." and "..", the live
// walk of -n, or one sequential read of the drive's tree file, waiting while
// another process builds it. Leaves in work_path the last path it built.
#include "search/drive_search.h"

#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "search/tree_reader.h"
#include "tree/tree_file.h"
#include "tree/tree_walk.h"

namespace {

// Opens the tree file for reading, waiting once a second, with a counting
// line (where passing lines are shown), while another process builds it;
// at once a failure ("Permission denied") where no waiting is wanted
// (completion in a shell). The number of failed attempts.
int open_tree_file() {
    for (int attempt = 0;; ++attempt) {
        open_stream = platform_open_shared(tree_path, "rb", platform_deny_write);
        if (open_stream != nullptr) return attempt;
        if (!platform_open_was_refused() || no_waiting != 0) fail_tree_file();
        if (passing_lines_shown()) {
            std::printf("\"%s\" is now creating by another process.  %i\r", tree_path, attempt);
            std::fflush(stdout);
        }
        platform_sleep(1);
    }
}

// Adds the candidate of a special fragment ("/", "." or "..") for the drive
// work_path begins with; nonzero when the drive's search is complete.
// Leaves work_path as it found it.
int special_target(const char* fragment) {
    if (std::strcmp(fragment, "/") == 0) {
        add_candidate(0, 2, 0);
        return 1;
    }
    if (std::strcmp(fragment, ".") == 0) {
        add_candidate(0, 2, 1);
        return 0;
    }
    if (std::strcmp(fragment, "..") == 0) {
        char directory[path_size];
        if (platform_drive_cwd(work_path[0], directory, sizeof directory) != 0) return 1;
        if (std::strcmp(directory, "/") != 0) add_candidate(0, 2, 1);
        return 0;
    }
    return 0;
}

}  // namespace

int is_special_target(const char* fragment) {
    return std::strcmp(fragment, "/") == 0 || std::strcmp(fragment, ".") == 0 ||
           std::strcmp(fragment, "..") == 0;
}

void search_drive(char drive, const char* fragment) {
    tree_path[0] = drive;
    std::snprintf(work_path, path_size, "%c:%s", drive, fragment);
    if (special_target(fragment) != 0) return;

    if (live_scan != 0) {
        if (platform_drive_cwd(drive, work_path + 2, path_size - 2) != 0) return;
        scan_tree(work_path[3] != '\0' ? tree_root_depth + 1 : tree_root_depth, fragment);
        // The last progress line goes before the menu, or the count of -t.
        erase_passing_line();
        return;
    }

    // On a terminal, outside -t the erase comes whether or not a waiting
    // line stood; -t erases only a waiting line. Elsewhere no erase goes.
    if (open_tree_file() > 0 || list_mode == 0) erase_passing_line();

    only_listable = platform_is_foreign_file(open_stream);
    if (search_tree_file(fragment) != 0) fail_tree_file();
    only_listable = 0;
    std::fclose(open_stream);
    open_stream = nullptr;
}
