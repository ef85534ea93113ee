// The signals that would end a build on POSIX hosts: which they are, and
// their handler while a tree file is replaced, on a stack of its own, with
// what each had before kept to be given back.
#include "platform/posix/ending_signals.h"

#include <csignal>

namespace {

// Every signal whose default is to end the process: while a replacement is
// open, each removes what the replacement made before it takes effect. A
// signal ignored when the program started stays ignored; SIGXFSZ is
// ignored throughout (platform_start).
bool is_ending_signal(int signal_number) {
    switch (signal_number) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGUSR1:
        case SIGSEGV:
        case SIGUSR2:
        case SIGPIPE:
        case SIGALRM:
        case SIGTERM:
        case SIGXCPU:
        case SIGVTALRM:
        case SIGPROF:
        case SIGSYS:
#ifdef SIGSTKFLT
        case SIGSTKFLT:
#endif
#ifdef SIGPOLL
        case SIGPOLL:
#endif
#ifdef SIGPWR
        case SIGPWR:
#endif
            return true;
        default:
#ifdef SIGRTMIN
            return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
#else
            return false;
#endif
    }
}

constexpr int signal_count = NSIG;
struct sigaction dispositions_before_replacement[signal_count];

// The stack the handler runs on, so that it still runs when the program's
// own stack is used up (a crash by overflow).
alignas(16) char handler_stack[1 << 16];

}  // namespace

sigset_t posix::ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number < signal_count; ++signal_number)
        if (is_ending_signal(signal_number)) sigaddset(&set, signal_number);
    return set;
}

void posix::catch_ending_signals(void (*handler_function)(int)) {
    static bool stack_given = false;
    if (!stack_given) {
        stack_t stack = {};
        stack.ss_sp = handler_stack;
        stack.ss_size = sizeof handler_stack;
        stack_given = sigaltstack(&stack, nullptr) == 0;
    }
    struct sigaction handler = {};
    handler.sa_handler = handler_function;
    handler.sa_flags = SA_ONSTACK;
    sigfillset(&handler.sa_mask);
    for (int signal_number = 1; signal_number < signal_count; ++signal_number) {
        if (!is_ending_signal(signal_number)) continue;
        struct sigaction& before = dispositions_before_replacement[signal_number];
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal_number, &handler, nullptr);
    }
}

void posix::restore_ending_signals() {
    for (int signal_number = 1; signal_number < signal_count; ++signal_number)
        if (is_ending_signal(signal_number))
            sigaction(signal_number, &dispositions_before_replacement[signal_number], nullptr);
}
