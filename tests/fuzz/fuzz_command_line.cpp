// Fuzzes the command line: arbitrary argument vectors and DOZA through the
// real argument scan, normalisation and choice of drives. Builds, searches,
// the menu, the listing, the command file and desktop objects are stand-ins
// that touch no disk; the searches add a candidate per drive so that the
// endings run too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "console/listing.h"
#include "console/menu.h"
#include "driver/command_file.h"
#include "driver/run.h"
#include "rank/candidates.h"
#include "search/drive_search.h"
#include "tree/tree_walk.h"

long long build_tree_file(char, bool) { return 0; }

void note_tree_failures(void (*)(int)) {}

void search_drive(char drive, const char* fragment) {
    std::snprintf(work_path, path_size, "%c:/%s", drive, fragment);
    add_candidate(static_cast<unsigned char>(drive) % 7, 2, 0);
}

int select_candidate(int length) {
    if (length < 0) std::abort();
    return candidate_count > 2 ? 1 : -1;
}

void list_candidates() {}

int write_change_commands(char* path, const char*, bool, const char*) {
    if (std::memchr(path, '\0', path_size) == nullptr) std::abort();
    return 0;
}

void report_gone_directory(const char*) {}

int is_special_target(const char* fragment) {
    return std::strcmp(fragment, "/") == 0 || std::strcmp(fragment, ".") == 0 ||
           std::strcmp(fragment, "..") == 0;
}

void open_desktop_object(char* name) {
    for (; *name != '\0'; ++name)
        if (*name == '/') *name = '\\';
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The banner is of no interest here; run with -close_fd_mask=2 to
    // silence the messages on standard error as well.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NUL-separated strings: DOZA (a first byte 0x01 leaves it unset), then
    // the arguments.
    static char text[4096];
    if (size >= sizeof text) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    char* argv[65];
    int argc = 0;
    argv[argc++] = const_cast<char*>("zera2");
    char* doza = text;
    char* at = text + std::strlen(text) + 1;
    while (at <= text + size && argc < 64) {
        argv[argc++] = at;
        at += std::strlen(at) + 1;
    }
    argv[argc] = nullptr;
    // putenv with one buffer: setenv would keep every old value.
    static char doza_variable[sizeof text + 8] = "DOZA=";
    if (doza[0] == '\x01') {
        unsetenv("DOZA");
    } else {
        std::strcpy(doza_variable + 5, doza);
        putenv(doza_variable);
    }

    list_mode = 0;
    live_scan = 0;
    std::memset(candidates, 0, sizeof candidates);
    candidate_count = 0;
    int status = run_program(argc, argv);
    if (status != 0 && status != 1) std::abort();
    return 0;
}
