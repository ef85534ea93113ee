// The search of one drive for a fragment (upper case, "/" separators,
// possibly empty); every match goes to the candidate list.
#pragma once

// Adds the matches of `drive`: its special target, the live walk below its
// current directory under -n, or the records of its tree file, waiting while
// another process builds that file. A tree file that cannot be read ends the
// process (fail_tree_file).
void search_drive(char drive, const char* fragment);

// Adds the candidate of a special fragment ("/", "." or "..") for the drive
// work_path begins with; nonzero when the drive's search is complete.
// Leaves work_path as it found it.
int special_target(const char* fragment);
