// The order of a run: fix the settings, scan the arguments from the last to
// the first (building tree files on the spot), require a search string and
// a caller, normalise the string, search the chosen drives, and end with the
// listing, the menu and the command file, or a message. Where the calling
// shell function asks (ZERA2_MISS), a miss rebuilds the tree files that
// were read and searches once more, and one that remains names their ages.
// A path typed as a path ("./x", "/usr/share") skips the search: it names
// the one match. For a shell function (ZERA2_SHELL) the run also answers
// the function's own words and builds alone (driver/shell_caller.h).
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "common/report.h"
#include "common/stream.h"
#include "console/listing.h"
#include "console/menu.h"
#include "driver/command_file.h"
#include "driver/miss.h"
#include "driver/shell_caller.h"
#include "driver/typed_path.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "search/drive_search.h"
#include "tree/tree_walk.h"

namespace {

// The progress line's width: the console's columns less 2, so that the line
// never reaches the last column.
int status_line_width() { return platform_screen_columns() - 2; }

void show_banner(const char* command_name) {
    const char* star = dbcs_active != 0 ? platform_white_star() : "";
    std::printf(
        "zera2: Talvane%s's fast directory changer for the command shell\n"
        "Written by Talvane%s; free to use, copy and share.\n"
        "\n"
        "Usage:\t%s  [-s[drive_letters...]]  [drive:]search_string\n"
        "\t%s  -n  [[drive:]search_string]\n",
        star, star, command_name, command_name);
}

// Backslashes become "/" (except a byte that completes a double-byte
// character), then a to z become A to Z.
void normalise(char* text) {
    for (char* at = text; *at != '\0'; ++at) {
        if (platform_is_lead_byte(static_cast<unsigned char>(*at)) && at[1] != '\0') {
            ++at;
            continue;
        }
        if (*at == '\\') *at = '/';
    }
    for (char* at = text; *at != '\0'; ++at) *at = ascii_upper(*at);
}

// One drive's search, remembered in `searched`.
void search_one_drive(char drive, const char* fragment, DriveList& searched) {
    searched.add(drive);
    search_drive(drive, fragment);
}

// The drives of DOZA after the current one: blanks separate, the current
// drive is not searched again, any other character is a drive.
void search_further_drives(const char* fragment, DriveList& searched) {
    const char* further = std::getenv("DOZA");
    if (further == nullptr) return;
    for (; *further != '\0'; ++further) {
        char drive = ascii_upper(*further);
        if (drive == ' ' || drive == current_drive) continue;
        search_one_drive(drive, fragment, searched);
    }
}

// Start-up: the settings every other part reads.
void start_up() {
    platform_start();
    dbcs_active = platform_dbcs_active();
    current_drive = platform_current_drive();
    status_width = status_line_width();
    terminal_output = platform_output_is_terminal();
    terminal_errors = platform_error_is_terminal();
    calling_shell = shell_from_environment();
    nearer_rank = asks_nearer_rank(std::getenv("KIV_RANK")) ? 1 : 0;
    const char* waiting = std::getenv("ZERA2_WAIT");
    no_waiting = waiting != nullptr && std::strcmp(waiting, "no") == 0;
}

// What the command line asks for.
struct Request {
    const char* command_name = "kiv";
    const char* output_name = nullptr;
    char* search = nullptr;
    bool build = false;
    DriveList built;  // the drives that -s built
    MissAnswer miss = MissAnswer::none;
};

void build_drive(char drive, Request& request) {
    build_tree_file(drive);
    request.built.add(drive);
}

// No end yet: the run goes on after the command line.
constexpr int going_on = -1;

// Reads the arguments from the last to the first, so of a setting given
// twice the leftmost stays, and every -s builds before any search. The
// exit status where an argument ends the run (the banner, -w), else
// going_on.
int scan_arguments(int argc, char** argv, Request& request) {
    for (int i = argc - 1; i >= 1; --i) {
        char* argument = argv[i];
        if (argument[0] == '/' && argument[1] == '?') {
            show_banner(request.command_name);
            return 1;
        }
        if (argument[0] != '-') {
            request.search = argument;
            continue;
        }
        switch (ascii_lower(argument[1])) {
            case 'h':
            case '?':
                show_banner(request.command_name);
                return 1;
            case 'n':
                live_scan = 1;
                break;
            case 'o':
                request.output_name = argument + 2;
                break;
            case 'p':
                request.command_name = "kpushd";
                break;
            case 's':
                request.build = true;
                if (argument[2] == '\0') build_drive(current_drive, request);
                for (const char* drive = argument + 2; *drive != '\0'; ++drive)
                    build_drive(ascii_upper(*drive), request);
                break;
            case 't':
                list_mode = 1;
                break;
            case 'w':
                open_desktop_object(argument + 2);
                return 0;
            default:
                request.search = argument;
                break;
        }
    }
    return going_on;
}

// A search string, then a caller to hand the choice to: the exit status
// where either is missing, else going_on.
int check_request(Request& request) {
    static char empty_search[1];
    if (request.search == nullptr) {
        if (request.build) return 1;
        if (live_scan == 0) {
            show_banner(request.command_name);
            return 1;
        }
        request.search = empty_search;
    }
    if (request.output_name == nullptr && list_mode == 0) {
        std::fflush(stdout);
        std::fputs("\"ZERA2.EXE\" must be called from \"KIV.CMD\".\n", stderr);
        return 1;
    }
    return going_on;
}

// The normalised search string: the fragment, and the drives named before
// its colon (null when there is none).
struct Target {
    const char* fragment;
    const char* named_drives;
};

Target split_search(char* search) {
    normalise(search);
    char* colon = std::strchr(search, ':');
    if (colon == nullptr) return {search, nullptr};
    *colon = '\0';
    return {colon + 1, search};
}

// Searches the drives named before a colon, else the current one and
// DOZA's; each drive searched goes to `searched`.
void search_drives(const Target& target, DriveList& searched) {
    if (target.named_drives == nullptr) {
        search_one_drive(current_drive, target.fragment, searched);
        if (live_scan == 0) search_further_drives(target.fragment, searched);
        return;
    }
    for (const char* drive = target.named_drives; *drive != '\0'; ++drive)
        search_one_drive(*drive, target.fragment, searched);
}

// The end of a search that ends with a miss: once, for the first search
// of a run; search_again after the refresh of at least one tree file.
constexpr int search_again = -2;

// How a run may answer a miss: the refresh once, the ages at its end.
struct MissPlan {
    bool refresh;    // ZERA2_MISS=refresh, and the search has not been made anew
    bool name_ages;  // ZERA2_MISS is set and the search read tree files
    const DriveList& searched;
    const DriveList& built;
};

// The ends: the listing, nothing found, one match, or the menu; after a
// miss, search_again where the plan's refresh rebuilt a tree file.
int finish(const char* fragment, const char* output_name, const MissPlan& plan) {
    if (list_mode != 0) {
        std::printf("%i\n", candidate_count);
        list_candidates();
        return 0;
    }
    if (candidate_count == 0) {
        if (plan.refresh && refresh_tree_files(plan.searched, plan.built) != 0) return search_again;
        std::fflush(stdout);
        std::fprintf(stderr, "Can't find \"%s\".\n", fragment);
        if (plan.name_ages) name_tree_file_ages(plan.searched);
        return 1;
    }
    int index = candidate_count == 1 ? 0 : select_candidate(static_cast<int>(std::strlen(fragment)));
    if (index < 0) return 1;
    // The report of a directory that is gone waits for the refresh: it
    // tells the user to rebuild, which the refresh may have done.
    char* path = candidates[index].path;
    int written = write_change_commands(path, output_name, !plan.refresh);
    if (written != change_dir_gone) return written;
    if (plan.refresh) {
        if (refresh_tree_files(plan.searched, plan.built) != 0) return search_again;
        report_gone_directory(path);
    }
    if (plan.name_ages) name_tree_file_ages(plan.searched);
    return 1;
}

// A path typed as a path: the one match, listed or entered. One that
// cannot be entered (a folder the caller may not enter) is reported under
// the name typed, with the system's reason ("./closed: Permission
// denied"), as a typed path that names no directory is: no tree file
// named it, so none is blamed.
int finish_typed_path(const char* typed, const char* output_name) {
    add_named_place();
    DriveList none;
    const char* stated = calling_shell != nullptr ? typed_host_path() : nullptr;
    if (list_mode != 0 && stated != nullptr) {
        std::printf("1\n");
        put_shown(stated, std::strlen(stated));
        std::putchar('\n');
        return 0;
    }
    if (list_mode != 0) return finish(typed, output_name, MissPlan{false, false, none, none});
    int written = write_change_commands(candidates[0].path, output_name, false, stated);
    if (written != change_dir_gone) return written;
    report_file_error(typed);
    return 1;
}

// A calling shell's own words, and a run that only builds: the exit
// status where the run ends with them, else going_on.
int answer_shell(int argc, char** argv) {
    switch (find_shell_word(argc, argv)) {
        case ShellWord::help: {
            // kpushd runs the program with -p.
            const char* command_name = "kiv";
            for (int i = 1; i < argc; ++i)
                if (argv[i][0] == '-' && ascii_lower(argv[i][1]) == 'p') command_name = "kpushd";
            show_banner(command_name);
            std::printf("See 'man zera2' for the options, the drives and the menu keys.\n");
            return 0;
        }
        case ShellWord::version:
            std::printf("zera2 %s\n", ZERA2_VERSION_TEXT);
            return 0;
        case ShellWord::none:
            break;
    }
    return only_builds(argc, argv) ? build_for_shell(argc, argv) : going_on;
}

}  // namespace

int run_program(int argc, char** argv) {
    start_up();
    Request request;
    request.miss = miss_answer_from_environment();
    int status = going_on;
    if (calling_shell != nullptr) {
        status = answer_shell(argc, argv);
        request.miss = shell_miss_answer();
    }
    if (status == going_on) status = scan_arguments(argc, argv, request);
    if (status == going_on) status = check_request(request);
    if (status != going_on) return status;
    char* listed = list_mode != 0 ? listed_search(request.search) : request.search;
    // A path typed as a path names its directory: the one match, at once.
    switch (listed != request.search ? TypedPath::none : take_typed_path(request.search)) {
        case TypedPath::found:
            return finish_typed_path(request.search, request.output_name);
        case TypedPath::failed:
            return 1;
        case TypedPath::none:
            break;
    }
    // A shell function says why a tree file could not be read; a build
    // says it for itself, and a live scan reads none.
    if (calling_shell != nullptr && !request.build && live_scan == 0) explain_tree_failures();
    Target target = split_search(listed);
    // A live scan of the current drive walks below the working directory,
    // which must lie on it.
    if (live_scan != 0 && target.named_drives == nullptr && working_directory_on_no_drive() != 0) return 1;
    // A live scan and the special targets read no tree file to refresh.
    bool reads_trees = live_scan == 0 && is_special_target(target.fragment) == 0;
    for (int pass = 0;; ++pass) {
        DriveList searched;
        search_drives(target, searched);
        MissPlan plan{pass == 0 && reads_trees && request.miss == MissAnswer::refresh,
                      reads_trees && request.miss != MissAnswer::none, searched, request.built};
        status = finish(target.fragment, request.output_name, plan);
        if (status != search_again) return status;
        clear_candidates();
    }
}
