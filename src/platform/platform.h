// The operating-system services the logic calls, as a contract sheet: what
// each operation is given and what its callers rely on. One implementation
// per host lives beside this header; nothing else includes a system header.
//
// Drive paths are a drive letter, ":" and a path with "/" separators
// ("D:/WORK/APPS", "D:/" for a root, "D:." and "D:.." relative to the
// drive's current directory). Names that do not begin with a letter and ":"
// are host paths, relative to the working directory.
#pragma once

#include <cstddef>
#include <cstdio>

// Sharing modes of platform_open_shared, with the values the tree-file
// protocol is known by.
constexpr int platform_deny_read_write = 0x10;
constexpr int platform_deny_write = 0x20;

// Listing entries with this attribute bit are directories.
constexpr unsigned char platform_directory_bit = 0x10;

// Reads the locale and the drive table from the environment. Called once,
// first thing in a run, before any other operation. From then on a write
// beyond the process's file-size limit fails with EFBIG like any other
// failed write, instead of ending the process.
void platform_start();

// Upper-case letter of the current drive.
char platform_current_drive();

// Makes the drive of `path` current and the path its current directory
// ("." and ".." allowed; a trailing "/" other than the root's is ignored).
// 0 on success; 1 when the directory cannot be entered, current drive
// unchanged. The change concerns this process only.
int platform_change_dir(const char* path);

// The current directory of `drive`: "/" and the path, "/" at the root, no
// drive letter. 0 on success; 1 when the drive cannot be read or the path
// does not fit `size` bytes.
int platform_drive_cwd(char drive, char* buffer, std::size_t size);

// The same for the current drive.
int platform_current_dir(char* buffer, std::size_t size);

// The absolute form of the drive path `path`: upper-case letter, ":/",
// "/" separators, names spelled as stored. The empty string on failure.
void platform_full_path(char* buffer, const char* path, std::size_t size);

// The file-system type name of a drive ("X:"), upper case, at most 15
// characters ("FAT", "CDFS", "EXT4", "TMPFS"...). 0 on success, 1 on failure.
int platform_fs_name(const char* drive_name, char* buffer, std::size_t size);

// Opens `name` with `mode` ("wt" and "wb": create or empty, write; "rb":
// read) under a sharing mode. Text mode writes the bytes as given: callers
// write their own CR LF. A file held against this sharing mode by another
// process fails at once with errno EACCES; a file opened for writing is
// emptied only once its sharing is granted. Null on failure, errno set.
std::FILE* platform_open_shared(const char* name, const char* mode, int sharing);

// Nonzero when the last platform_open_shared failed because another process
// held the file, as opposed to a missing file or one without the right to
// open it (both also possible with EACCES).
int platform_open_was_refused();

// The name of the temporary file that a replacement of `name` writes:
// `name` with this suffix, in the same folder.
constexpr char platform_replacement_suffix[] = ".tmp";

// Opens a stream that will replace `name` as a whole. `name` itself is held
// under deny-read-write for the whole time (refused with EACCES while any
// other process holds it), but its content stays as it was until the new
// content is complete: platform_commit_replacement puts it in place in one
// step, and an abandoned replacement leaves `name` untouched. A program
// ended by an interrupt, a termination or a hang-up while a replacement is
// open removes the temporary file and ends by that same signal. When `name`
// did not exist before, a replacement that does not complete removes the
// empty file made to hold it. Null on failure, errno set. One replacement
// at a time.
std::FILE* platform_open_replacement(const char* name);

// Nonzero when the last platform_open_replacement failed because something
// that cannot be removed (a folder, another user's file) stands at the
// temporary file's name; errno then tells why it could not be removed.
int platform_replacement_blocked();

// Closes `stream` and puts its content in place of the name it replaces.
// 0 on success; 1 when any buffered byte failed to reach the file or the
// replacement failed, errno set and `name` untouched.
int platform_commit_replacement(std::FILE* stream);

// Drops an unfinished replacement, if one is open; errno is kept.
void platform_abandon_replacement();

// Directory listings. platform_list_open gives a handle (or -1) for the
// directory that the drive path names; platform_list_next gives its entries
// in the system's order, hidden ones and "." and ".." included, each with a
// name (valid until the next call on the handle) and attribute byte; 1 per
// entry, 0 at the end. A symbolic link is never a directory, so no walk can
// loop, and a directory on another file system than its drive's root lists
// as failed, so no walk leaves its drive. Where the root of another drive
// of the table lies inside this drive's root (POSIX hosts only), it is
// never given: each directory is walked under one drive only, the one
// whose root holds it most closely; the current directories of the drives
// are not affected.
// A walk that opens each subdirectory right after the listing gave it, and
// closes it before asking for the next entry, may find its listings read
// ahead by other threads (the environment's ZERA2_THREADS sets how many; 1
// for none): such a listing gives the subdirectories only, still in the
// system's order, each name valid until the handle is closed.
int platform_list_open(const char* path);
int platform_list_next(int handle, const char** name, unsigned char* attributes);
void platform_list_close(int handle);

// Nonzero when the file open as `stream` belongs to another user than the
// caller and the caller is not the superuser: the names in it are then
// shown only where the caller could list them.
int platform_is_foreign_file(std::FILE* stream);

// Nonzero when the caller may list the directory that holds the one the
// drive path `path` names: read and search rights on it, and search rights
// on every directory above it.
int platform_may_list_parent(const char* path);

// Nonzero where the file system compares names ignoring case (Windows).
int platform_names_ignore_case();

// Width of the console in columns.
int platform_screen_columns();

// Nonzero when standard output is a terminal.
int platform_output_is_terminal();

// Nonzero when the locale's character encoding has multibyte lead bytes.
int platform_dbcs_active();

// Nonzero when `byte` begins a double-byte character whose second byte may
// be 0x5C, so that a 0x5C after it is no backslash. UTF-8 has no such byte.
int platform_is_lead_byte(unsigned char byte);

// The white star in the locale's encoding; the empty string when double-byte
// mode is not active.
const char* platform_white_star();

// One byte of standard input, read with line editing and echo off, other
// settings (signals too) kept; the previous mode is put back right after,
// also when a signal ends the program during the read. Where the host has
// job control, a stop during the read (Ctrl-Z) gives the terminal back as
// it was, and the one-key mode is set again when the program continues. An
// interrupt during the read gives the byte 3. -1 at end of input or on a
// read error.
int platform_read_key();

// Asks the desktop shell to open the object `name` ("\" separators). A
// drive path is resolved within its drive's root ("\.." at the root stays
// there), and the opener is given an absolute path, never one that could
// be read as an option. Nothing is reported, whatever happens.
void platform_open_object(const char* name);

// Waits `seconds` seconds.
void platform_sleep(unsigned seconds);

// A clock that only goes forward, in milliseconds from an arbitrary start:
// for pacing what is shown while work goes on.
long long platform_milliseconds();
