// Directory listings read ahead of a depth-first walk by a pool of threads,
// for the POSIX listings of listings.cpp. The walk itself stays on
// its own thread and in its own order: it opens the directories one after
// another as before, and finds most of them already read into memory,
// nearest in walk order first.
//
// A listing read ahead holds the names of its subdirectories only, in the
// order the system gave them ("." and ".." left out). Directories are
// opened with openat2 beneath the drive's root and never through a symbolic
// link, so no worker leaves the drive or follows a link another process
// puts in place during the walk.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace read_ahead {

// One directory that the read-ahead knows.
struct Node;

// Decides, for a directory just opened as `fd`, whether it may be listed:
// false for one that is left out in silence (another file system than its
// drive's root, for one), with errno 0; false with errno set when it could
// not tell, which fails the listing as an error of the system would. When
// it takes the directory, it sets `identity` (posix::read_identity).
using Accept = bool (*)(const char* drive_path, int fd, PlatformIdentity& identity);

// Whether a directory that could not be opened or read for `error` is left
// out of a walk in silence: the user may not list it, or it is gone (or was
// replaced by a link) while the walk went on. Any other error (too many
// open files, no memory, an input/output error) fails the walk.
bool is_silent_error(int error);

// Whether listings are read ahead at all: not when ZERA2_THREADS is 1, nor
// where the system has no openat2.
bool enabled();

// Begins a walk at the directory open as `fd`, which the drive path `path`
// names (a drive letter, ":/" and the rest) and which `accept` has taken;
// directories below it are opened beneath it and taken by `accept` too.
// Whatever was read ahead for an earlier walk is dropped. Gives the
// directory's listing and closes `fd`; null, with `fd` left open, when the
// read-ahead cannot serve this walk.
Node* open_walk(const char* path, int fd, Accept accept);

// The name that next_name() gave last from `node`; null before the first.
const char* last_given(const Node* node);

// The listing of `path`, the subdirectory that next_name() gave last from
// `parent`; null when it cannot be listed, with errno 0 when it is left out
// in silence and the error that fails the walk otherwise. A worker that
// failed for a reason that is not silent (out of descriptors or memory)
// does not decide: the walk's own thread tries once more.
Node* open_child(Node* parent, const char* path);

// The identity that `accept` gave the directory of `node`.
PlatformIdentity identity(const Node* node);

// The error that cut the listing of `node` short (a failed read of the
// directory after it was opened), or 0 when it was read whole.
int listing_error(const Node* node);

// The next subdirectory name of `node`, or null at the end. The name stays
// valid until `node` is closed.
const char* next_name(Node* node);

// Ends the walk's use of `node`, and drops what was read ahead below it.
void close_listing(Node* node);

// Reads ahead only the directories whose drive path `enters` gives nonzero
// for (platform_list_ahead_only); null for all.
using Enters = int (*)(const char* path);
void read_only(Enters enters);

}  // namespace read_ahead
