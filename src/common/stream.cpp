// Streams written to the end, and what is shown on a terminal.
#include "common/stream.h"

#include <cerrno>

#include "common/globals.h"

int close_written(std::FILE* stream) {
    bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
    // Kept before fclose, which closes the stream even after a failed flush and may overwrite
    // errno.
    int saved = errno;
    if (std::fclose(stream) != 0 && !failed) {
        failed = true;
        saved = errno;
    }
    errno = saved;
    return failed ? 1 : 0;
}

namespace {

bool is_control(char byte) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass as below 0x20, turning
    // UTF-8 names into "?".
    auto value = static_cast<unsigned char>(byte);
    return value < 0x20 || value == 0x7F;
}

}  // namespace

void put_shown(const char* text, std::size_t length) {
    if (terminal_output == 0) {
        std::fwrite(text, 1, length, stdout);
        return;
    }
    std::size_t start = 0;
    // Clean runs go out whole between control bytes: "a\tb" gives "a", "?", and "b" after the
    // loop.
    for (std::size_t at = 0; at < length; ++at) {
        if (!is_control(text[at])) continue;
        std::fwrite(text + start, 1, at - start, stdout);
        std::putchar('?');
        start = at + 1;
    }
    std::fwrite(text + start, 1, length - start, stdout);
}

bool passing_lines_shown() { return terminal_output != 0; }

void erase_passing_line() {
    if (passing_lines_shown()) std::fputs("\033[K", stdout);
}

void erase_before_error() {
    if (terminal_errors != 0) std::fputs("\033[K", stderr);
}
