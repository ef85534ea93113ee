// The run as a shell function sees it: the words, builds and hints that a
// function would otherwise have to work out from a copy of the drive table.
#include "driver/shell_caller.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "common/report.h"
#include "platform/platform.h"
#include "tree/tree_file.h"
#include "tree/tree_walk.h"

namespace {

// The line after which a drive not in the drive table is added.
void explain_missing_drive(char drive) {
    std::fprintf(stderr, "zera2: drive %c is not in the drive table: ", drive);
    // Without a home for it there is no settings file to name.
    if (platform_drive_table_source() != platform_table_environment &&
        platform_settings_file_name()[0] != '\0')
        std::fprintf(stderr, "the line KIV_DRIVE_%c=/path in %s adds it\n", drive,
                     platform_settings_file_name());
    else if (std::strcmp(calling_shell, "fish") == 0)
        std::fprintf(stderr, "set -gx KIV_DRIVE_%c /path adds it\n", drive);
    else
        std::fprintf(stderr, "export KIV_DRIVE_%c=/path adds it\n", drive);
}

// The hint for a drive that is not ready: 1 when one was given.
int explain_table(char drive) {
    switch (platform_drive_state(drive)) {
        case platform_drive_missing:
            if (!ascii_is_letter(drive)) return 0;
            explain_missing_drive(drive);
            return 1;
        case platform_drive_without_root:
            std::fprintf(stderr, "zera2: drive %c is %s, which is not a directory (KIV_DRIVE_%c sets it)\n",
                         drive, platform_stated_root(drive), drive);
            return 1;
        case platform_drive_ready:
            break;
    }
    return 0;
}

void explain_search_failure(int error) {
    char drive = tree_path[0];
    // No build makes a tree file for "1:" or for a "," in DOZA.
    if (!ascii_is_letter(drive) || explain_table(drive) != 0 || error != ENOENT) return;
    std::fprintf(stderr, "zera2: %c:/DirTree.kiv is not built yet: \"kiv -s%c\" builds it (drive %c is %s)\n",
                 drive, ascii_lower(drive), drive, platform_stated_root(drive));
}

void explain_build_failure(int) { explain_table(tree_path[0]); }

// Builds `drive` unless `done` holds it, and says what it holds; 1 for a
// drive that cannot be built, with the hint that says why where `hints`.
int build_one(char drive, char* done, bool hints) {
    if (std::strchr(done, drive) != nullptr) return 0;
    std::size_t count = std::strlen(done);
    done[count] = drive;
    done[count + 1] = '\0';
    if (platform_drive_state(drive) != platform_drive_ready) {
        tree_path[0] = drive;
        errno = ENOENT;
        report_file_error(tree_path);
        if (hints) explain_table(drive);
        return 1;
    }
    std::printf("%c: %lld directories\n", drive, build_tree_file(drive));
    std::fflush(stdout);
    return 0;
}

bool is_build_option(const char* argument) {
    if (argument[0] != '-' || ascii_lower(argument[1]) != 's') return false;
    for (const char* letter = argument + 2; *letter != '\0'; ++letter)
        if (!ascii_is_letter(*letter)) return false;
    return true;
}

}  // namespace

const char* shell_from_environment() {
    const char* shell = std::getenv("ZERA2_SHELL");
    return shell != nullptr && shell[0] != '\0' ? shell : nullptr;
}

ShellWord find_shell_word(int argc, char** argv) {
    ShellWord found = ShellWord::none;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) return ShellWord::help;
        if (std::strcmp(argv[i], "--version") == 0) found = ShellWord::version;
    }
    return found;
}

bool only_builds(int argc, char** argv) {
    bool builds = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        bool own = argument[0] == '-' && (ascii_lower(argument[1]) == 'o' ||
                                          (ascii_lower(argument[1]) == 'p' && argument[2] == '\0'));
        if (own) continue;
        if (!is_build_option(argument)) return false;
        builds = true;
    }
    return builds;
}

// The timer's run: every drive that the drive table names, in the order
// of their letters, and no hint in its log.
int build_whole_table() {
    if (platform_drive_table_source() == platform_table_default) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') home = "/home/you";
        const char* file = platform_settings_file_name();
        if (file[0] == '\0')
            std::fprintf(stderr, "zera2-rebuild: no drive is set up; export KIV_DRIVE_H=%s adds one\n", home);
        else
            std::fprintf(stderr,
                         "zera2-rebuild: no drive is set up; put lines such as KIV_DRIVE_H=%s into %s\n",
                         home, file);
        return 1;
    }
    char done[27] = "";
    int status = 0;
    for (char drive = 'A'; drive <= 'Z'; ++drive)
        if (platform_drive_state(drive) != platform_drive_missing) status |= build_one(drive, done, false);
    return status;
}

int build_for_shell(int argc, char** argv) {
    note_tree_failures(explain_build_failure);
    char done[27] = "";
    int status = 0;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        if (!is_build_option(argv[i])) continue;
        for (const char* letter = argv[i] + 2; *letter != '\0'; ++letter) {
            named = true;
            status |= build_one(ascii_upper(*letter), done, true);
        }
    }
    if (named) return status;
    const char* whole = std::getenv("ZERA2_BUILD");
    if (whole != nullptr && std::strcmp(whole, "table") == 0) {
        note_tree_failures(nullptr);
        return build_whole_table();
    }
    return build_one(current_drive, done, true);
}

MissAnswer shell_miss_answer() {
    if (std::getenv("ZERA2_MISS") != nullptr) return miss_answer_from_environment();
    const char* refresh = std::getenv("KIV_REFRESH");
    return refresh != nullptr && std::strcmp(refresh, "no") == 0 ? MissAnswer::age : MissAnswer::refresh;
}

void explain_tree_failures() { note_tree_failures(explain_search_failure); }
