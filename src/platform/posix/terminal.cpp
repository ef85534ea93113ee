// The terminal and the national language on POSIX hosts: the locale and
// its lead bytes, the console's width, the one-key read (canonical input
// and echo off for one key, read whole with the bytes of its character or
// escape sequence, the rest of its burst dropped, the terminal put back
// before any signal takes effect, and job control), and the clock that
// paces the progress line.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <iterator>

#include "platform/platform.h"
#include "platform/posix/drives.h"
#include "platform/posix/paste_markers.h"

namespace {

bool multibyte;  // the locale's encoding is a multibyte one, or taken as UTF-8
unsigned char lead_bytes[256];
char white_star[MB_LEN_MAX + 1];

// Whether the locale in force for characters is the C (POSIX) locale, as
// when no locale variable is set or a locale is not installed.
bool is_c_locale() {
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

volatile std::sig_atomic_t caught_signal;  // an ending signal, during the read
volatile std::sig_atomic_t stop_asked;     // Ctrl-Z, during the read
volatile std::sig_atomic_t continued;      // SIGCONT, during the read

void note_signal(int signal_number) {
    if (signal_number == SIGTSTP)
        stop_asked = 1;
    else if (signal_number == SIGCONT)
        continued = 1;
    else
        caught_signal = signal_number;
}

constexpr int key_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Canonical input and echo off, one byte at a time, from the terminal's
// mode as it stands.
void enter_key_mode(struct termios& saved_mode) {
    tcgetattr(STDIN_FILENO, &saved_mode);
    struct termios mode = saved_mode;
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

// Stops the program as Ctrl-Z would have, the terminal given back first;
// returns once the program continues. Called with SIGTSTP blocked.
void stop_for_job_control(const struct sigaction& own_handler) {
    std::signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // pending until unblocked just below
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    sigaction(SIGTSTP, &own_handler, nullptr);
}

// How long the rest of a key may take after its first byte. A terminal
// writes the bytes of one key together, so they come within a millisecond
// even over a network; a person cannot press a second key so soon, and
// the Esc key alone is not held up noticeably.
constexpr long key_rest_nanoseconds = 20 * 1000000L;

// The next byte of a key already begun, when it comes within
// key_rest_nanoseconds; -1 when none does, or a signal that ends the
// program comes first.
int next_byte_of_key(const sigset_t& waiting) {
    for (;;) {
        struct timespec rest = {0, key_rest_nanoseconds};
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&input, 1, &rest, &waiting);
        if (caught_signal != 0) return -1;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        unsigned char byte;
        return read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
    }
}

// Whether the `count` bytes of `bytes` begin a character and do not end
// it: by the locale's encoding where it has characters of several bytes,
// else by UTF-8's, as terminals send under the C locale.
bool character_goes_on(const unsigned char* bytes, std::size_t count) {
    if (MB_CUR_MAX > 1) {
        std::mbstate_t state{};
        return std::mbrlen(reinterpret_cast<const char*>(bytes), count, &state) ==
               static_cast<std::size_t>(-2);
    }
    unsigned char lead = bytes[0];
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 1;
    if (count > 1 && (bytes[count - 1] & 0xC0) != 0x80) return false;
    return count < length;
}

// Reads the rest of the character that `first` begins.
void read_rest_of_character(unsigned char first, const sigset_t& waiting) {
    unsigned char bytes[MB_LEN_MAX] = {first};
    std::size_t count = 1;
    while (count < sizeof bytes && character_goes_on(bytes, count)) {
        int byte = next_byte_of_key(waiting);
        if (byte < 0) return;
        bytes[count++] = static_cast<unsigned char>(byte);
    }
}

constexpr int escape = 0x1B;

// What the bytes after an ESC were: nothing (the Esc key alone), the rest
// of one key, the start of a mouse report or of a bracketed paste.
enum class Sequence { none, key, mouse, paste };

// Reads the rest of a CSI sequence, its ESC [ read: parameter and
// intermediate bytes 0x20-0x3F and a final byte; ESC [ [ and a letter for
// the function keys of the Linux console. ESC [ M begins a mouse report
// of three bytes more, ESC [ 200 ~ a bracketed paste.
Sequence read_rest_of_csi(const sigset_t& waiting) {
    int byte = next_byte_of_key(waiting);
    if (byte == '[') {
        next_byte_of_key(waiting);
        return Sequence::key;
    }
    if (byte == 'M') return Sequence::mouse;
    const char paste_start[] = "200";
    bool paste = true;
    int length = 0;
    // The bound keeps a terminal that never sends the final byte from
    // holding the read; what follows goes with the rest of the burst.
    for (; byte >= 0x20 && byte <= 0x3F && length < 64; ++length) {
        paste = paste && length < 3 && byte == paste_start[length];
        byte = next_byte_of_key(waiting);
    }
    return paste && length == 3 && byte == '~' ? Sequence::paste : Sequence::key;
}

// Reads the rest of the escape sequence that an ESC just read begins: CSI
// (read_rest_of_csi), SS3 (ESC O and a byte), or Alt with a key (ESC and a
// character, or ESC and the sequence of an arrow or function key).
Sequence read_rest_of_sequence(const sigset_t& waiting) {
    int byte = next_byte_of_key(waiting);
    if (byte < 0) return Sequence::none;
    if (byte == escape) {
        byte = next_byte_of_key(waiting);
        if (byte < 0) return Sequence::key;  // Alt with Esc
    }
    if (byte == 'O')
        next_byte_of_key(waiting);
    else if (byte == '[')
        return read_rest_of_csi(waiting);
    else
        read_rest_of_character(static_cast<unsigned char>(byte), waiting);
    return Sequence::key;
}

// How long the pieces of a burst may take to come after the key that
// began it. A pseudo-terminal hands a paste on in pieces of some KiB, and
// a terminal or a network may take some milliseconds between them; once
// a burst has begun (a mouse report has, as its bytes are still to come)
// a pause of burst_gap_ms ends it, and inside a bracketed paste one of
// paste_gap_ms. A single key is followed by a pause of
// key_rest_nanoseconds at most. The whole burst is bounded, so that a
// paste without end cannot hold the program; the bound leaves a paste of
// some seconds over a slow line (a serial console, a distant ssh) whole.
constexpr long long burst_gap_ms = 100;
constexpr long long paste_gap_ms = 500;
constexpr long long burst_limit_ms = 5000;

// Reads and drops what came with a key (the rest of a paste, of a
// bracketed paste `in_paste` has begun, of an escape sequence longer than
// its bound, of a mouse report) until the terminal has been quiet for
// `first_gap_ms`, then for the gap of what has come; then drops what
// stands in the input. Stops early when a signal that ends the program
// comes.
void drop_rest_of_burst(long long first_gap_ms, bool in_paste, const sigset_t& waiting) {
    posix::PasteMarkers markers = {in_paste, 0};
    long long gap = in_paste ? paste_gap_ms : first_gap_ms;
    long long deadline = platform_milliseconds() + burst_limit_ms;
    for (;;) {
        long long left = deadline - platform_milliseconds();
        long long wait = gap < left ? gap : left;
        if (wait < 0) break;
        struct timespec rest = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&input, 1, &rest, &waiting);
        if (caught_signal != 0) break;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        unsigned char bytes[256];
        ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) markers.see(bytes[i]);
        gap = markers.inside ? paste_gap_ms : burst_gap_ms;
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
}

// Reads the rest of the key whose first byte is `first` and drops the
// rest of its burst, so that nothing that came with the key is left for
// the next reader of the terminal; the key, platform_key_sequence for an
// escape sequence (a mouse report, a bracketed paste too). A Ctrl-Z
// meanwhile comes after the key, and the key is kept.
int read_rest_of_burst(unsigned char first, const sigset_t& waiting) {
    int key = first;
    long long first_gap_ms = key_rest_nanoseconds / 1000000;
    bool paste = false;
    if (first == escape) {
        Sequence sequence = read_rest_of_sequence(waiting);
        if (sequence == Sequence::none)
            first_gap_ms = 0;  // the Esc key alone, after a quiet time
        else
            key = platform_key_sequence;
        if (sequence == Sequence::mouse) first_gap_ms = burst_gap_ms;
        paste = sequence == Sequence::paste;
    } else if (first >= 0x80) {
        read_rest_of_character(first, waiting);
    }
    drop_rest_of_burst(first_gap_ms, paste, waiting);
    return key;
}

// The variables of the categories that setlocale(LC_ALL, "") sets beside
// the two the program reads (the C library's own among them).
constexpr const char* unread_categories[] = {
    "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC",   "LC_TIME",        "LC_PAPER",
    "LC_NAME",    "LC_ADDRESS",  "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

// The locale the environment names for `category`, as setlocale reads it:
// LC_ALL, then the category's own variable, then LANG; empty for none.
const char* locale_setting(const char* category) {
    for (const char* variable : {"LC_ALL", category, "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

// The locale of the environment, as far as the program reads it: the
// character type (the encoding, its lead bytes, the white star, and the
// encoding the system's error texts are written in) and the messages
// (which language those texts are in). Nothing else looks at the locale:
// numbers are written without grouping, times and sizes by the program's
// own rules, and nothing is collated; setting every category opened a
// dozen files on every run. setlocale(LC_ALL, "") sets all or, when one
// fails, none; where every category names the same locale the two stand
// for all (both or neither is set), and a mixed environment still sets
// them all, so that a category whose locale is missing leaves the C
// locale as before. The messages take the name the character type was
// found by: a static C library that reads no data of theirs would keep
// the "" as their name, and with it the texts in English.
void take_locale() {
    const char* character_type = locale_setting("LC_CTYPE");
    bool one_locale = std::strcmp(locale_setting("LC_MESSAGES"), character_type) == 0;
    for (const char* category : unread_categories)
        one_locale = one_locale && std::strcmp(locale_setting(category), character_type) == 0;
    const char* taken = one_locale ? std::setlocale(LC_CTYPE, "") : nullptr;
    char name[256];
    if (!one_locale || (taken != nullptr && std::strlen(taken) >= sizeof name)) {
        std::setlocale(LC_ALL, "");
        return;
    }
    if (taken == nullptr) return;
    std::strcpy(name, taken);
    if (std::setlocale(LC_MESSAGES, name) == nullptr) std::setlocale(LC_CTYPE, "C");
}

}  // namespace

namespace posix {

void load_locale() {
    take_locale();
    // The C locale knows bytes of 0x80 and above as no characters at all,
    // but it is what an empty environment gives (su -, cron, ssh,
    // containers) on systems whose names are UTF-8: there it reads as
    // UTF-8, which has no lead bytes. A single-byte locale set on purpose
    // (ISO-8859-1) keeps its own rule.
    if (is_c_locale()) {
        multibyte = true;
        std::strcpy(white_star, "\xE2\x98\x86");
        return;
    }
    multibyte = MB_CUR_MAX > 1;
    if (!multibyte) return;
    // A lead byte is one that a 0x5C can follow inside one character: the
    // two bytes make one whole character. Only the double-byte encodings
    // (Shift_JIS, GBK, Big5) have such bytes; in UTF-8 and EUC no byte
    // below 0x80 is ever part of a longer character, so none is marked.
    for (int byte = 0; byte < 256; ++byte) {
        std::mbstate_t state{};
        const char pair[2] = {static_cast<char>(byte), '\\'};
        lead_bytes[byte] = std::mbrlen(pair, 2, &state) == 2;
    }
    std::mbstate_t state{};
    std::size_t length = std::wcrtomb(white_star, static_cast<wchar_t>(0x2606), &state);
    white_star[length == static_cast<std::size_t>(-1) ? 0 : length] = '\0';
}

}  // namespace posix

int platform_screen_columns() {
    struct winsize size;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    int value = columns != nullptr ? std::atoi(columns) : 0;
    return value > 0 ? value : 80;
}

int platform_output_is_terminal() { return isatty(STDOUT_FILENO); }

int platform_error_is_terminal() { return isatty(STDERR_FILENO); }

int platform_dbcs_active() { return multibyte; }

int platform_is_lead_byte(unsigned char byte) { return lead_bytes[byte]; }

const char* platform_white_star() { return white_star; }

void platform_drop_typed_ahead() { tcflush(STDIN_FILENO, TCIFLUSH); }

int platform_read_key(bool stop_ends_read) {
    // The signals that would end or stop the program are held back except
    // while the program waits for the byte, so the terminal is always put
    // back before one of them takes effect.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : key_signals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction handler = {}, saved_handlers[std::size(key_signals)];
    handler.sa_handler = note_signal;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(key_signals); ++i)
        sigaction(key_signals[i], &handler, &saved_handlers[i]);
    caught_signal = 0;
    stop_asked = 0;
    continued = 0;

    struct termios saved_mode;
    bool terminal = tcgetattr(STDIN_FILENO, &saved_mode) == 0;
    if (terminal) enter_key_mode(saved_mode);

    sigset_t waiting = previous;
    for (int signal_number : key_signals) sigdelset(&waiting, signal_number);
    int key = -1;
    for (;;) {
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&input, 1, nullptr, &waiting);
        if (caught_signal != 0) break;
        if (stop_asked != 0) {
            stop_asked = 0;
            if (stop_ends_read) {
                key = platform_key_stop;
                break;
            }
            if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
            stop_for_job_control(handler);
            continued = 1;
        }
        if (continued != 0) {
            // A shell that took the terminal back meanwhile has set its own
            // mode: that is the mode to put back, and the one-key mode is
            // set again.
            continued = 0;
            struct termios now;
            if (terminal && tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) != 0)
                enter_key_mode(saved_mode);
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        unsigned char byte;
        ssize_t count = read(STDIN_FILENO, &byte, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count != 1) break;
        key = terminal ? read_rest_of_burst(byte, waiting) : byte;
        break;
    }

    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    for (std::size_t i = 0; i < std::size(key_signals); ++i)
        sigaction(key_signals[i], &saved_handlers[i], nullptr);
    int signal_number = caught_signal;
    if (signal_number == SIGINT)
        key = 3;
    else if (signal_number != 0) {
        // Ends the program the way the signal would have, now that the
        // terminal is as it was.
        std::signal(signal_number, SIG_DFL);
        std::fflush(stdout);
        raise(signal_number);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return key;
}

void platform_sleep(unsigned seconds) { sleep(seconds); }

long long platform_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
