// The contract with the calling script: exit status 0 after a choice means
// the -o file holds exactly two commands, change of drive and change of
// directory, that move the script's shell to the chosen directory; or, for
// a calling shell function (ZERA2_SHELL), the chosen directory's host path
// alone, on one line, for the function to change to as it stands.
#include "driver/command_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/report.h"
#include "common/stream.h"
#include "platform/platform.h"

namespace {

void to_backslashes(char* text) {
    for (; *text != '\0'; ++text)
        if (*text == '/') *text = '\\';
}

// The host path a calling shell changes to for the drive path `path`:
// `stated` where the caller knows it (a typed path), else the resolved
// place below the drive's root as the table states it. 0, or 1 when the
// directory cannot be resolved (it is gone), errno set.
int name_for_shell(const char* path, const char* stated, char* host, std::size_t size) {
    if (stated != nullptr) return std::snprintf(host, size, "%s", stated) < static_cast<int>(size) ? 0 : 1;
    char full[path_size];
    platform_full_path(full, path, sizeof full);
    if (full[0] == '\0') return 1;
    return platform_host_path(full, host, size);
}

// The command file of a calling shell: the host path on one line, as it
// stands; a path that one line cannot carry is refused.
int write_host_path(const char* host) {
    if (std::strchr(host, '\n') != nullptr) {
        std::fflush(stdout);
        std::fputs(
            "zera2: the chosen directory's path holds a line feed, which no shell can be handed; "
            "the directory is unchanged\n",
            stderr);
        return 1;
    }
    std::fputs(host, open_stream);
    std::fputc('\n', open_stream);
    return 0;
}

}  // namespace

void report_gone_directory(const char* path) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Can't change current directory to \"%s\"\n\"%c:/DirTree.kiv\" may be old.  "
                 "Try kiv with \"-s%c\" parameter\n",
                 path, path[0], path[0] + 32);
}

int write_change_commands(char* path, const char* output_name, bool report_gone, const char* stated) {
    // Opening empties the file at once, so a failed check leaves it empty.
    open_stream = platform_open_shared(output_name, "wt", platform_deny_read_write);
    if (open_stream == nullptr) {
        report_file_error(output_name);
        return 1;
    }
    // Resolved before the change, which moves the drive's current directory.
    static char host[host_path_size];
    bool resolved = calling_shell == nullptr || name_for_shell(path, stated, host, sizeof host) == 0;
    if (!resolved || platform_change_dir(calling_shell != nullptr ? host : path) != 0) {
        int error = errno;
        if (report_gone) report_gone_directory(path);
        // Closed at once: a second call of the run opens it again, and a
        // build may take the one open stream.
        std::fclose(open_stream);
        open_stream = nullptr;
        errno = error;
        return change_dir_gone;
    }
    if (calling_shell != nullptr && write_host_path(host) != 0) {
        std::fclose(open_stream);
        open_stream = nullptr;
        return 1;
    }
    if (calling_shell == nullptr) {
        to_backslashes(path);
        // The command processor reads CR LF line ends; the second line has none.
        std::fprintf(open_stream, "@%.2s\r\n@cd \"%s\"", path, path + 2);
    }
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
