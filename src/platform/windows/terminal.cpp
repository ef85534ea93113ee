// The console and the national language on Windows: the ANSI code page
// and its lead bytes, the console's width and its ANSI sequences (switched
// on at start-up and put back at the end, however the program ends), the
// one-key read (the rest of its burst dropped), and the clock that paces
// the progress line.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <conio.h>
#include <io.h>
// clang-format on

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows/drives.h"

namespace {

bool dbcs;
char white_star[8];

// The console's output mode before ANSI sequences were switched on.
HANDLE output_console = INVALID_HANDLE_VALUE;
DWORD saved_output_mode;
bool output_mode_changed;

void restore_console() {
    if (output_mode_changed) SetConsoleMode(output_console, saved_output_mode);
    output_mode_changed = false;
}

BOOL WINAPI on_console_event(DWORD) {
    restore_console();
    return FALSE;  // the default handling goes on and ends the process
}

// How long the rest of a burst may take after its key: a paste comes in
// pieces, and a pause of burst_gap_ms ends it once it has begun; after a
// single key the pause of key_rest_ms ends it. The whole burst is bounded,
// so that a paste without end cannot hold the program.
constexpr DWORD key_rest_ms = 20;
constexpr DWORD burst_gap_ms = 100;
constexpr ULONGLONG burst_limit_ms = 5000;

// Drops what came into the console's input with a key (the rest of a
// paste, any event that follows within the pause), so that nothing of it
// is left for the next reader of the console.
void drop_rest_of_burst(HANDLE input) {
    ULONGLONG deadline = GetTickCount64() + burst_limit_ms;
    DWORD gap = key_rest_ms;
    for (;;) {
        FlushConsoleInputBuffer(input);
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        DWORD wait = deadline - now < gap ? static_cast<DWORD>(deadline - now) : gap;
        if (WaitForSingleObject(input, wait) != WAIT_OBJECT_0) return;
        gap = burst_gap_ms;
    }
}

}  // namespace

namespace windows {

bool lead_bytes[256];

void load_locale() {
    std::setlocale(LC_ALL, "");
    CPINFO info;
    if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1) {
        dbcs = true;
        for (int code = 0; code < 256; ++code)
            lead_bytes[code] = IsDBCSLeadByte(static_cast<BYTE>(code)) != 0;
        // The white star in the code page, when it has one.
        const wchar_t star[] = {0x2606, 0};
        BOOL defaulted = FALSE;
        int length =
            WideCharToMultiByte(CP_ACP, 0, star, 1, white_star, sizeof white_star - 1, nullptr, &defaulted);
        white_star[length > 0 && !defaulted ? length : 0] = '\0';
    }
}

void start_console() {
    // ANSI sequences for the menu's colours; the console is put back at the
    // end, also when Ctrl-C or closing the window ends the program.
    output_console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(output_console, &saved_output_mode) &&
        SetConsoleMode(output_console,
                       saved_output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        output_mode_changed = true;
        std::atexit(restore_console);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
}

}  // namespace windows

using windows::lead_bytes;

int platform_screen_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const DWORD streams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : streams)
        if (GetConsoleScreenBufferInfo(GetStdHandle(which), &info) &&
            info.srWindow.Right >= info.srWindow.Left)
            return info.srWindow.Right - info.srWindow.Left + 1;
    const char* columns = std::getenv("COLUMNS");
    int value = columns != nullptr ? std::atoi(columns) : 0;
    return value > 0 ? value : 80;
}

int platform_output_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int platform_error_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int platform_dbcs_active() { return dbcs; }

int platform_is_lead_byte(unsigned char code) { return lead_bytes[code]; }

const char* platform_white_star() { return white_star; }

void platform_drop_typed_ahead() {
    DWORD mode;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(input, &mode)) FlushConsoleInputBuffer(input);
}

int platform_read_key(bool) {
    DWORD mode;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(input, &mode)) {
        // The console, one key without echo; Ctrl-C comes as the byte 3. A
        // key that sends two codes (arrows, function keys) is read whole.
        // Ctrl-Z is a byte here, as there is no job control.
        std::fflush(stdout);
        int key = _getch();
        if (key == 0 || key == 0xE0) {
            _getch();
            key = platform_key_sequence;
        }
        drop_rest_of_burst(input);
        return key;
    }
    unsigned char key;
    return _read(0, &key, 1) == 1 ? key : -1;
}

void platform_sleep(unsigned seconds) { Sleep(seconds * 1000); }

long long platform_milliseconds() { return static_cast<long long>(GetTickCount64()); }
