// The steps that a full walk of a build (tree_walk.cpp) and a rebuild that
// lists only what changed (rebuild.cpp) share, so that both write the same
// bytes: which entries are walked, the records and their count, the known
// directories beside them, the progress line, and the failure of a listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/known_dirs.h"

namespace walk_steps {

// The build at work: the tree file's checksum so far, and, where the
// drive's change times can be trusted, the known directories it collects.
struct Build {
    Checksum tree_sum;
    std::uint64_t tree_size = 0;
    long long records = 0;
    bool knowing = false;  // collects known directories
    KnownWriter known;
    std::int64_t start = 0;         // the clock as the build began
    std::uint64_t root_device = 0;  // of the drive's root
};

extern Build build;

// Writes `size` bytes of the tree file.
void put_tree_bytes(const char* bytes, std::size_t size);

// Writes the record of the directory `name` (`length` bytes) at `depth`.
void put_record(int mark, int depth, const char* name, std::size_t length);

// Notes the known directory that platform_list_open gave as `listing` (or
// failed to give, below 0) to a build. `whole` is false where its
// subdirectories are not walked (a path too long for any of them).
void note_listing(int listing, bool whole);

// Whether the entry `name` with `attributes` of the directory whose path
// ends at `name_position` of work_path (its "/" included) is walked: a
// directory, not "." or "..", whose path fits, whose name the command file
// can carry and which KIV_PRUNE does not name. It is then in work_path.
bool place_entry(const char* name, unsigned char attributes, std::size_t name_position);

// Shows the directory in work_path on the progress line.
void show_progress();

// A listing failed for another reason than rights or a directory gone:
// the build fails with its tree file untouched, a live scan names the
// directory (`length` cuts work_path to it).
[[noreturn]] void fail_walk(bool building, std::size_t length);

}  // namespace walk_steps
