// The signals that would end a build, for the replacement of a tree file:
// which they are, the set to block while files are put in place, and their
// handler, run on a stack of its own. Defined in ending_signals.cpp.
#pragma once

#include <csignal>

namespace posix {

// Every signal whose default is to end the process (SIGXFSZ is ignored
// throughout: platform_start).
sigset_t ending_signal_set();

// Gives each ending signal `handler`, run on a stack of its own (so that
// it still runs when the program's stack is used up, as in a crash by
// overflow) with every signal blocked; a signal ignored when the program
// started stays ignored. What each had before is kept for
// restore_ending_signals.
void catch_ending_signals(void (*handler)(int));

// Gives each ending signal back what it had before catch_ending_signals.
void restore_ending_signals();

}  // namespace posix
