// The search of one drive for a fragment (upper case, "/" separators,
// possibly empty); every match goes to the candidate list.
#pragma once

// Adds the matches of `drive`: its special target, the live scan below its
// current directory under -n, or the records of its tree file, waiting while
// another process builds that file. A tree file that cannot be read ends the
// process (fail_tree_file).
void search_drive(char drive, const char* fragment);

// Nonzero for a fragment that names a place instead of a search: "/", "."
// and ".." (the root, the current and the parent directory of each drive).
int is_special_target(const char* fragment);
