// The search of one drive: the special targets "/", "." and "..", the live
// walk of -n, or one sequential read of the drive's tree file in which every
// record's full path is rebuilt in work_path and matched through an
// upper-case mirror of it. Leaves in work_path the last path it built.
#include "search/drive_search.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "platform/platform.h"
#include "search/candidates.h"
#include "tree/tree_file.h"
#include "tree/tree_walk.h"

namespace {

// The current directory of the current drive, upper case; "/" when it
// cannot be had.
char reference[path_size];

// work_path from its third character on, upper case, with the first
// character of every hit found so far replaced by "*": a directory below a
// hit matches only where the fragment occurs once more beyond the mark.
// Mirror offset h is work_path offset h + 2.
char mirror[path_size];

// --- Reading the tree file line by line ------------------------------------

char read_buffer[1 << 17];
std::size_t read_start;
std::size_t read_end;
bool read_at_end;
bool read_failed;

// One line of the file. `complete` is false for a last line without its
// line feed; `length` counts the line feed. A line longer than the buffer is
// given with only its first two bytes and `overlong` set.
struct Line {
    const char* text;
    std::size_t length;
    bool complete;
    bool overlong;
};

void start_reading() {
    read_start = 0;
    read_end = 0;
    read_at_end = false;
    read_failed = false;
}

void fill_buffer() {
    if (read_start > 0) {
        std::memmove(read_buffer, read_buffer + read_start, read_end - read_start);
        read_end -= read_start;
        read_start = 0;
    }
    std::size_t count = std::fread(read_buffer + read_end, 1, sizeof read_buffer - read_end, open_file);
    read_end += count;
    if (count == 0) {
        read_at_end = true;
        read_failed = std::ferror(open_file) != 0;
    }
}

// Skips the rest of a line that did not fit the buffer, its line feed too.
void skip_rest_of_line() {
    for (;;) {
        const void* feed = std::memchr(read_buffer + read_start, '\n', read_end - read_start);
        if (feed != nullptr) {
            read_start = static_cast<std::size_t>(static_cast<const char*>(feed) - read_buffer) + 1;
            return;
        }
        read_start = read_end;
        if (read_at_end) return;
        fill_buffer();
    }
}

bool next_line(Line& line) {
    for (;;) {
        const char* start = read_buffer + read_start;
        std::size_t available = read_end - read_start;
        const void* feed = std::memchr(start, '\n', available);
        if (feed != nullptr) {
            line.text = start;
            line.length = static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1;
            line.complete = true;
            line.overlong = false;
            read_start += line.length;
            return true;
        }
        if (read_at_end) {
            if (available == 0) return false;
            line.text = start;
            line.length = available;
            line.complete = false;
            line.overlong = false;
            read_start = read_end;
            return true;
        }
        if (read_start == 0 && read_end == sizeof read_buffer) {
            // Keep the depth byte of the line, then drop what is left of it.
            static char head[2];
            head[0] = read_buffer[0];
            head[1] = read_buffer[1];
            read_start = read_end;
            skip_rest_of_line();
            line.text = head;
            line.length = sizeof head;
            line.complete = true;
            line.overlong = true;
            return true;
        }
        fill_buffer();
    }
}

// --- The tree-file search ----------------------------------------------------

void open_tree_file() {
    for (int attempt = 0;; ++attempt) {
        open_file = platform_open_shared(tree_path, "rb", platform_deny_write);
        if (open_file != nullptr) return;
        if (!platform_open_was_refused()) fail_tree_file();
        std::printf("\"%s\" is now creating by another process.  %i\r", tree_path, attempt);
        std::fflush(stdout);
        platform_sleep(1);
    }
}

void take_reference() {
    if (platform_current_dir(reference, sizeof reference) != 0) std::strcpy(reference, "/");
    for (char* at = reference; *at != '\0'; ++at)
        if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 32);
}

// Upper-case image of every byte: a to z folded, everything else as it is.
struct UpperTable {
    unsigned char byte[256];
    constexpr UpperTable() : byte() {
        for (int i = 0; i < 256; ++i) byte[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
};
constexpr UpperTable upper;

// The first occurrence of `fragment` (length `length`, at least 1) in
// mirror[from .. end), or -1.
int find_in_mirror(std::size_t from, std::size_t end, const char* fragment, std::size_t length) {
    if (end < length) return -1;
    std::size_t last = end - length;
    const char first = fragment[0];
    while (from <= last) {
        const void* at = std::memchr(mirror + from, first, last - from + 1);
        if (at == nullptr) return -1;
        std::size_t position = static_cast<std::size_t>(static_cast<const char*>(at) - mirror);
        if (std::memcmp(mirror + position + 1, fragment + 1, length - 1) == 0) return static_cast<int>(position);
        from = position + 1;
    }
    return -1;
}

void search_records(const char* fragment) {
    const std::size_t fragment_length = std::strlen(fragment);
    // A mark is a "*" over a hit's first character; only a fragment that
    // holds a "*" can meet one again.
    const bool fragment_has_mark = std::strchr(fragment, '*') != nullptr;

    // end_of[k]: where the path of the current record's level-k ancestor
    // ends in work_path; a record at level k writes "/name" at end_of[k-1].
    // The search starts as if after a record of depth 11 with an empty
    // name, so a first record that claims to be deeper is a level down.
    std::size_t end_of[path_size];
    end_of[0] = 2;
    end_of[1] = 2;
    int depth = tree_root_depth;
    work_path[2] = '\0';
    mirror[0] = '\0';
    // Every mirror position before this one is known to start no
    // occurrence: earlier records searched it, and only what a record
    // rewrites, from its cut on, must be searched again.
    std::size_t known_free = 0;

    // A damaged record is skipped together with every following record
    // deeper than it, so nothing is attached to the wrong parent.
    int skip_below = -1;
    Line line;
    while (next_line(line)) {
        if (line.length < 2) continue;  // a lone line feed holds no record at all
        int depth_byte = static_cast<unsigned char>(line.text[1]);
        if (skip_below >= 0) {
            if (depth_byte > skip_below) continue;
            skip_below = -1;
        }
        const char* name = line.text + tree_name_offset;
        std::size_t name_length = line.length > 3 ? line.length - 3 : 0;
        if (!line.complete || line.overlong || line.length > static_cast<std::size_t>(tree_max_line) ||
            name_length == 0 || depth_byte < tree_root_depth) {
            skip_below = depth_byte > depth ? depth + 1 : depth_byte;
            continue;
        }

        // A record deeper than the last one is its child, however much
        // deeper the byte says.
        int level_depth = depth_byte > depth ? depth + 1 : depth_byte;
        std::size_t level = static_cast<std::size_t>(level_depth - (tree_root_depth - 1));
        std::size_t cut = end_of[level - 1];
        std::size_t end = cut + 1 + name_length;
        bool bad_name = end > path_max_length;
        if (!bad_name) {
            // Copy the name into the path and its upper-case image into the
            // mirror; a NUL or a "/" cannot stand in a real name.
            char* path_name = work_path + cut;
            char* mirror_name = mirror + (cut - 2);
            path_name[0] = '/';
            mirror_name[0] = '/';
            for (std::size_t i = 0; i < name_length; ++i) {
                unsigned char c = static_cast<unsigned char>(name[i]);
                bad_name |= c == '\0' || c == '/';
                path_name[i + 1] = static_cast<char>(c);
                mirror_name[i + 1] = static_cast<char>(upper.byte[c]);
            }
            path_name[name_length + 1] = '\0';
            mirror_name[name_length + 1] = '\0';
        }
        depth = level_depth;
        if (bad_name) {
            end_of[level] = cut;
            work_path[cut] = '\0';
            mirror[cut - 2] = '\0';
            if (known_free > cut - 2) known_free = cut - 2;
            skip_below = depth;
            continue;
        }
        end_of[level] = end;

        std::size_t mirror_cut = cut - 2;
        std::size_t mirror_end = end - 2;
        int hit = 0;
        if (fragment_length > 0) {
            std::size_t rewritten = mirror_cut + 1 > fragment_length ? mirror_cut + 1 - fragment_length : 0;
            std::size_t from = known_free < rewritten ? known_free : rewritten;
            hit = find_in_mirror(from, mirror_end, fragment, fragment_length);
        }
        if (hit < 0) {
            known_free = mirror_end + 1 > fragment_length ? mirror_end + 1 - fragment_length : 0;
            continue;
        }
        std::size_t at = static_cast<std::size_t>(hit);
        int base = depth - (at > 0 && mirror[at - 1] == '/' ? 1 : 0);
        add_candidate(score_path(reference, base), hit + 2, 0);
        mirror[at] = '*';
        if (fragment_length == 0)
            known_free = 0;
        else if (fragment_has_mark)
            known_free = at + 1 > fragment_length ? at + 1 - fragment_length : 0;
        else
            known_free = at + 1;
    }
}

}  // namespace

int special_target(const char* fragment) {
    if (std::strcmp(fragment, "/") == 0) {
        add_candidate(0, 2, 0);
        return 1;
    }
    if (std::strcmp(fragment, ".") == 0) {
        add_candidate(0, 2, 1);
        return 0;
    }
    if (std::strcmp(fragment, "..") == 0) {
        char directory[path_size];
        if (platform_drive_cwd(work_path[0], directory, sizeof directory) != 0) return 1;
        if (std::strcmp(directory, "/") != 0) add_candidate(0, 2, 1);
        return 0;
    }
    return 0;
}

void search_drive(char drive, const char* fragment) {
    tree_path[0] = drive;
    std::snprintf(work_path, path_size, "%c:%s", drive, fragment);
    if (special_target(fragment) != 0) return;

    if (live_scan != 0) {
        if (platform_drive_cwd(drive, work_path + 2, path_size - 2) != 0) return;
        walk_tree(work_path[3] != '\0' ? tree_root_depth + 1 : tree_root_depth, 0, fragment);
        if (list_mode == 0) std::fputs("\033[K", stdout);
        return;
    }

    open_tree_file();
    if (list_mode == 0) std::fputs("\033[K", stdout);

    // The file goes straight into the line buffer, a large block at a time.
    std::setvbuf(open_file, nullptr, _IONBF, 0);
    start_reading();
    Line header;
    if (!next_line(header)) {
        // An empty file has no header; a file that cannot be read at all
        // keeps the error of the read.
        if (!read_failed) errno = ENODATA;
        fail_tree_file();
    }
    take_reference();
    search_records(fragment);
    std::fclose(open_file);
    open_file = nullptr;
}
