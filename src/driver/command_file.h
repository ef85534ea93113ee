// The two ends of a run that leave the program: the change-directory command
// file for the calling script, and the opening of a desktop object (-w).
#pragma once

// What write_change_commands gives besides 0 (the file holds the two
// commands) and 1 (a failure, reported on standard error): the directory
// cannot be entered (gone since the tree file was built).
constexpr int change_dir_gone = 2;

// Enters `path` ("X:/..." or "X:." / "X:..") to prove it exists, then writes
// "@X:" CR LF "@cd \"\\...\"" into the file `output_name`. The path's "/"
// become "\" in place. A directory that is gone is reported only when
// `report_gone` is set (report_gone_directory), and leaves the file empty
// and closed, so that another call may open it again, and errno as the
// failed change set it. For a calling shell, the file gets the host path
// and a line feed instead: `stated` where it is given (the path as the
// shell's cd names it), else the host path of `path` below its drive's
// root as the table states it; it is entered as such, and a path holding
// a line feed is refused with a message (1).
int write_change_commands(char* path, const char* output_name, bool report_gone,
                          const char* stated = nullptr);

// The report of a directory that cannot be entered: its path (with "/"),
// the tree file of its drive that may be old, the option that rebuilds it.
void report_gone_directory(const char* path);

// Asks the desktop shell to open `name`, with its "/" turned into "\" in
// place. Nothing is reported.
void open_desktop_object(char* name);
