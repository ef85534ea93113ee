// The walk shared by the tree-file builder and the live scan.
//
// For a drive whose root holds "os2" (with "dll" inside) and "tmp", a build
// runs walk_tree(11) with work_path "C:/"; it writes the record 00 0B "os2",
// sets work_path to "C:/os2" and calls walk_tree(12), which appends "/" and
// lists: the record 00 0C "dll" with work_path "C:/os2/dll", whose walk
// finds nothing. Back at the root, "tmp" is copied over "os2" at the same
// place ("C:/tmp") and gets the record 00 0B "tmp". Every name of one
// directory goes to the same place, so the walked directory's own path stays
// intact at the front of work_path.
//
// Symbolic links are never directories and listings stop at mount points
// (platform layer), so no walk loops or leaves its drive.
#include "tree/tree_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "common/report.h"
#include "common/stream.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "tree/prune.h"
#include "tree/rebuild.h"
#include "tree/tree_file.h"
#include "tree/walk_steps.h"

namespace {

constexpr char stop_characters[] = ".,+=[];";

bool is_stop(char c) { return c != '\0' && std::strchr(stop_characters, c) != nullptr; }

// Where a scan of at most `limit` characters ends: at a stop character, at
// the end of the name, or on the character just beyond the limit.
const char* scan_name_part(const char* at, int limit) {
    for (int i = 0; i < limit; ++i)
        if (at[i] == '\0' || is_stop(at[i])) return at + i;
    return at + limit;
}

// The progress line is written out to the console only every few
// hundredths of a second (show_progress).
long long last_flush;
unsigned progress_count;

// Whether the command file can carry `name`: it cannot hold a line feed,
// which ends a record, nor a backslash (one that is not the second byte of
// a double-byte character), which the calling shell reads as "/". Names on
// Windows never hold one.
bool is_carried(const char* name, std::size_t length) {
    if (std::memchr(name, '\n', length) != nullptr) return false;
    const char* backslash = static_cast<const char*>(std::memchr(name, '\\', length));
    if (backslash == nullptr) return true;
    for (std::size_t at = 0; at < length; ++at) {
        if (name[at] == '\\') return false;
        if (platform_is_lead_byte(static_cast<unsigned char>(name[at])) && at + 1 < length) ++at;
    }
    return true;
}

// KIV_PRUNE, read at the first walk of a run; a malformed entry is
// reported then, once.
PruneList prune_list;
bool prune_loaded;
bool names_ignore_case;

void reject_prune_entry(const char* entry, std::size_t length) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "zera2: KIV_PRUNE: \"%.*s\" is neither a folder name nor a drive path such as C:/proc; "
                 "left out\n",
                 static_cast<int>(length), entry);
}

void load_prune_list() {
    prune_loaded = true;
    names_ignore_case = platform_names_ignore_case() != 0;
    parse_prune_list(std::getenv("KIV_PRUNE"), prune_list, reject_prune_entry);
}

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

namespace walk_steps {

Build build;

void put_tree_bytes(const char* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, open_stream) != size) fail_tree_file();
    build.tree_sum.add(bytes, size);
    build.tree_size += size;
}

void put_record(int mark, int depth, const char* name, std::size_t length) {
    char record[path_size + 2];
    record[0] = static_cast<char>(mark);
    record[1] = static_cast<char>(depth);
    std::memcpy(record + tree_name_offset, name, length);
    record[tree_name_offset + length] = '\n';
    put_tree_bytes(record, tree_name_offset + length + 1);
    ++build.records;
}

void note_listing(int listing, bool whole) {
    if (!build.knowing) return;
    KnownDir dir;
    PlatformIdentity identity;
    if (listing >= 0 && platform_list_identity(listing, &identity) == 0 &&
        identity.inode < known_inode_limit) {
        dir.inode = identity.inode;
        dir.change_time = identity.change_time;
        bool settled =
            whole && identity.device == build.root_device && is_settled(identity.change_time, build.start);
        dir.state = settled ? KnownDir::trusted : KnownDir::listed;
    }
    build.known.add(dir);
}

bool place_entry(const char* name, unsigned char attributes, std::size_t name_position) {
    if (is_dot_entry(name) || (attributes & platform_directory_bit) == 0) return false;
    std::size_t length = std::strlen(name);
    // A name the command file cannot carry, or a path beyond the buffer:
    // the directory and its subtree are left out, so no record below it
    // names the wrong parent.
    if (name_position + length > path_max_length || !is_carried(name, length)) return false;
    std::memcpy(work_path + name_position, name, length + 1);
    // A pruned folder is neither recorded nor matched nor walked.
    return prune_list.count == 0 || !is_pruned(prune_list, name, length, work_path, names_ignore_case);
}

// The progress line is for a person to read: it goes to a terminal alone,
// never into a pipe or a file. It is rebuilt for every directory, but
// written out only every few hundredths of a second: every byte of it
// reaches the terminal in order, without a system call per directory.
void show_progress() {
    if (terminal_output == 0) return;
    std::size_t length = std::strlen(work_path);
    if (status_width >= 0 && length > static_cast<std::size_t>(status_width))
        length = static_cast<std::size_t>(status_width);
    put_shown(work_path, length);
    std::fputs(" \033[K\r", stdout);
    // The clock is read every 64 directories: some microseconds apart.
    if ((++progress_count & 63) != 0) return;
    long long now = platform_milliseconds();
    if (now - last_flush > 40) {
        std::fflush(stdout);
        last_flush = now;
    }
}

// A listing that failed for another reason than the user's rights or a
// directory gone (out of descriptors or memory, an input/output error):
// a build fails with its tree file untouched, a live scan with a message
// naming the directory, rather than give a short answer as if complete.
void fail_walk(bool building, std::size_t length) {
    if (building) fail_tree_file();
    int error = errno;
    work_path[length] = '\0';
    errno = error;
    fail_tree_file(work_path);
}

}  // namespace walk_steps

using namespace walk_steps;

unsigned char long_name_mark(const char* name) {
    if (name[0] == '.') return '.';
    const char* end = scan_name_part(name, 8);
    if (*end == '.') end = scan_name_part(end + 1, 3);
    return static_cast<unsigned char>(*end);
}

const char* find_ignore_case(const char* text, const char* pattern) {
    std::size_t pattern_length = std::strlen(pattern);
    if (pattern_length == 0) return text;
    std::size_t text_length = std::strlen(text);
    if (text_length < pattern_length) return nullptr;
    char first = ascii_upper(pattern[0]);
    for (std::size_t at = 0; at + pattern_length <= text_length; ++at) {
        if (ascii_upper(text[at]) != first) continue;
        std::size_t i = 1;
        while (i < pattern_length && ascii_upper(text[at + i]) == ascii_upper(pattern[i])) ++i;
        if (i == pattern_length) return text + at;
    }
    return nullptr;
}

namespace {

// Where `pattern` occurs in the drive path `path`, past its "X:", or null:
// a live scan's hit, which the scan lists and does not enter.
const char* scan_hit(const char* path, const char* pattern) { return find_ignore_case(path + 2, pattern); }

}  // namespace

void walk_tree(int depth, int mark, const char* pattern) {
    if (!prune_loaded) load_prune_list();
    int listing = platform_list_open(work_path);
    std::size_t name_position = std::strlen(work_path);
    if (listing == -2) fail_walk(pattern == nullptr, name_position);
    if (listing < 0) {
        if (pattern == nullptr) note_listing(listing, false);
        return;
    }
    show_progress();

    if (depth > tree_root_depth) {
        // A slash and at least one character must still fit for any child.
        if (name_position + 2 > path_max_length) {
            if (pattern == nullptr) note_listing(listing, false);
            platform_list_close(listing);
            return;
        }
        work_path[name_position++] = '/';
    }
    if (pattern == nullptr) note_listing(listing, true);
    std::size_t own_length = depth > tree_root_depth ? name_position - 1 : name_position;

    const char* name;
    unsigned char attributes;
    int got;
    while ((got = platform_list_next(listing, &name, &attributes)) > 0) {
        if (!place_entry(name, attributes, name_position)) continue;
        if (pattern != nullptr) {
            const char* hit = scan_hit(work_path, pattern);
            if (hit != nullptr) {
                add_candidate(depth, static_cast<int>(hit - work_path), 0);
                continue;
            }
            walk_tree(depth + 1, mark, pattern);
            continue;
        }
        int entry_mark = mark != 0 ? mark : long_name_mark(name);
        put_record(entry_mark, depth, name, std::strlen(name));
        walk_tree(depth + 1, entry_mark, nullptr);
    }
    if (got < 0) fail_walk(pattern == nullptr, own_length);
    platform_list_close(listing);
}

namespace {

const char* scan_pattern;  // of the live scan under way

// The walk of a live scan enters only the directories that are no hit
// (walk_tree): only those are read ahead.
int entered_by_scan(const char* path) { return scan_hit(path, scan_pattern) == nullptr ? 1 : 0; }

}  // namespace

void scan_tree(int depth, const char* pattern) {
    scan_pattern = pattern;
    platform_list_ahead_only(entered_by_scan);
    walk_tree(depth, 0, pattern);
    platform_list_ahead_only(nullptr);
    scan_pattern = nullptr;
}

long long build_tree_file(char drive, bool give_way) {
    build = Build{};
    tree_path[0] = drive;
    work_path[0] = drive;
    open_stream = platform_open_replacement(tree_path);
    // Another user's file stays theirs: the superuser's build would make it
    // the superuser's, and leave it to a walk that user may not make.
    char owner[64];
    if (open_stream == nullptr && platform_replacement_owner(owner, sizeof owner) != 0)
        refuse_tree_file(owner);
    if (open_stream == nullptr && give_way && platform_open_was_refused() != 0) return -1;
    if (open_stream == nullptr && platform_replacement_blocked() != 0) {
        // The message names what stands in the way, not the tree file.
        char temporary[path_size];
        std::snprintf(temporary, sizeof temporary, "%s%s", tree_path, platform_replacement_suffix);
        fail_tree_file(temporary);
    }
    if (open_stream == nullptr) fail_tree_file();

    work_path[1] = ':';
    work_path[2] = '\0';
    char header[20];
    if (platform_fs_name(work_path, header, 16) != 0) std::strcpy(header, tree_unknown_fs);
    std::strcat(header, "\n");
    put_tree_bytes(header, std::strlen(header));

    work_path[2] = '/';
    work_path[3] = '\0';
    if (!prune_loaded) load_prune_list();
    // What a file that others may read records, every user may see.
    platform_list_for_everyone(platform_replacement_is_shared());
    begin_knowing(drive);
    if (!rebuild_from_known(drive)) walk_tree(tree_root_depth, 0, nullptr);
    end_knowing();
    platform_list_for_everyone(0);

    // The records reach the disk only as the file is closed; a failure there
    // is a failed build like any other, and the old file stays.
    std::FILE* built = open_stream;
    open_stream = nullptr;
    if (platform_commit_replacement(built) != 0) fail_tree_file();
    erase_passing_line();
    return build.records;
}
