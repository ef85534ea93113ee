// Paths typed as paths, and the working directory seen from the drive
// table: a directory that no drive's root holds cannot be entered through
// the command file, which names a drive, nor walked by a live scan.
#include "driver/typed_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/report.h"
#include "platform/platform.h"

namespace {

// Room for a host path, which may be longer than any drive path.
constexpr std::size_t host_path_size = 4096;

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

}  // namespace

TypedPath take_typed_path(const char* search) {
    bool relative = std::strncmp(search, "./", 2) == 0 || std::strncmp(search, "../", 3) == 0;
    // "/src" is a fragment; only a longer absolute path may be a place,
    // and only when it is one: "/src/main" stays a fragment otherwise.
    if (!relative && (search[0] != '/' || count_names(search) < 2)) return TypedPath::none;
    char place[host_path_size];
    int found = platform_drive_path_of(search, place, sizeof place);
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

int working_directory_on_no_drive() {
    char host[host_path_size];
    if (platform_drive_path_of(".", host, sizeof host) != platform_on_no_drive) return 0;
    report_on_no_drive("the working directory ", host);
    return 1;
}
