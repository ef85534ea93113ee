// Process-wide state shared by every subsystem. Each item says who sets it
// and what it holds; everything starts at zero and lives for the whole run.
#pragma once

#include <cstddef>
#include <cstdio>

// A path as the system handles it: drive letter, ":", then "/"-separated
// names; at most 259 characters and the terminating NUL.
constexpr std::size_t path_size = 260;
constexpr std::size_t path_max_length = path_size - 1;

// Room for a host path, which may be longer than any drive path.
constexpr std::size_t host_path_size = 4096;

// The ranked list never holds more entries than one hexadecimal digit picks.
constexpr int max_candidates = 16;

// The one buffer through which paths are built (the walk), rebuilt (the
// tree-file reader), copied into candidates and shown (menu and listing).
extern char work_path[path_size];

// "X:/DirTree.kiv"; the first character is set to the drive being handled
// before every use, so the builder, the reader and the error report agree.
extern char tree_path[];

// The one stream of the system's own files that is open at a time: a tree
// file being built or read, or the change-directory command file.
extern std::FILE* open_stream;

extern char current_drive;   // start-up: upper-case letter of the current drive
extern int dbcs_active;      // start-up: the locale has multibyte lead bytes
extern int status_width;     // start-up: console columns minus 2
extern int terminal_output;  // start-up: standard output is a terminal
extern int terminal_errors;  // start-up: standard error is a terminal
extern int nearer_rank;      // start-up: KIV_RANK=nearer, the current directory's own level is shared
extern int no_waiting;       // start-up: ZERA2_WAIT=no, a tree file being built fails at once
extern const char*
    calling_shell;     // start-up: ZERA2_SHELL, the shell whose function runs the program, or null
extern int list_mode;  // -t: print the matches instead of choosing one
extern int live_scan;  // -n: walk the disk instead of reading tree files
