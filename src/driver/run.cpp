// The order of a run: fix the settings, scan the arguments from the last to
// the first (building tree files on the spot), require a search string and
// a caller, normalise the string, search the chosen drives, and end with the
// listing, the menu and the command file, or a message.
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "console/listing.h"
#include "console/menu.h"
#include "driver/command_file.h"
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

// The drives of DOZA after the current one: blanks separate, the current
// drive is not searched again, any other character is a drive.
void search_further_drives(const char* fragment) {
    const char* further = std::getenv("DOZA");
    if (further == nullptr) return;
    for (; *further != '\0'; ++further) {
        char drive = ascii_upper(*further);
        if (drive == ' ' || drive == current_drive) continue;
        search_drive(drive, fragment);
    }
}

// Start-up: the settings every other part reads.
void start_up() {
    platform_start();
    dbcs_active = platform_dbcs_active();
    current_drive = platform_current_drive();
    status_width = status_line_width();
    terminal_output = platform_output_is_terminal();
    const char* waiting = std::getenv("ZERA2_WAIT");
    no_waiting = waiting != nullptr && std::strcmp(waiting, "no") == 0;
}

// What the command line asks for.
struct Request {
    const char* command_name = "kiv";
    const char* output_name = nullptr;
    char* search = nullptr;
    bool build = false;
};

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
                if (argument[2] == '\0') build_tree_file(current_drive);
                for (const char* drive = argument + 2; *drive != '\0'; ++drive)
                    build_tree_file(ascii_upper(*drive));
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

// Searches the drives named before a colon, else the current one and
// DOZA's. The fragment without its drives.
char* search_drives(char* search) {
    normalise(search);
    char* colon = std::strchr(search, ':');
    if (colon == nullptr) {
        search_drive(current_drive, search);
        if (live_scan == 0) search_further_drives(search);
        return search;
    }
    *colon = '\0';
    for (const char* drive = search; *drive != '\0'; ++drive) search_drive(*drive, colon + 1);
    return colon + 1;
}

// The ends: the listing, nothing found, one match, or the menu.
int finish(const char* search, const char* output_name) {
    if (list_mode != 0) {
        std::printf("%i\n", candidate_count);
        list_candidates();
        return 0;
    }
    if (candidate_count == 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Can't find \"%s\".\n", search);
        return 1;
    }
    int index = candidate_count == 1 ? 0 : select_candidate(static_cast<int>(std::strlen(search)));
    if (index < 0) return 1;
    return write_change_commands(candidates[index].path, output_name);
}

}  // namespace

int run_program(int argc, char** argv) {
    start_up();
    Request request;
    int status = scan_arguments(argc, argv, request);
    if (status == going_on) status = check_request(request);
    if (status != going_on) return status;
    const char* search = search_drives(request.search);
    return finish(search, request.output_name);
}
