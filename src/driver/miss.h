// What a search that found nothing does when the calling shell function
// asks for it through ZERA2_MISS: the rebuild of the tree files it read
// ("refresh"), and the age of each afterwards ("age"). A run without the
// variable never reaches here. The drives of a search are kept as a list
// of distinct letters in the order they were first searched.
#pragma once

// What ZERA2_MISS asks for.
enum class MissAnswer { none, age, refresh };

// The value of ZERA2_MISS: "refresh", "age", or none (unset, or any other
// text).
MissAnswer miss_answer_from_environment();

// Distinct drive letters in the order they were added. Invariants, checked
// by assert in the sanitizer and fuzz builds: (1) no letter stands twice,
// so (2) count stays below the 256 values of a byte, and letters[count] is
// a NUL.
struct DriveList {
    char letters[256] = {};
    int count = 0;

    void add(char drive);
    bool holds(char drive) const;
};

// Rebuilds the tree file of each drive of `searched` that is not in
// `built` (built in this run already) and that the caller may replace, a
// drive the caller may not being passed by in silence; after each one, on
// standard error, "zera2: X: refreshed (3,647 directories, 0.08 s)". The
// number of tree files rebuilt. A build that fails ends the process
// (fail_tree_file). Uses tree_path and work_path as builds do.
int refresh_tree_files(const DriveList& searched, const DriveList& built);

// One line on standard error for each drive of `searched` whose tree file
// stands: "X:/DirTree.kiv was built 3 hours ago". Uses tree_path.
void name_tree_file_ages(const DriveList& searched);
