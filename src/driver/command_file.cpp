// The contract with the calling script: exit status 0 after a choice means
// the -o file holds exactly two commands, change of drive and change of
// directory, that move the script's shell to the chosen directory.
#include "driver/command_file.h"

#include <cerrno>
#include <cstdio>

#include "common/globals.h"
#include "common/report.h"
#include "common/stream.h"
#include "platform/platform.h"

namespace {

void to_backslashes(char* text) {
    for (; *text != '\0'; ++text)
        if (*text == '/') *text = '\\';
}

}  // namespace

void report_gone_directory(const char* path) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Can't change current directory to \"%s\"\n\"%c:/DirTree.kiv\" may be old.  "
                 "Try kiv with \"-s%c\" parameter\n",
                 path, path[0], path[0] + 32);
}

int write_change_commands(char* path, const char* output_name, bool report_gone) {
    // Opening empties the file at once, so a failed check leaves it empty.
    open_stream = platform_open_shared(output_name, "wt", platform_deny_read_write);
    if (open_stream == nullptr) {
        report_file_error(output_name);
        return 1;
    }
    if (platform_change_dir(path) != 0) {
        int error = errno;
        if (report_gone) report_gone_directory(path);
        // Closed at once: a second call of the run opens it again, and a
        // build may take the one open stream.
        std::fclose(open_stream);
        open_stream = nullptr;
        errno = error;
        return change_dir_gone;
    }
    to_backslashes(path);
    // The command processor reads CR LF line ends; the second line has none.
    std::fprintf(open_stream, "@%.2s\r\n@cd \"%s\"", path, path + 2);
    // Buffered bytes reach the file only as it closes: a failure there (a
    // full disk) is a failed write too, never a success over an empty file.
    int failed = close_written(open_stream);
    open_stream = nullptr;
    if (failed != 0) {
        report_file_error(output_name);
        return 1;
    }
    return 0;
}

void open_desktop_object(char* name) {
    to_backslashes(name);
    platform_open_object(name);
}
