// The two ends of a run that leave the program: the change-directory command
// file for the calling script, and the opening of a desktop object (-w).
#pragma once

// Enters `path` ("X:/..." or "X:." / "X:..") to prove it exists, then writes
// "@X:" CR LF "@cd \"\\...\"" into the file `output_name`. The path's "/"
// become "\" in place. 0 when the file holds the two commands, 1 otherwise
// (reported on standard error).
int write_change_commands(char* path, const char* output_name);

// Asks the desktop shell to open `name`, with its "/" turned into "\" in
// place. Nothing is reported.
void open_desktop_object(char* name);
