// The prune list of KIV_PRUNE: folder names (node_modules) and drive paths
// (C:/proc) that a build and a live scan never enter, so that neither they
// nor anything below them is recorded or matched.
#pragma once

#include <cstddef>

// The parsed list. Entries are kept in the setting's own bytes, a drive
// path with an upper-case letter, "/" separators and no final "/".
struct PruneList {
    static constexpr int max_entries = 64;
    struct Entry {
        const char* text;
        std::size_t length;
        bool is_path;
    };
    Entry entries[max_entries];
    int count = 0;
    char storage[4096];
};

// Parses `setting` (blank-separated entries) into `list`. Calls `reject`
// once for each entry that is neither a name nor a drive path ("C:proc",
// "/proc", "a/b", ".", ".."), or that no longer fits; such an entry is left
// out. A null or empty setting gives the empty list.
void parse_prune_list(const char* setting, PruneList& list,
                      void (*reject)(const char* entry, std::size_t length));

// Whether the folder `name` (of `length` bytes), whose drive path is `path`,
// is pruned by `list`; names and paths compare exactly, or ignoring case
// where the host's file system does.
bool is_pruned(const PruneList& list, const char* name, std::size_t length, const char* path,
               bool ignore_case);
