// The menu: colours chosen by TERM, one line per candidate (control bytes
// of a path shown as "?" on a terminal), the prompt, one key read without
// echo (keys typed before the menu dropped, escape sequences read whole,
// what came with the key dropped with it), and the choice echoed as a
// lower-case digit.
#include "console/menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "rank/candidates.h"

namespace {

// Parameters of the select-graphic-rendition sequences; the highlight is
// written behind a "3" (ESC[33;1m, or ESC[35m under xterm).
struct Colours {
    const char* highlight;
    const char* entry_zero;
};

constexpr Colours default_colours = {"3;1", "0;41"};
constexpr Colours xterm_colours = {"5", "0;46"};

bool is_xterm(const char* term) {
    const char expected[] = "xterm";
    if (term == nullptr) return false;
    std::size_t i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (ascii_lower(term[i]) != expected[i]) return false;
    }
    return term[i] == '\0';
}

constexpr int key_ctrl_c = 3;
constexpr int key_escape = 27;

// The index a key stands for: its hexadecimal value, or 0 for any other
// byte; -1 for the cancel keys, for an escape sequence (an arrow, a
// function key, Alt with a key, a mouse report, a bracketed paste: they
// cancel as Esc, whose byte they begin with), for Ctrl-Z where it ends the
// read, and for no key at all.
int key_index(int key) {
    if (key < 0 || key == platform_key_sequence || key == platform_key_stop || key == key_ctrl_c ||
        key == key_escape || key == 'Q' || key == 'q')
        return -1;
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'a' && key <= 'f') return key - 'a' + 10;
    if (key >= 'A' && key <= 'F') return key - 'A' + 10;
    return 0;
}

// Whether the shell functions run the program: they name their shell in
// ZERA2_SHELL (older ones set ZERA2_MISS) for their one call, and nothing
// else should. A function goes on as soon as
// the program stops, so after fg nobody would read the command file; under
// them Ctrl-Z at the menu cancels instead of stopping.
bool run_by_shell_functions() { return calling_shell != nullptr || std::getenv("ZERA2_MISS") != nullptr; }

}  // namespace

int select_candidate(int length) {
    // Keys typed before the menu shows cannot answer it; a key pressed once
    // the prompt stands is kept.
    platform_drop_typed_ahead();
    const Colours& colours = is_xterm(std::getenv("TERM")) ? xterm_colours : default_colours;
    std::printf("\n\033[%sm", colours.entry_zero);
    for (int i = 0; i < candidate_count; ++i) {
        const Candidate& entry = candidates[i];
        int path_length = static_cast<int>(std::strlen(entry.path));
        int before = entry.match_offset < path_length ? entry.match_offset : path_length;
        int matched = length < path_length - before ? length : path_length - before;
        std::printf("%X: ", i);
        put_shown(entry.path, static_cast<std::size_t>(before));
        std::printf("\033[3%sm", colours.highlight);
        put_shown(entry.path + before, static_cast<std::size_t>(matched));
        std::printf("\033[%sm", i == 0 ? colours.entry_zero : "");
        put_shown(entry.path + before + matched, static_cast<std::size_t>(path_length - before - matched));
        if (entry.resolve != 0) {
            platform_full_path(work_path, entry.path, path_size);
            std::fputs(" (", stdout);
            put_shown(work_path, std::strlen(work_path));
            std::putchar(')');
        }
        std::fputs("\033[m \n", stdout);
    }
    std::fputs("Select => ", stdout);
    std::fflush(stdout);

    int key = platform_read_key(run_by_shell_functions());
    int index = key_index(key);
    if (index < 0) {
        std::fputs("none\n", stdout);
        if (key == platform_key_stop) {
            std::fflush(stdout);
            std::fputs("zera2: menu left by Ctrl-Z; nothing changed\n", stderr);
        }
        return -1;
    }
    if (index >= candidate_count) index = 0;
    std::printf("%x\n", index);
    return index;
}
