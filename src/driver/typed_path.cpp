// Paths typed as paths, and the working directory seen from the drive
// table: a directory that no drive's root holds cannot be entered through
// the command file, which names a drive, nor walked by a live scan.
#include "driver/typed_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "common/report.h"
#include "platform/platform.h"

namespace {

// The last typed path, as the shell's cd would name it.
char typed_host[host_path_size];

// The names of an absolute path: its pieces between the "/"s, empty ones
// not counted.
int count_names(const char* path) {
    int names = 0;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at != '/' && (at == path || at[-1] == '/')) ++names;
    return names;
}

void report_on_no_drive(const char* what, const char* host) {
    std::fflush(stdout);
    std::fprintf(stderr, "zera2: %s%s lies on no drive of KIV_DRIVE_A .. KIV_DRIVE_Z\n", what, host);
}

// Whether `search` is written as a host path: from "." or "..", or
// absolute with at least two names ("/usr/share"), or, for a shell's
// completion, which writes a path of one name with its last "/", absolute
// with a final "/" ("/srv/").
bool written_as_path(const char* search) {
    if (std::strncmp(search, "./", 2) == 0 || std::strncmp(search, "../", 3) == 0) return true;
    if (search[0] != '/') return false;
    std::size_t length = std::strlen(search);
    return count_names(search) >= 2 || (calling_shell != nullptr && length > 1 && search[length - 1] == '/');
}

}  // namespace

char* listed_search(char* search) {
    static char drive_path[host_path_size];
    char host[host_path_size];
    if (calling_shell == nullptr || !written_as_path(search)) return search;
    if (platform_logical_path(search, host, sizeof host) != 0 ||
        platform_drive_path_named(host, drive_path, sizeof drive_path) != 0)
        return search;
    // A final "/" stays: the matches are then the folders below; below a
    // drive's root, which "/" alone would name, every folder is one.
    std::size_t length = std::strlen(drive_path);
    if (length == 3 && drive_path[2] == '/') {
        drive_path[2] = '\0';
        return drive_path;
    }
    if (search[std::strlen(search) - 1] == '/' && drive_path[length - 1] != '/' &&
        length + 1 < sizeof drive_path)
        std::memcpy(drive_path + length, "/", 2);
    return drive_path;
}

TypedPath take_typed_path(const char* search) {
    // "/src" is a fragment; only a longer absolute path may be a place,
    // and only when it is one: "/src/main" stays a fragment otherwise. An
    // older completion wrote drive paths ("C:/Projects"): for a shell,
    // those are places too, where they name one.
    bool relative = std::strncmp(search, "./", 2) == 0 || std::strncmp(search, "../", 3) == 0;
    bool drive_form =
        calling_shell != nullptr && ascii_is_letter(search[0]) && search[1] == ':' && search[2] == '/';
    if (!drive_form && !written_as_path(search)) return TypedPath::none;
    char drive_path[host_path_size], stated[host_path_size];
    const char* typed = search;
    if (drive_form) {
        std::snprintf(drive_path, sizeof drive_path, "%c%s", ascii_upper(search[0]), search + 1);
        if (platform_host_path(drive_path, stated, sizeof stated) != 0) return TypedPath::none;
        typed = stated;
    }
    char place[host_path_size];
    int found = platform_logical_path(typed, typed_host, sizeof typed_host);
    if (found == 0) found = platform_drive_path_of(typed_host, place, sizeof place);
    if (found == platform_on_no_drive) {
        report_on_no_drive("", place);
        return TypedPath::failed;
    }
    if (found != 0 && !relative) return TypedPath::none;
    if (found == 0 && std::strlen(place) < path_size) {
        std::memcpy(work_path, place, std::strlen(place) + 1);
        return TypedPath::found;
    }
    if (found == 0) errno = ENAMETOOLONG;
    report_file_error(search);
    return TypedPath::failed;
}

const char* typed_host_path() { return typed_host; }

int working_directory_on_no_drive() {
    char host[host_path_size];
    if (platform_drive_path_of(".", host, sizeof host) != platform_on_no_drive) return 0;
    report_on_no_drive("the working directory ", host);
    return 1;
}
