// The read of one tree file: every record's full path rebuilt in work_path,
// searched for the fragment through an upper-case mirror of the path in
// which each hit's first character is marked, and scored against the
// current directory.
//
// The file is read in large blocks, and each block is mapped first: one bit
// for every line feed, one for every byte no record holds. Most records
// cannot match: when the fragment holds no "/", a hit lies inside one name,
// so the block is searched for the fragment (letters in either case), and
// the records before the next occurrence only note, from the map, where
// their names stand. Their paths and mirrors are written out when a later
// record needs them (a possible hit) or before the block is refilled.
// Records with a possible hit, damaged ones, and every record for other
// fragments take the full way of the rules: the mirror is searched from the
// first position an earlier record has not already proved free, which
// finds exactly the first occurrence in the whole mirror.
#include "search/tree_reader.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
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

// Upper-case image of every byte: a to z folded, everything else as it is.
struct UpperTable {
    unsigned char byte[256];
    constexpr UpperTable() : byte() {
        for (int i = 0; i < 256; ++i) byte[i] = static_cast<unsigned char>(ascii_upper(static_cast<char>(i)));
    }
};
constexpr UpperTable upper;

// --- The block of the file being read ----------------------------------------

// The data, a line feed right after it (so a scan for the end of a line
// always stops), and room for whole-word reads beyond.
constexpr std::size_t block_size = 1 << 17;
constexpr std::size_t block_slack = 64;
alignas(64) char block[block_size + block_slack];
std::size_t block_start;  // the first byte not yet taken
std::size_t block_end;
bool block_at_end;
bool block_failed;

using Word = std::uint64_t;
constexpr Word ones = 0x0101010101010101ULL;
constexpr Word highs = 0x8080808080808080ULL;
constexpr bool little_endian = std::endian::native == std::endian::little;

// The high bit of every zero byte of `word` (and perhaps of bytes above the
// lowest one, which no caller looks at).
constexpr Word zero_bytes(Word word) { return (word - ones) & ~word & highs; }

#if defined(__SSE2__)
using Bytes = char __attribute__((vector_size(16)));
// The bits of block[at, at + 64) that equal `wanted`.
inline std::uint64_t bytes_equal(const char* at, char wanted) {
    std::uint64_t bits = 0;
    for (int part = 0; part < 4; ++part) {
        Bytes chunk;
        std::memcpy(&chunk, at + 16 * part, 16);
        Bytes equal = chunk == wanted;
        bits |= static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(equal)) & 0xFFFF) << (16 * part);
    }
    return bits;
}
#else
inline std::uint64_t bytes_equal(const char* at, char wanted) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i) bits |= static_cast<std::uint64_t>(at[i] == wanted) << i;
    return bits;
}
#endif

// One bit per byte of the block (bit i of word w for byte 64 w + i): its
// line feeds, the one after the data included, and its odd bytes, a NUL or
// a "/" past the first two bytes of a line, which no record holds; a
// sentinel odd bit stands on the line feed after the data.
constexpr std::size_t map_words = (block_size + block_slack) / 64;
std::uint64_t feed_map[map_words];
std::uint64_t odd_map[map_words];


// Maps block[0, block_end]; byte 0 starts a line.
void map_block() {
    std::uint64_t previous_feeds = std::uint64_t{1} << 63;  // as if a line ended just before
    std::size_t last = block_end / 64;
    for (std::size_t word = 0; word <= last; ++word) {
        const char* at = block + 64 * word;
        std::uint64_t feeds = bytes_equal(at, '\n');
        std::uint64_t heads = (feeds << 1) | (previous_feeds >> 63) | (feeds << 2) | (previous_feeds >> 62);
        feed_map[word] = feeds;
        odd_map[word] = (bytes_equal(at, '\0') | bytes_equal(at, '/')) & ~heads;
        previous_feeds = feeds;
    }
    odd_map[last] &= ~(~std::uint64_t{0} << (block_end % 64));
    odd_map[last] |= std::uint64_t{1} << (block_end % 64);
}

// The first set bit of `map` at or after `at`; the caller knows there is one.
inline std::size_t next_bit(const std::uint64_t* map, std::size_t at) {
    std::size_t word = at / 64;
    std::uint64_t bits = map[word] & (~std::uint64_t{0} << (at % 64));
    while (bits == 0) bits = map[++word];
    return 64 * word + static_cast<std::size_t>(std::countr_zero(bits));
}

void refill_block() {
    std::size_t kept = block_end - block_start;
    std::memmove(block, block + block_start, kept);
    block_start = 0;
    block_end = kept;
    std::size_t count = std::fread(block + block_end, 1, block_size - block_end, open_file);
    block_end += count;
    if (count == 0) {
        block_at_end = true;
        block_failed = std::ferror(open_file) != 0;
    }
    std::memset(block + block_end, 0, block_slack);
    block[block_end] = '\n';
    map_block();
}

// The line feed that ends the line at `at`; `odd` is set when a NUL or a
// "/" comes before it (from `at` on). Stops at the line feed after the data.
const char* find_line_feed(const char* at, bool& odd) {
    if constexpr (little_endian) {
        for (;; at += 8) {
            Word word;
            std::memcpy(&word, at, 8);
            Word feeds = zero_bytes(word ^ (ones * '\n'));
            Word odds = zero_bytes(word) | zero_bytes(word ^ (ones * '/'));
            if (feeds != 0) {
                int stop = std::countr_zero(feeds);
                if ((odds & ((Word{1} << stop) - 1)) != 0) odd = true;
                return at + stop / 8;
            }
            if (odds != 0) odd = true;
        }
    } else {
        for (; *at != '\n'; ++at)
            if (*at == '\0' || *at == '/') odd = true;
        return at;
    }
}

// One line taken from the block.
struct Line {
    const char* text;
    std::size_t length;  // with the line feed
    std::size_t offset;  // of text in the block
    bool complete;       // false for a last line without its line feed
    bool overlong;       // longer than the block: only its first two bytes are kept
    bool odd_name;       // a NUL or a "/" after the first two bytes
};

// Takes the next line. Before the block is refilled, `before_refill` runs,
// since the lines taken so far are about to move.
template <typename BeforeRefill>
bool next_line(Line& line, BeforeRefill before_refill) {
    for (;;) {
        const char* text = block + block_start;
        std::size_t available = block_end - block_start;
        if (available == 0 && block_at_end) return false;
        bool odd = false;
        const char* feed;
        if (available >= 1 && text[0] == '\n')
            feed = text;
        else if (available >= 2 && text[1] == '\n')
            feed = text + 1;
        else if (available >= 2)
            feed = find_line_feed(text + 2, odd);
        else
            feed = block + block_end;
        if (feed < block + block_end) {
            line = {text, static_cast<std::size_t>(feed - text) + 1, block_start, true, false, odd};
            block_start += line.length;
            return true;
        }
        if (block_at_end) {
            line = {text, available, block_start, false, false, odd};
            block_start = block_end;
            return true;
        }
        if (block_start == 0 && block_end == block_size) {
            // Longer than the whole block: keep its depth byte, drop the rest.
            static char head[2];
            head[0] = block[0];
            head[1] = block[1];
            block_start = block_end;
            for (;;) {
                before_refill();
                refill_block();
                const void* end = std::memchr(block, '\n', block_end);
                if (end != nullptr && static_cast<const char*>(end) < block + block_end) {
                    block_start = static_cast<std::size_t>(static_cast<const char*>(end) - block) + 1;
                    break;
                }
                block_start = block_end;
                if (block_at_end) break;
            }
            line = {head, 2, 0, true, true, false};
            return true;
        }
        before_refill();
        refill_block();
    }
}

// --- Searching ------------------------------------------------------------------

// How common a byte is in upper-cased paths, roughly: the letters by their
// frequency in names, separators and digits high, everything else rare.
struct Commonness {
    unsigned char rank[256];
    constexpr Commonness() : rank() {
        const char common[] = "ZJQXKVWYFBGHPMUDCLNORISTAE";
        for (int i = 0; common[i] != '\0'; ++i) rank[static_cast<unsigned char>(common[i])] = static_cast<unsigned char>(i + 10);
        for (char c = '0'; c <= '9'; ++c) rank[static_cast<unsigned char>(c)] = 20;
        const char separators[] = "/._- ";
        for (int i = 0; separators[i] != '\0'; ++i) rank[static_cast<unsigned char>(separators[i])] = 40;
    }
};
constexpr Commonness commonness;

// The index in `fragment` of its least common byte.
std::size_t rarest_byte(const char* fragment, std::size_t length) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < length; ++i)
        if (commonness.rank[static_cast<unsigned char>(fragment[i])] <
            commonness.rank[static_cast<unsigned char>(fragment[best])])
            best = i;
    return best;
}

// Two bytes of the fragment that a block is searched for first: the least
// common one and the next least common at another place (the same one for a
// fragment of one byte).
struct Probe {
    std::size_t first;
    std::size_t second;
};

Probe probe_bytes(const char* fragment, std::size_t length) {
    Probe probe{rarest_byte(fragment, length), 0};
    probe.second = probe.first;
    for (std::size_t i = 0; i < length; ++i)
        if (i != probe.first && (probe.second == probe.first || commonness.rank[static_cast<unsigned char>(fragment[i])] <
                                                                    commonness.rank[static_cast<unsigned char>(fragment[probe.second])]))
            probe.second = i;
    return probe;
}

// True when block[at, at + length) is `fragment` (upper case) but for the
// case of letters.
bool block_holds(std::size_t at, const char* fragment, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (upper.byte[static_cast<unsigned char>(block[at + i])] != static_cast<unsigned char>(fragment[i])) return false;
    return true;
}

// The first occurrence of `fragment` (at least one byte, upper case) in
// block[.., block_end), letters matched in either case, that starts at or
// after `from`; block_end when there is none.
std::size_t find_in_block(std::size_t from, const char* fragment, std::size_t length, Probe probe) {
    if (length > block_end) return block_end;
    const std::size_t last = block_end - length;  // the last start that fits
#if defined(__SSE2__)
    // Sixteen starts at a time whose two probe bytes both match; the loads
    // reach at most 15 bytes past the data, into the slack. A letter is
    // matched in either case by setting its 0x20 bit: only its two cases
    // give the lower-case letter so.
    auto folding = [](char byte) { return static_cast<char>(byte >= 'A' && byte <= 'Z' ? 0x20 : 0); };
    const char one_fold = folding(fragment[probe.first]);
    const char one = static_cast<char>(fragment[probe.first] | one_fold);
    const char two_fold = folding(fragment[probe.second]);
    const char two = static_cast<char>(fragment[probe.second] | two_fold);
    for (std::size_t at = from; at <= last; at += 16) {
        Bytes first, second;
        std::memcpy(&first, block + at + probe.first, 16);
        std::memcpy(&second, block + at + probe.second, 16);
        Bytes both = ((first | one_fold) == one) & ((second | two_fold) == two);
        unsigned starts = static_cast<unsigned>(__builtin_ia32_pmovmskb128(both)) & 0xFFFF;
        for (; starts != 0; starts &= starts - 1) {
            std::size_t start = at + static_cast<std::size_t>(std::countr_zero(starts));
            if (start > last) return block_end;
            if (block_holds(start, fragment, length)) return start;
        }
    }
#else
    for (std::size_t start = from; start <= last; ++start)
        if (block_holds(start, fragment, length)) return start;
#endif
    return block_end;
}

// The first start position of a `length`-byte window that reaches mirror
// position `position` (0 when every window does).
std::size_t first_window_reaching(std::size_t position, std::size_t length) {
    return position + 1 > length ? position + 1 - length : 0;
}

// The first occurrence of `fragment` (at least one byte) in mirror[from, end).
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

void take_reference() {
    if (platform_current_dir(reference, sizeof reference) != 0) std::strcpy(reference, "/");
    for (char* at = reference; *at != '\0'; ++at) *at = static_cast<char>(upper.byte[static_cast<unsigned char>(*at)]);
}

// The state of one search: the levels of the current record's path.
struct Levels {
    // end_of[k]: where the path of the level-k ancestor ends in work_path;
    // a record at level k writes "/name" at end_of[k - 1]. A level whose
    // path did not fit ends where its parent ends, and writes nothing.
    std::size_t end_of[path_size];
    // Names of levels not yet written out (those above `written`), in the
    // block.
    const char* name_of[path_size];
    std::size_t written;  // levels 1 .. written are in work_path and the mirror
};

Levels levels;

// Writes levels written + 1 .. `level` into work_path and the mirror.
void write_levels(std::size_t level) {
    for (std::size_t k = levels.written + 1; k <= level; ++k) {
        std::size_t cut = levels.end_of[k - 1];
        if (levels.end_of[k] == cut) continue;
        std::size_t length = levels.end_of[k] - cut - 1;
        work_path[cut] = '/';
        mirror[cut - 2] = '/';
        const char* name = levels.name_of[k];
        std::memcpy(work_path + cut + 1, name, length);
        for (std::size_t i = 0; i < length; ++i)
            mirror[cut - 1 + i] = static_cast<char>(upper.byte[static_cast<unsigned char>(name[i])]);
    }
    if (level > levels.written) levels.written = level;
    work_path[levels.end_of[level]] = '\0';
    mirror[levels.end_of[level] - 2] = '\0';
}

}  // namespace

int search_tree_file(const char* fragment) {
    std::setvbuf(open_file, nullptr, _IONBF, 0);  // blocks go straight into the buffer
    block_start = block_end = 0;
    block_at_end = block_failed = false;

    const auto nothing = [] {};
    Line line;
    if (!next_line(line, nothing)) {
        // An empty file has no header; a file that cannot be read at all
        // keeps the error of the read.
        if (!block_failed) errno = ENODATA;
        return 1;
    }
    take_reference();

    const std::size_t fragment_length = std::strlen(fragment);
    // A mark is a "*" over a hit's first character; only a fragment that
    // holds a "*" can meet one again.
    const bool fragment_has_mark = std::strchr(fragment, '*') != nullptr;
    // Without a "/" in the fragment, a hit lies inside one name.
    const bool inside_names = fragment_length > 0 && std::strchr(fragment, '/') == nullptr;
    // The next occurrence of the fragment in the upper-cased block, or
    // block_end when there is none.
    const Probe probe = probe_bytes(fragment, fragment_length);
    std::size_t next_occurrence = 0;
    auto find_occurrence = [&](std::size_t from) {
        return find_in_block(from, fragment, fragment_length, probe);
    };
    if (inside_names) next_occurrence = find_occurrence(block_start);

    // The search starts as if after a record of depth 11 with an empty
    // name, so a first record that claims to be deeper is a level down.
    levels.end_of[0] = 2;
    levels.end_of[1] = 2;
    levels.written = 1;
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
    std::size_t current_level = 1;
    bool block_moved = false;
    // The names not yet written out stand in the block, which is about to
    // move: they go to work_path and the mirror first.
    auto before_refill = [&] {
        write_levels(current_level);
        block_moved = true;
    };

    // True when the last record found no hit: the next one can only hit in
    // its own name, so a run of records whose names hold no occurrence of
    // the fragment, and no damage, is taken straight from the bit maps.
    bool settled = true;
    std::size_t next_odd = 0;

    // The records whose line feeds stand in [at, limit), taken when every
    // one of them is sound: a name of one byte or more, a line that fits, a
    // depth from the root's to one below the record before. Each notes only
    // its name at its level, which the next record at that level replaces,
    // so at the end the levels from the lowest one of the run down to the
    // last record hold the last record's ancestors; their paths are summed
    // once. False, with nothing changed, when the run has no record, or one
    // that is not sound, or when the last record's path does not fit: the
    // run is then taken record by record.
    const char* run_name[path_size];
    std::size_t run_length[path_size];
    auto take_clean_run = [&](std::size_t at, std::size_t limit) {
        std::size_t word = at / 64;
        std::uint64_t feeds = feed_map[word] & (~std::uint64_t{0} << (at % 64));
        std::size_t start = at;
        int last_depth = depth;
        int lowest = 255;
        for (;;) {
            while (feeds == 0) feeds = feed_map[++word];
            std::size_t feed = 64 * word + static_cast<std::size_t>(std::countr_zero(feeds));
            if (feed >= limit) break;
            feeds &= feeds - 1;
            std::size_t length = feed - start;  // without the line feed
            if (length - (tree_name_offset + 1) > static_cast<std::size_t>(tree_max_line - tree_name_offset - 2)) return false;
            int record_depth = static_cast<unsigned char>(block[start + 1]);
            if (static_cast<unsigned>(record_depth - tree_root_depth) > static_cast<unsigned>(last_depth + 1 - tree_root_depth))
                return false;
            std::size_t level = static_cast<std::size_t>(record_depth - (tree_root_depth - 1));
            run_name[level] = block + start + tree_name_offset;
            run_length[level] = length - tree_name_offset;
            lowest = record_depth < lowest ? record_depth : lowest;
            last_depth = record_depth;
            start = feed + 1;
        }
        if (start == at) return false;
        const std::size_t last_feed = start - 1;
        // Levels below the lowest depth of the run keep their paths.
        const std::size_t from_level = static_cast<std::size_t>(lowest - (tree_root_depth - 1));
        const std::size_t last_level = static_cast<std::size_t>(last_depth - (tree_root_depth - 1));
        std::size_t end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            end += 1 + run_length[level];
            if (end > path_max_length) return false;
        }
        end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            end += 1 + run_length[level];
            levels.end_of[level] = end;
            levels.name_of[level] = run_name[level];
        }
        if (levels.written >= from_level) levels.written = from_level - 1;
        block_start = last_feed + 1;
        depth = last_depth;
        current_level = last_level;
        known_free = first_window_reaching(end - 2, fragment_length);
        return true;
    };

    auto take_quiet_records = [&] {
        std::size_t at = block_start;
        if (next_occurrence < at + tree_name_offset) next_occurrence = find_occurrence(at + tree_name_offset);
        if (next_odd < at) next_odd = next_bit(odd_map, at);
        // A record whose line feed stands at or beyond `limit` may hold
        // the occurrence or an odd byte, or is not whole in the block.
        std::size_t limit = next_occurrence + fragment_length;
        if (limit > next_odd + 1) limit = next_odd + 1;
        if (limit > block_end) limit = block_end;
        if (take_clean_run(at, limit)) return;
        int record_depth = depth;
        std::size_t level = 0;
        std::size_t end = 0;
        std::size_t written = levels.written;
        std::size_t word = at / 64;
        std::uint64_t feeds = feed_map[word] & (~std::uint64_t{0} << (at % 64));
        for (;;) {
            while (feeds == 0) feeds = feed_map[++word];
            std::size_t end_of_line = 64 * word + static_cast<std::size_t>(std::countr_zero(feeds));
            if (end_of_line >= limit) break;
            feeds &= feeds - 1;
            // A name of at least one byte, and a line that fits.
            std::size_t name_length = end_of_line - at - tree_name_offset;
            if (name_length - 1 >= static_cast<std::size_t>(tree_max_line - tree_name_offset - 1)) break;
            int depth_byte = static_cast<unsigned char>(block[at + 1]);
            if (depth_byte < tree_root_depth) break;
            int next_depth = depth_byte > record_depth ? record_depth + 1 : depth_byte;
            std::size_t next_level = static_cast<std::size_t>(next_depth - (tree_root_depth - 1));
            std::size_t next_end = levels.end_of[next_level - 1] + 1 + name_length;
            if (next_end > path_max_length) break;
            record_depth = next_depth;
            level = next_level;
            end = next_end;
            levels.end_of[level] = end;
            levels.name_of[level] = block + at + tree_name_offset;
            if (written >= level) written = level - 1;
            at = end_of_line + 1;
        }
        levels.written = written;
        if (level == 0) return;
        block_start = at;
        depth = record_depth;
        current_level = level;
        known_free = first_window_reaching(end - 2, fragment_length);
    };

    for (;;) {
        if (settled && inside_names && skip_below < 0) take_quiet_records();
        if (!next_line(line, before_refill)) break;
        if (block_moved) {
            block_moved = false;
            if (inside_names) next_occurrence = find_occurrence(line.offset);
            next_odd = 0;
        }
        if (line.length < 2) continue;  // a lone line feed holds no record at all
        int depth_byte = static_cast<unsigned char>(line.text[1]);
        if (skip_below >= 0) {
            if (depth_byte > skip_below) continue;
            skip_below = -1;
        }
        std::size_t name_length = line.length > 3 ? line.length - 3 : 0;
        if (!line.complete || line.overlong || line.odd_name || line.length > static_cast<std::size_t>(tree_max_line) ||
            name_length == 0 || depth_byte < tree_root_depth) {
            skip_below = depth_byte > depth ? depth + 1 : depth_byte;
            settled = false;
            continue;
        }

        // A record deeper than the last one is its child, however much
        // deeper the byte says.
        depth = depth_byte > depth ? depth + 1 : depth_byte;
        std::size_t level = static_cast<std::size_t>(depth - (tree_root_depth - 1));
        current_level = level;
        std::size_t cut = levels.end_of[level - 1];
        std::size_t end = cut + 1 + name_length;
        if (levels.written >= level) levels.written = level - 1;
        const char* name = line.text + tree_name_offset;
        if (end > path_max_length) {
            levels.end_of[level] = cut;
            if (known_free > cut - 2) known_free = cut - 2;
            skip_below = depth;
            settled = false;
            continue;
        }
        levels.end_of[level] = end;
        levels.name_of[level] = name;

        std::size_t mirror_cut = cut - 2;
        std::size_t mirror_end = end - 2;
        std::size_t rewritten = first_window_reaching(mirror_cut, fragment_length);
        std::size_t from = known_free < rewritten ? known_free : rewritten;
        if (inside_names && from == rewritten) {
            // No occurrence left over in the path above, so a hit would lie
            // in this name: skip the record unless the block has one there.
            std::size_t name_offset = line.offset + tree_name_offset;
            if (next_occurrence < name_offset) next_occurrence = find_occurrence(name_offset);
            if (next_occurrence + fragment_length > name_offset + name_length) {
                known_free = first_window_reaching(mirror_end, fragment_length);
                settled = true;
                continue;
            }
        }

        write_levels(level);
        int hit = 0;
        if (fragment_length > 0) hit = find_in_mirror(from, mirror_end, fragment, fragment_length);
        if (hit < 0) {
            known_free = first_window_reaching(mirror_end, fragment_length);
            settled = true;
            continue;
        }
        settled = false;
        std::size_t at = static_cast<std::size_t>(hit);
        int base = depth - (at > 0 && mirror[at - 1] == '/' ? 1 : 0);
        add_candidate(score_path(reference, base), hit + 2, 0);
        mirror[at] = '*';
        if (fragment_length == 0)
            known_free = 0;
        else if (fragment_has_mark)
            known_free = first_window_reaching(at, fragment_length);
        else
            known_free = at + 1;
        // A hit in the record's own name with no other occurrence after it
        // in that name leaves the whole mirror free of one: the next record
        // can hit only in its own name, like after a record without a hit.
        if (inside_names && !fragment_has_mark && at >= mirror_cut + 1) {
            std::size_t after = line.offset + tree_name_offset + (at - (mirror_cut + 1)) + 1;
            if (next_occurrence < after) next_occurrence = find_occurrence(after);
            if (next_occurrence + fragment_length > line.offset + tree_name_offset + name_length) {
                known_free = first_window_reaching(mirror_end, fragment_length);
                settled = true;
            }
        }
    }
    return 0;
}
