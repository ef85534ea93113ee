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

// Reads the locale, the settings file (POSIX) and the drive table from the
// environment. Called once, first thing in a run, before any other
// operation; from then on the environment holds the settings as the file
// and the environment together give them, for every reader. Standard input, output
// and error are open from then on (a closed one on the null device), so
// that no file opened later stands in for one. From then on a write
// beyond the process's file-size limit fails with EFBIG like any other
// failed write, instead of ending the process.
void platform_start();

// Where the drive table of this run came from: set by hand in the
// environment, the settings file, or the default table (C = / and H = the
// home folder) when neither names a drive.
enum PlatformTableSource { platform_table_environment, platform_table_file, platform_table_default };
PlatformTableSource platform_drive_table_source();

// The settings file's name as the user would write it: "~/" for the home
// folder's part ("~/.config/environment.d/zera2.conf"); an empty string
// where the host has no settings file.
const char* platform_settings_file_name();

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

// What platform_drive_path_of gives, besides 0 and 1, for a directory
// that no drive's root holds.
constexpr int platform_on_no_drive = 2;

// The directory that the host path `path` names (absolute, or relative to
// the working directory), as the host resolves it (symbolic links
// followed), written as a drive path of the drive whose root holds it most
// closely ("H:/projects/webshop", "H:/" for the root itself). 0 on
// success; platform_on_no_drive when no drive holds it, `buffer` then
// holding its absolute host path; 1 when it names no directory, or the
// result does not fit `size` bytes, errno set.
int platform_drive_path_of(const char* path, char* buffer, std::size_t size);

// The host path of the absolute drive path `path` ("D:/WORK/APPS"), below
// the drive's root as the drive table states it (not resolved: the path a
// shell would name it by): "<root>/WORK/APPS", the root itself for "D:/".
// 0 on success; 1 when the drive is not in the table or the result does
// not fit `size` bytes, errno set.
int platform_host_path(const char* path, char* buffer, std::size_t size);

// The drive path of the absolute host path `host`, read as written: the
// drive whose root, as the table states it or resolved, is the longest
// leading part of it, name by name ("/home/ann/src/" is "H:/src/" with H
// at /home/ann), nothing resolved on the disk. 0 on success; 1 when no
// drive's root holds it or the result does not fit `size` bytes, errno
// set.
int platform_drive_path_named(const char* host, char* buffer, std::size_t size);

// The absolute host path that the host path `path` names as a shell's cd
// names it: taken from the shell's own working directory when relative
// (the one it names, through any link it came by, where the environment
// says so and that is the working directory), then "." and ".." taken
// away name by name without following a link ("../x" from a link to
// real/sub is the link's sibling x). 0 on success; 1 when it does not fit
// `size` bytes or the working directory cannot be found, errno set.
int platform_logical_path(const char* path, char* buffer, std::size_t size);

// What the drive table says of `drive`: it is not in the table; it is, but
// its root is no directory; or it is ready to be read and built.
enum PlatformDriveState { platform_drive_missing, platform_drive_without_root, platform_drive_ready };
PlatformDriveState platform_drive_state(char drive);

// The root of `drive` as the drive table states it, without a final "/"
// ("/" for the host's root); the empty string for a drive not in the table.
const char* platform_stated_root(char drive);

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
// A file opened for reading is a regular file reached without a symbolic
// link at its name (else ELOOP, EISDIR for a folder, ENXIO for a FIFO or
// device, none of which is opened to wait); where users own files (POSIX),
// only the caller's own processes can hold the caller's file against it,
// and another user's file is read without any sharing, relying on its
// replacement in one step, and refused (EMLINK) when it has more than one
// name, unless the caller is the superuser.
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
// other process of the caller's holds it; where users own files, the locks
// of other users are passed by), but its content stays as it was until the
// new content is complete: platform_commit_replacement puts it in place in
// one step, and an abandoned replacement leaves `name` untouched. The
// temporary file is this replacement's alone: another one at work refuses
// the open with EACCES. What stands at `name` must be a regular file, or
// nothing (ELOOP, EISDIR, ENXIO as for reading). The new file gets the
// mode of the one it replaces; a new name gets 0644 when the superuser
// makes it where other users may reach it, and 0600 otherwise, less the
// umask. Any signal that would end the program while a replacement is
// open removes the temporary file first and then ends it by that same
// signal, a crash that used up the stack included (the handler has a stack
// of its own); a signal ignored when the program started stays ignored.
// When `name` did not exist before, a replacement that does not complete
// removes the empty file made to hold it. Null on failure, errno
// set. One replacement at a time.
std::FILE* platform_open_replacement(const char* name);

// Nonzero while the open replacement's file may be read by others than its
// owner (group or others have read rights): it is then to record only what
// every user may see.
int platform_replacement_is_shared();

// Nonzero when the last platform_open_replacement failed (errno EPERM)
// because the file belongs to another user, or where there is none yet its
// folder does, and the caller passes over file modes (the superuser): the
// new file would be the caller's, in that user's place and out of that
// user's reach. In a folder of the caller's own, what another user put at
// the name is the caller's to replace. `owner` gets the user's name, or
// the number where the system has no name for it. Always 0 where users do
// not own files.
int platform_replacement_owner(char* owner, std::size_t size);

// Nonzero when the last platform_open_replacement failed because something
// that cannot be removed (a folder, another user's file) stands at the
// temporary file's name; errno then tells why it could not be removed.
int platform_replacement_blocked();

// Closes `stream` and puts its content in place of the name it replaces:
// written out, synced to the disk and closed, each step checked, before it
// takes the name in one step; then the folder, where its file system
// allows, so that the new name lasts too. 0 on success; 1 when any byte
// failed to reach the file or the disk, the close or the replacement
// failed, errno set, `name` untouched and the temporary file gone.
int platform_commit_replacement(std::FILE* stream);

// Drops an unfinished replacement, if one is open; errno is kept.
void platform_abandon_replacement();

// Directory listings. platform_list_open gives a handle for the directory
// that the drive path names; -1 when it is not listed, to be left out in
// silence (the user may not list it, it is gone, it is a mount point or the
// root of another drive, or it is not for everyone's eyes, below); -2 when
// listing it failed for another reason (out of descriptors or memory, an
// input/output error), errno set, which fails a build or a live scan.
// platform_list_next gives its entries in the system's order, hidden ones
// and "." and ".." included, each with a name (valid until the next call
// on the handle) and attribute byte; 1 per entry, 0 at the end (also for a
// directory removed while it is read), -1 when the listing failed on the
// way (errno set). A symbolic link is never a
// directory, so no walk can loop, and a directory on another file system
// (another mount) than its drive's root lists as not listed, so no walk
// leaves its drive. Where the root of another drive of the table lies
// inside this drive's root (POSIX hosts only), it is never given: each
// directory is walked under one drive only, the one whose root holds it
// most closely; the current directories of the drives are not affected.
// A walk that opens each subdirectory right after the listing gave it, and
// closes it before asking for the next entry, may find its listings read
// ahead by other threads (the environment's ZERA2_THREADS sets how many; 1
// for none): such a listing gives the subdirectories only, still in the
// system's order, each name valid until the handle is closed.
int platform_list_open(const char* path);
int platform_list_next(int handle, const char** name, unsigned char* attributes);
void platform_list_close(int handle);

// While `on`, a directory that not every user may list (where users own
// files: one without read and search rights for others) is not listed, so
// that a walk reaches only what every user may see: the directories whose
// every folder above, up to the drive's root, others may list.
void platform_list_for_everyone(int on);

// What tells one directory from another, and whether it changed: its file
// system, its number there and the time its entries or its rights last
// changed (ctime, in nanoseconds since 1970), which no user can set back.
// All zero where it could not be read.
struct PlatformIdentity {
    unsigned long long device;
    unsigned long long inode;
    long long change_time;
};

// While `on`, every listing that platform_list_open opens reads the
// identity of its directory, from the descriptor it lists, for
// platform_list_identity.
void platform_list_identities(int on);

// The identity of the directory that listing `handle` lists: 0, or 1 when
// it was not read.
int platform_list_identity(int handle, PlatformIdentity* identity);

// While `on`, for a walk that lists only some of a drive's directories: no
// listing is read ahead, and a directory whose parent's listing is not open
// is reached from its drive's root without passing a symbolic link.
void platform_list_some(int on);

// While `enters` is set, a directory for whose drive path it gives 0 is not
// read ahead: the walk says it will not enter it (a live scan enters no
// directory whose path holds the fragment), so nothing below it is read
// either. The walk may still open it, and then reads it itself. `enters` is
// called on other threads while a walk runs: it reads only what stays
// unchanged meanwhile. Null, as at the start, for every directory.
void platform_list_ahead_only(int (*enters)(const char* path));

// Reads the identities of the `count` directories whose drive paths follow
// each other in `paths`, each ended by a NUL, into `identities`, on several
// threads where the host has them (ZERA2_THREADS). The paths are of one
// drive, in a walk's order (each folder before what lies below it), which
// lets each be looked up in its parent. All zero for one that cannot be
// reached without a symbolic link, is no directory, or is not on the file
// system of its drive's root (a mount point, or below one).
void platform_identify(const char* paths, std::size_t count, PlatformIdentity* identities);

// The same reads, begun on other threads while the caller goes on; the
// paths and identities must stay until platform_identify_wait returns,
// which waits for them. One such read at a time.
void platform_identify_start(const char* paths, std::size_t count, PlatformIdentity* identities);
void platform_identify_wait();

// Nonzero when the identities of the drive's (`drive_name`, "X:")
// directories prove that a directory did not change: its file system keeps
// a change time that only the system sets (not a network, FUSE, FAT or
// overlay file system), and each mount point can be told.
int platform_change_times_trusted(const char* drive_name);

// The time now, in nanoseconds since 1970, as the system stamps changes.
long long platform_clock_now();

// What besides the directories themselves decides what a walk of `drive`
// finds on this host (who the caller is, the drive table), as text: two
// walks given the same text list the same directories the same way.
// 0, or 1 when it does not fit `size` bytes.
int platform_walk_context(char drive, char* buffer, std::size_t size);

// The companion of a replacement: a second file, its name the replaced
// one's with this suffix, written while the replacement is open and put in
// place with it as platform_commit_replacement completes (just before the
// replaced file, so that an interrupted commit never leaves an old
// companion beside a new file), with the same mode.
constexpr char platform_companion_suffix[] = ".state";

// A stream to write the open replacement's new companion into; null where
// none can be made (the replacement goes on without one, and its commit
// then removes the old companion). One per replacement.
std::FILE* platform_open_companion();

// The content that the open replacement replaces, read from its start
// through the descriptor the replacement holds; null where there was
// none. The caller closes it.
std::FILE* platform_read_replaced();

// The open replacement's companion as it stands, when it is a regular file
// of the caller's own with one name, reached without a symbolic link; null
// otherwise. The caller closes it.
std::FILE* platform_read_companion();

// Nonzero when the file open as `stream` belongs to another user than the
// caller and the caller is not the superuser: the names in it are then
// shown only where the caller could list them.
int platform_is_foreign_file(std::FILE* stream);

// Nonzero when the caller may list the directory that holds the one the
// drive path `path` names: read and search rights on it, and search rights
// on every directory above it.
int platform_may_list_parent(const char* path);

// Nonzero when the caller may put a new file in place of the regular file
// `name` as platform_open_replacement does: it stands there (not a link),
// the caller may write and search its folder, and (where users own files)
// it is the caller's own, the superuser's included: another user's tree
// file stays theirs.
int platform_may_replace(const char* name);

// The time since the file `name` was last written, in whole seconds; 0 for
// a time ahead of the system's clock. 0 on success, 1 when the file cannot
// be looked at.
int platform_file_age(const char* name, long long* seconds);

// Nonzero where the file system compares names ignoring case (Windows).
int platform_names_ignore_case();

// Width of the console in columns.
int platform_screen_columns();

// Nonzero when standard output is a terminal.
int platform_output_is_terminal();

// Nonzero when standard error is a terminal.
int platform_error_is_terminal();

// Nonzero when the locale's character encoding is a multibyte one, which
// shows every byte of a name: the paths that hold bytes of 0x80 and above
// are then matched. Where the host has a C locale (POSIX), that locale
// counts as UTF-8.
int platform_dbcs_active();

// Nonzero when `byte` begins a double-byte character whose second byte may
// be 0x5C, so that a 0x5C after it is no backslash. UTF-8 has no such byte.
int platform_is_lead_byte(unsigned char byte);

// The white star in the locale's encoding; the empty string when double-byte
// mode is not active.
const char* platform_white_star();

// What platform_read_key gives besides a byte: a whole escape sequence
// (an arrow, a function key, Alt with a key), and Ctrl-Z when the caller
// asked for it to end the read.
constexpr int platform_key_sequence = 0x100;
constexpr int platform_key_stop = 0x101;

// Drops what was typed at the terminal of standard input and not read yet,
// so that keys pressed before a question cannot answer it; nothing when
// standard input is no terminal.
void platform_drop_typed_ahead();

// One key of standard input, read with line editing and echo off, other
// settings (signals too) kept; the previous mode is put back right after,
// also when a signal ends the program during the read. On a terminal a key
// is read whole, so that none of its bytes is left behind: a character of
// several bytes gives its first byte; an escape sequence (the bytes that
// come with an ESC within 20 ms) gives platform_key_sequence;
// ESC alone gives 27. Whatever came with the key is read and dropped, so
// that none of it reaches the next reader: the rest of a paste or of a
// sequence of any length, a mouse report, a bracketed paste (ESC [ 200 ~
// to ESC [ 201 ~) as a whole. The burst ends when the terminal is quiet
// for 20 ms after the key, for 100 ms once more has come or a mouse report
// has begun (500 ms inside a bracketed paste), and after 2 s at most, when
// what stands is flushed; a console is flushed likewise. Where standard input is no terminal the
// byte is read as it comes. Where the host has job control, a stop during
// the read (Ctrl-Z) gives the terminal back as it was, and the one-key
// mode is set again when the program continues; with `stop_ends_read`,
// Ctrl-Z stops nothing and gives platform_key_stop. An interrupt during
// the read gives the byte 3. -1 at end of input or on a read error.
int platform_read_key(bool stop_ends_read);

// Asks the desktop shell to open the object `name` ("\" separators). A
// drive path is resolved within its drive's root ("\.." at the root stays
// there), and the opener is given an absolute path, never one that could
// be read as an option. Nothing is reported, whatever happens.
void platform_open_object(const char* name);

// Waits `seconds` seconds.
void platform_sleep(unsigned seconds);

// Nonzero when the processor runs AVX2, BMI1 and BMI2 instructions and the
// system keeps their state.
int platform_has_avx2_bmi2();

// A clock that only goes forward, in milliseconds from an arbitrary start:
// for pacing what is shown while work goes on.
long long platform_milliseconds();
