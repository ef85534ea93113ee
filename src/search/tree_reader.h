// The read of one open tree file (open_stream) for a fragment.
#pragma once

// Skips the header line, then adds every record whose rebuilt path holds
// `fragment` (upper case) as a candidate, scored by its depth and its
// closeness to the current directory. Damaged records are skipped together
// with the records below them. 1 when the file has no header (errno set),
// else 0. Leaves in work_path the last path it needed to build.
int search_tree_file(const char* fragment);
