// What a run does for the shell function that calls it, which names its
// shell in ZERA2_SHELL ("bash", "zsh", "fish"). The function only changes
// directory, so what it once worked out for itself is the program's: its
// own words --help and --version, a run that only builds and the line that
// says what each build holds, the refresh a miss asks for, and the hint
// that says why a drive's tree file could not be read.
#pragma once

#include "driver/miss.h"

// The shell named in the environment, or null when no shell function
// calls the program.
const char* shell_from_environment();

// The word of the shell's own among the arguments: "--help" before
// "--version", wherever they stand.
enum class ShellWord { none, help, version };
ShellWord find_shell_word(int argc, char** argv);

// Whether the arguments only build: -s options with drive letters or none,
// besides the function's own -o and -p.
bool only_builds(int argc, char** argv);

// A run that only builds: the tree file of each drive named, from the
// first argument to the last and each drive once (of the current drive
// where none is named), with one line each on standard output, "C: 3647
// directories" once it is built. A drive that is not in the drive table,
// or whose root is no directory, is reported with the hint that says why
// and passed by. 0 when every build succeeded; a build that fails ends
// the process as any failed build does. With ZERA2_BUILD=table (the
// timer's zera2-rebuild) a -s without letters builds every drive that
// the drive table names, without hints; none named (the default table
// alone) is an error.
int build_for_shell(int argc, char** argv);

// What a miss asks for: ZERA2_MISS where it is set, else the refresh,
// unless KIV_REFRESH is "no" (then the ages).
MissAnswer shell_miss_answer();

// From now on, a tree file that a search cannot read gets one more line:
// the drive is not in the drive table (and how to add it), its root is no
// directory, or its tree file is not built yet (and how to build it).
void explain_tree_failures();
