// A build that lists only the directories that changed since the previous
// one: every directory whose identity proves it unchanged gives the
// subdirectories the previous tree file recorded for it, and every other
// is listed as a full walk lists it, so that the tree file is the same
// byte for byte. What the previous build knew lives in the replacement's
// companion (known_dirs.h).
#pragma once

// Starts the build of `drive` (open as the replacement, its header
// written): where the drive's change times can be trusted, the build
// collects its known directories (walk_steps::build).
void begin_knowing(char drive);

// Writes the tree file's records from what the previous build knew, with
// work_path at the drive's root: true once they are written; false, with
// nothing written, where a full walk must be made instead. That is so
// when ZERA2_REBUILD is "full", and when the companion is missing,
// damaged, of another version or of another tree file, or was made by a
// walk in another context (the drive table, KIV_PRUNE, the user, the
// locale's double-byte characters, who may read the file), or after the
// clock as it stands now.
bool rebuild_from_known(char drive);

// Ends the walk's listings of identities, and writes the known
// directories into the replacement's companion, where the build collected
// them.
void end_knowing();
