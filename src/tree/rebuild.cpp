// The rebuild from known directories. It reads the previous tree file and
// its companion whole, then walks the tree in the previous file's order
// while the identities of the directories the companion trusts are read a
// batch ahead of it on several threads (platform_identify_start): a
// directory that is unchanged gives its recorded subdirectories; any other
// is listed, and each subdirectory it lists is matched by name with the
// ones it had.
//
// Invariants:
// 1. A cursor points at an old record, or at the end: `index` is that
//    record's number among the known directories (the drive's root is 0,
//    the file's first record 1).
// 2. A directory is taken as unchanged only when the companion trusts it
//    and its identity now is the recorded one, on the root's device: its
//    subdirectories are then the ones the previous walk listed, at the same
//    path, under the same context.
// 3. Each walk of a directory notes its known directory before any of its
//    subdirectories', so that the companion's entries follow the records.
#include "tree/rebuild.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/globals.h"
#include "platform/platform.h"
#include "tree/known_dirs.h"
#include "tree/tree_file.h"
#include "tree/tree_walk.h"
#include "tree/walk_steps.h"

using namespace walk_steps;

namespace {

// What the previous build left.
struct Old {
    std::string tree;  // the tree file, its header line included
    std::size_t first_record = 0;
    std::vector<KnownDir> dirs;
    std::vector<unsigned char> unchanged;  // by index (2)
};

Old old;
std::uint64_t walk_context;

struct Cursor {
    std::size_t offset;
    std::size_t index;
};

int depth_at(Cursor at) {
    return at.offset < old.tree.size() ? static_cast<unsigned char>(old.tree[at.offset + 1]) : 0;
}

Cursor next_record(Cursor at) {
    std::size_t end = old.tree.find('\n', at.offset + tree_name_offset);
    return Cursor{end + 1, at.index + 1};
}

std::string_view name_at(Cursor at) {
    std::size_t end = old.tree.find('\n', at.offset + tree_name_offset);
    return std::string_view(old.tree).substr(at.offset + tree_name_offset,
                                             end - at.offset - tree_name_offset);
}

// The record after the subtree whose records begin at `at` with `depth`.
Cursor skip_subtree(Cursor at, int depth) {
    while (depth_at(at) >= depth) at = next_record(at);
    return at;
}

// ---- The context and the files of the previous build -----------------------

std::string context_text(char drive) {
    std::string text = "zera2 known 1;";
    char host[4096];
    if (platform_walk_context(drive, host, sizeof host) != 0) return std::string();
    text += host;
    const char* prune = std::getenv("KIV_PRUNE");
    text += ";prune=";
    text += prune != nullptr ? prune : "";
    text += ";shared=";
    text += platform_replacement_is_shared() != 0 ? '1' : '0';
    text += ";lead=";
    for (int byte = 0; byte < 256; ++byte)
        text += platform_is_lead_byte(static_cast<unsigned char>(byte)) ? '1' : '0';
    text += ";case=";
    text += platform_names_ignore_case() != 0 ? '1' : '0';
    return text;
}

// The block read_whole reads through: static, as a build's stack may be
// small (one build at a time, on one thread).
char read_block[65536];

bool read_whole(std::FILE* stream, std::string& out) {
    if (stream == nullptr) return false;
    out.clear();
    char* block = read_block;
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof read_block, stream)) > 0) out.append(block, got);
    bool read = std::ferror(stream) == 0;
    std::fclose(stream);
    return read;
}

// Whether every record of the old tree is well formed (at least one byte
// of name, each depth at most one more than the one before), and there
// are `count` of them.
bool records_are_sound(std::size_t count) {
    std::size_t at = old.first_record, records = 0;
    int previous = tree_root_depth - 1;
    while (at < old.tree.size()) {
        std::size_t end = old.tree.find('\n', at);
        int depth = static_cast<unsigned char>(old.tree[at + 1 < old.tree.size() ? at + 1 : at]);
        if (end == std::string::npos || end < at + tree_name_offset + 1 || depth < tree_root_depth ||
            depth > previous + 1 || depth - tree_root_depth + 1 > static_cast<int>(path_max_length / 2))
            return false;
        previous = depth;
        at = end + 1;
        ++records;
    }
    return records == count;
}

// Reads the previous tree file and what its build knew; false where they
// are missing, do not belong together, or the context or clock differ.
bool load_old(std::int64_t now) {
    std::string known;
    KnownHeader header;
    if (!read_whole(platform_read_companion(), known) || !read_known_file(known, header, old.dirs))
        return false;
    known = std::string();
    if (header.context != walk_context || now < header.build_start ||
        header.root_device != build.root_device || header.count == 0)
        return false;
    if (!read_whole(platform_read_replaced(), old.tree) || old.tree.size() != header.tree_size) return false;
    Checksum sum;
    sum.add(old.tree.data(), old.tree.size());
    if (sum.value() != header.tree_checksum) return false;
    std::size_t line = old.tree.find('\n');
    if (line == std::string::npos) return false;
    old.first_record = line + 1;
    return records_are_sound(header.count - 1);
}

}  // namespace

// ---- Which known directories are unchanged ----------------------------------

namespace {

constexpr std::size_t identify_batch = 32768;

// The identities of the trusted known directories are read a batch at a
// time, in the old file's order, which is the walk's: while the walk takes
// the directories of one batch, the next is read on other threads.
struct Checks {
    std::string paths;
    std::vector<std::size_t> indexes;
    std::vector<PlatformIdentity> identities;
    std::size_t end = 0;          // the index after the batch's last record
    bool reading = false;         // the batch is being read
    std::size_t checked = 0;      // `old.unchanged` holds for indexes below (2)
    Cursor scan{0, 0};            // the next record to put in a batch
    char path[path_size];         // the path of the last record scanned
    std::size_t ends[path_size];  // its length after each level
};

// Never destroyed: a build that fails ends the process while a batch may
// still be read into it.
Checks& checks = *new Checks;

// Puts the next trusted known directories in the batch (all that are
// left, or a batch full), their paths rebuilt from the records.
void fill_batch() {
    checks.paths.clear();
    checks.indexes.clear();
    Cursor& at = checks.scan;
    if (at.index == 0) {
        if (old.dirs[0].state == KnownDir::trusted) {
            checks.paths.append(checks.path, 3);
            checks.paths += '\0';
            checks.indexes.push_back(0);
        }
        at = Cursor{old.first_record, 1};
    }
    for (; at.offset < old.tree.size() && checks.indexes.size() < identify_batch; at = next_record(at)) {
        int level = depth_at(at) - tree_root_depth;
        std::string_view name = name_at(at);
        std::size_t start = checks.ends[level] + (level > 0 ? 1 : 0);
        if (start + name.size() > path_max_length) {
            checks.ends[level + 1] = path_size;  // nor any below it
            continue;
        }
        if (level > 0) checks.path[checks.ends[level]] = '/';
        std::memcpy(checks.path + start, name.data(), name.size());
        checks.ends[level + 1] = start + name.size();
        if (old.dirs[at.index].state != KnownDir::trusted) continue;
        checks.paths.append(checks.path, checks.ends[level + 1]);
        checks.paths += '\0';
        checks.indexes.push_back(at.index);
    }
    checks.end = at.offset < old.tree.size() ? at.index : old.dirs.size();
}

// Begins reading the next batch, if any is left.
void start_batch() {
    if (checks.reading || checks.checked >= old.dirs.size()) return;
    fill_batch();
    checks.identities.resize(checks.indexes.size());
    platform_identify_start(checks.paths.data(), checks.indexes.size(), checks.identities.data());
    checks.reading = true;
}

// Waits for the batch being read, and notes which of its directories are
// unchanged.
void finish_batch() {
    platform_identify_wait();
    checks.reading = false;
    for (std::size_t i = 0; i < checks.indexes.size(); ++i) {
        const PlatformIdentity& now = checks.identities[i];
        const KnownDir& then = old.dirs[checks.indexes[i]];
        old.unchanged[checks.indexes[i]] =
            now.device == build.root_device && now.inode == then.inode && now.change_time == then.change_time;
    }
    checks.checked = checks.end;
}

// Whether the known directory `index` is unchanged (2); reads the batches
// up to it, and begins the next.
bool is_unchanged(std::size_t index) {
    while (index >= checks.checked) {
        start_batch();
        if (!checks.reading) return false;  // nothing more to read
        finish_batch();
        start_batch();
    }
    return old.unchanged[index] != 0;
}

void begin_checks(char drive) {
    old.unchanged.assign(old.dirs.size(), 0);
    checks.reading = false;
    checks.checked = 0;
    checks.scan = Cursor{0, 0};
    checks.path[0] = drive;
    checks.path[1] = ':';
    checks.path[2] = '/';
    checks.ends[0] = 3;
    start_batch();
}

// Waits for a batch still being read, whose paths and identities are the
// readers' until then.
void end_checks() {
    if (checks.reading) platform_identify_wait();
    checks.reading = false;
    checks.paths = std::string();
    std::vector<std::size_t>().swap(checks.indexes);
    std::vector<PlatformIdentity>().swap(checks.identities);
}

// ---- The walk ---------------------------------------------------------------

Cursor walk_known(int depth, int mark, bool known, Cursor self, Cursor children);

// The subdirectories of an unchanged directory, as recorded (2).
Cursor take_recorded(int depth, int mark, Cursor self, Cursor children) {
    build.known.add(old.dirs[self.index]);  // 3
    show_progress();
    std::size_t name_position = std::strlen(work_path);
    if (depth > tree_root_depth) {
        assert(name_position + 2 <= path_max_length);  // a trusted directory's were walked
        work_path[name_position++] = '/';
    }
    Cursor at = children;
    assert(depth_at(at) <= depth);
    while (depth_at(at) == depth) {
        std::string_view name = name_at(at);
        std::memcpy(work_path + name_position, name.data(), name.size());
        work_path[name_position + name.size()] = '\0';
        int entry_mark = mark != 0 ? mark : long_name_mark(work_path + name_position);
        put_record(entry_mark, depth, name.data(), name.size());
        Cursor after{static_cast<std::size_t>(name.data() + name.size() + 1 - old.tree.data()), at.index + 1};
        at = walk_known(depth + 1, entry_mark, true, at, after);
    }
    return at;
}

// The subdirectories that a directory had, by name.
struct Known {
    std::string_view name;
    Cursor self;
};

std::vector<Known> recorded_children(Cursor children, int depth) {
    std::vector<Known> found;
    for (Cursor at = children; depth_at(at) >= depth; at = next_record(at))
        if (depth_at(at) == depth) found.push_back(Known{name_at(at), at});
    std::sort(found.begin(), found.end(), [](const Known& a, const Known& b) { return a.name < b.name; });
    return found;
}

// A directory listed again: as a full walk lists it, each subdirectory
// matched with the one of the same name it had.
void list_again(int depth, int mark, bool known, Cursor children) {
    int listing = platform_list_open(work_path);
    std::size_t name_position = std::strlen(work_path);
    if (listing == -2) fail_walk(true, name_position);
    if (listing < 0) {
        note_listing(listing, false);
        return;
    }
    show_progress();
    if (depth > tree_root_depth) {
        if (name_position + 2 > path_max_length) {
            note_listing(listing, false);
            platform_list_close(listing);
            return;
        }
        work_path[name_position++] = '/';
    }
    note_listing(listing, true);  // 3
    std::size_t own_length = depth > tree_root_depth ? name_position - 1 : name_position;
    std::vector<Known> had = known ? recorded_children(children, depth) : std::vector<Known>();

    const char* name;
    unsigned char attributes;
    int got;
    while ((got = platform_list_next(listing, &name, &attributes)) > 0) {
        if (!place_entry(name, attributes, name_position)) continue;
        std::size_t length = std::strlen(name);
        int entry_mark = mark != 0 ? mark : long_name_mark(name);
        put_record(entry_mark, depth, name, length);
        std::string_view key(work_path + name_position, length);
        auto match = std::lower_bound(had.begin(), had.end(), key,
                                      [](const Known& a, std::string_view b) { return a.name < b; });
        bool found = match != had.end() && match->name == key;
        Cursor self = found ? match->self : Cursor{0, 0};
        walk_known(depth + 1, entry_mark, found, self, found ? next_record(self) : Cursor{0, 0});
    }
    if (got < 0) fail_walk(true, own_length);
    platform_list_close(listing);
}

// Walks the directory in work_path at `depth`; `known` when the previous
// tree recorded it at `self`, its subtree from `children` on. The cursor
// after that subtree.
Cursor walk_known(int depth, int mark, bool known, Cursor self, Cursor children) {
    if (known && is_unchanged(self.index)) return take_recorded(depth, mark, self, children);
    list_again(depth, mark, known, children);
    return known ? skip_subtree(children, depth) : children;
}

}  // namespace

void begin_knowing(char drive) {
    build.start = platform_clock_now();
    char root[] = {drive, ':', '/', '\0'};
    PlatformIdentity identity;
    platform_identify(root, 1, &identity);
    char drive_name[] = {drive, ':', '\0'};
    std::string context = context_text(drive);
    build.knowing = identity.inode != 0 && !context.empty() && platform_change_times_trusted(drive_name) != 0;
    if (!build.knowing) return;
    build.root_device = identity.device;
    walk_context = context_hash(context);
    platform_list_identities(1);
}

bool rebuild_from_known(char drive) {
    if (!build.knowing) return false;
    const char* setting = std::getenv("ZERA2_REBUILD");
    if (setting != nullptr && std::strcmp(setting, "full") == 0) return false;
    // Short of memory before the first record: a full walk instead.
    bool loaded;
    try {
        loaded = load_old(build.start);
        if (loaded) begin_checks(drive);
    } catch (const std::bad_alloc&) {
        loaded = false;
    }
    if (!loaded) {
        end_checks();
        old = Old{};
        return false;
    }
    platform_list_some(1);
    try {
        walk_known(tree_root_depth, 0, true, Cursor{0, 0}, Cursor{old.first_record, 1});
    } catch (const std::bad_alloc&) {
        end_checks();
        errno = ENOMEM;
        fail_tree_file();
    }
    end_checks();
    platform_list_some(0);
    old = Old{};
    return true;
}

void end_knowing() {
    platform_list_identities(0);
    if (!build.knowing || build.known.failed()) return;
    KnownHeader header;
    header.tree_size = build.tree_size;
    header.tree_checksum = build.tree_sum.value();
    header.context = walk_context;
    header.build_start = build.start;
    header.root_device = build.root_device;
    std::string bytes;
    try {
        bytes = build.known.file(header);
    } catch (const std::bad_alloc&) {
        return;  // no companion: the next build is a full walk
    }
    std::FILE* companion = platform_open_companion();
    // One that cannot be written is left out as the replacement is
    // committed (its stream's error).
    if (companion != nullptr) std::fwrite(bytes.data(), 1, bytes.size(), companion);
}
