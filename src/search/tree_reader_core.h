// The read of one tree file: every record's full path rebuilt in work_path,
// searched for the fragment through an upper-case mirror of the path in
// which each hit's first character is marked, and scored against the
// current directory.
//
// The file is read in large blocks, and each block is mapped first: one bit
// for every line feed, one for every byte that may make a record damaged
// (a NUL or a "/" in a name, a line too short to name a directory) and,
// when the fragment holds no "/", one for every place where two of its
// bytes stand as in the fragment. Without a "/" a hit lies inside one
// name, so after a record without a hit the next occurrence of the
// fragment in the block is the next possible hit. The sound records before
// it are a run, taken whole from the maps; the record that holds it joins
// the run when its hit cannot enter the list, and otherwise ends it: the
// ancestors of a run's last record are found going back through the depth
// bytes of the lines (the bytes two after a line feed, compared a vector
// at a time), and the hit is scored from them, its path written out only
// when it enters the list. With the list full, only lines shallow enough
// to hold a hit that may still enter are looked at. Paths and mirrors are
// written out when a later record needs them or before the block is
// refilled. Records below a hit that holds the fragment once more, damaged
// records, lines that claim to be more than one level deeper than the line
// before where that matters, fragments with a "/" or a "*" and the empty
// fragment take the full way of the rules: the mirror is searched from the
// first position an earlier record has not already proved free, which
// finds exactly the first occurrence in the whole mirror.
//
// This file is the whole reader, included once by tree_reader.cpp, built
// for every processor, and once by tree_reader_v3.cpp, built for x86-64
// processors with AVX2 and BMI2; each copy lives in its file's unnamed
// namespace. Nothing here may define or instantiate a function of external
// or shared linkage (no library templates): the copies are built for
// different processors, and the linker would keep one for both.
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/globals.h"
#include "platform/platform.h"
#include "rank/candidates.h"
#include "tree/tree_file.h"
#include "tree/tree_walk.h"

// The byte scans in vectors where the processor has them; plain loops with
// ZERA2_PLAIN_SCANS (what every other processor runs, built so in CI).
#if defined(__AVX2__) && !defined(ZERA2_PLAIN_SCANS)
#define ZERA2_SCANS_AVX2 1
#else
#define ZERA2_SCANS_AVX2 0
#endif
#if defined(__SSE2__) && !defined(ZERA2_PLAIN_SCANS)
#define ZERA2_SCANS_SSE2 1
#else
#define ZERA2_SCANS_SSE2 0
#endif

// The block's size; ZERA2_BLOCK_SIZE (a multiple of 64, at least 512) sets
// another for builds that test refills and lines across blocks.
#ifndef ZERA2_BLOCK_SIZE
#define ZERA2_BLOCK_SIZE ((1 << 16) - 64)
#endif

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

// --- The fragment's probe -------------------------------------------------------

// How common a byte is in upper-cased paths, roughly: the letters by their
// frequency in names, separators and digits high, everything else rare.
struct Commonness {
    unsigned char rank[256];
    constexpr Commonness() : rank() {
        const char common[] = "ZJQXKVWYFBGHPMUDCLNORISTAE";
        for (int i = 0; common[i] != '\0'; ++i)
            rank[static_cast<unsigned char>(common[i])] = static_cast<unsigned char>(i + 10);
        for (char c = '0'; c <= '9'; ++c) rank[static_cast<unsigned char>(c)] = 20;
        const char separators[] = "/._- ";
        for (int i = 0; separators[i] != '\0'; ++i) rank[static_cast<unsigned char>(separators[i])] = 40;
    }
};
constexpr Commonness commonness;

// Two bytes of the fragment that the block is mapped for: the least common
// one and the next least common at another place (the same one for a
// fragment of one byte), among its first probe_reach bytes. A letter is
// matched in either case by setting its 0x20 bit: only its two cases give
// the lower-case letter so.
constexpr std::size_t probe_reach = 64;
struct Probe {
    bool active;  // the fragment holds no "/": its occurrences are looked for
    bool mark;    // the fragment holds a "*"
    std::size_t first;
    std::size_t second;
    char first_fold;  // 0x20 for a letter, else 0
    char first_byte;  // the byte with its fold
    char second_fold;
    char second_byte;
};
Probe probe;

int rank_of(char byte) { return commonness.rank[static_cast<unsigned char>(byte)]; }

Probe probe_for(const char* fragment, std::size_t length) {
    Probe result{};
    if (length == 0) return result;
    std::size_t reach = length < probe_reach ? length : probe_reach;
    std::size_t first = 0;
    for (std::size_t i = 1; i < reach; ++i)
        if (rank_of(fragment[i]) < rank_of(fragment[first])) first = i;
    std::size_t second = first;
    for (std::size_t i = 0; i < reach; ++i)
        if (i != first && (second == first || rank_of(fragment[i]) < rank_of(fragment[second]))) second = i;
    auto folding = [](char byte) { return static_cast<char>(byte >= 'A' && byte <= 'Z' ? 0x20 : 0); };
    result.active = true;
    result.mark = std::memchr(fragment, '*', length) != nullptr;
    result.first = first;
    result.second = second;
    result.first_fold = folding(fragment[first]);
    result.first_byte = static_cast<char>(fragment[first] | result.first_fold);
    result.second_fold = folding(fragment[second]);
    result.second_byte = static_cast<char>(fragment[second] | result.second_fold);
    return result;
}

// --- The block of the file being read ----------------------------------------

// The data, a line feed right after it (so a scan for the end of a line
// always stops), and room for the reads of whole words and vectors beyond:
// the mapping reads the word after the data and the probes up to
// probe_reach bytes further.
//
// The block and its maps (below) are one piece of memory laid out here, not
// by the linker: the block 64 bytes past the start of a page (a block that
// started a page made the whole search a sixth slower, measured on AMD
// family 19h; the other places tried were all alike), its data 64 bytes
// short of 64 KiB so that it ends a page and each map (a word for each 64
// bytes of data and the line feed after them) is two pages long, the whole
// in as few pages as it can be: each page touched is a fault of its own at
// the program's start.
constexpr std::size_t block_size = ZERA2_BLOCK_SIZE;
static_assert(block_size % 64 == 0 && block_size >= 512,
              "a block holds the longest line and whole map words");
constexpr std::size_t block_slack = 256;
constexpr std::size_t map_words = block_size / 64 + 1;
struct alignas(4096) Room {
    char before_block[64];
    char block[block_size + block_slack];
    std::uint64_t feed_map[map_words];
    std::uint64_t odd_map[map_words];
    std::uint64_t probe_map[map_words];
    std::uint64_t shallow_map[map_words];
};
Room room;
char* const block = room.block;
std::size_t block_start;  // the first byte not yet taken
std::size_t block_end;
bool block_at_end;
bool block_failed;

using Word = std::uint64_t;
constexpr Word ones = 0x0101010101010101ULL;
constexpr Word highs = 0x8080808080808080ULL;
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The index of the lowest set bit of a word that has one.
inline std::size_t lowest_bit(std::uint64_t bits) { return static_cast<std::size_t>(__builtin_ctzll(bits)); }

// The high bit of every zero byte of `word` (and perhaps of bytes above the
// lowest one, which no caller looks at).
constexpr Word zero_bytes(Word word) { return (word - ones) & ~word & highs; }

// One bit per byte of the block (bit i of word w for byte 64 w + i), for
// block[0, block_end]; byte 0 starts a line.
// - feed_map: the line feeds, the one after the data included;
// - odd_map: the bytes that may make their record damaged, past the first
//   byte of a line: a NUL or a "/" in a name, a depth byte below the
//   root's, the line feed of a line of less than four bytes (no name), and,
//   as a mark cheaper to find with them, the other bytes below a line feed
//   and a depth byte "/" (sound records of rare kinds, which then take the
//   full way). A sentinel bit stands on the line feed after the data;
// - probe_map: the starts at which both probe bytes match (set only while
//   the probe is active), with a sentinel bit on the line feed after the
//   data;
// - shallow_map: when shallow_most is not 0, the second bytes of the lines
//   that are at most shallow_most (the depth bytes of the records no
//   deeper than it).
std::uint64_t* const feed_map = room.feed_map;
std::uint64_t* const odd_map = room.odd_map;
std::uint64_t* const probe_map = room.probe_map;
std::uint64_t* const shallow_map = room.shallow_map;
unsigned shallow_most;
// What shallow_most the next block is to be mapped for, 0 for none.
unsigned shallow_wanted;

// The start of the line that holds block offset `at`.
inline std::size_t line_start_of(std::size_t at) {
    if (at == 0) return 0;
    std::size_t word = (at - 1) / 64;
    std::uint64_t bits = feed_map[word] & (~std::uint64_t{0} >> (63 - (at - 1) % 64));
    while (bits == 0) {
        if (word == 0) return 0;
        bits = feed_map[--word];
    }
    return 64 * word + 64 - static_cast<std::size_t>(__builtin_clzll(bits));
}

// The second byte of the line that starts at `at`: its depth byte, for a
// record.
inline unsigned depth_byte_at(std::size_t at) { return static_cast<unsigned char>(block[at + 1]); }

// The places of word `word` of the block that hold the second byte of a
// line: two after a line feed, and byte 1 of the block.
inline std::uint64_t depth_places(std::size_t word) {
    const std::uint64_t before = word == 0 ? std::uint64_t{1} << 63 : feed_map[word - 1];
    return (feed_map[word] << 2) | (before >> 62);
}

#if ZERA2_SCANS_AVX2
constexpr int lanes = 32;
using Bytes = char __attribute__((vector_size(32)));
using UnsignedBytes = unsigned char __attribute__((vector_size(32)));
inline std::uint64_t mask_of(Bytes bytes) {
    return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb256(bytes));
}
#elif ZERA2_SCANS_SSE2
constexpr int lanes = 16;
using Bytes = char __attribute__((vector_size(16)));
using UnsignedBytes = unsigned char __attribute__((vector_size(16)));
inline std::uint64_t mask_of(Bytes bytes) {
    return static_cast<unsigned>(__builtin_ia32_pmovmskb128(bytes)) & 0xFFFF;
}
#else
constexpr int lanes = 16;  // bytes the scalar loops take at a time
#endif

struct WordMaps {
    std::uint64_t feeds;
    std::uint64_t odds;  // bytes below 10 and "/", wherever they stand
    std::uint64_t probes;
};

// The maps of the 64 bytes at `at`.
template <bool with_probe>
inline WordMaps map_word(const char* at) {
    WordMaps maps{0, 0, 0};
#if ZERA2_SCANS_SSE2
    for (int part = 0; part < 64 / lanes; ++part) {
        const char* from = at + lanes * part;
        Bytes chunk;
        std::memcpy(&chunk, from, lanes);
        maps.feeds |= mask_of(chunk == '\n') << (lanes * part);
        maps.odds |=
            mask_of(reinterpret_cast<Bytes>(reinterpret_cast<UnsignedBytes>(chunk) < '\n') | (chunk == '/'))
            << (lanes * part);
        if constexpr (with_probe) {
            Bytes first, second;
            std::memcpy(&first, from + probe.first, lanes);
            std::memcpy(&second, from + probe.second, lanes);
            Bytes both = ((first | probe.first_fold) == probe.first_byte) &
                         ((second | probe.second_fold) == probe.second_byte);
            maps.probes |= mask_of(both) << (lanes * part);
        }
    }
#else
    for (int i = 0; i < 64; ++i) {
        maps.feeds |= static_cast<std::uint64_t>(at[i] == '\n') << i;
        maps.odds |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i]) < '\n' || at[i] == '/')
                     << i;
        if constexpr (with_probe)
            maps.probes |=
                static_cast<std::uint64_t>((at[i + probe.first] | probe.first_fold) == probe.first_byte &&
                                           (at[i + probe.second] | probe.second_fold) == probe.second_byte)
                << i;
    }
#endif
    return maps;
}

// The bytes of the 64 at `at` that are at most `most`.
inline std::uint64_t bytes_at_most(const char* at, unsigned most) {
    std::uint64_t fit = 0;
#if ZERA2_SCANS_SSE2
    for (int part = 0; part < 64 / lanes; ++part) {
        UnsignedBytes chunk;
        std::memcpy(&chunk, at + lanes * part, lanes);
        fit |= mask_of(reinterpret_cast<Bytes>(chunk <= static_cast<unsigned char>(most))) << (lanes * part);
    }
#else
    for (int i = 0; i < 64; ++i)
        fit |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i]) <= most) << i;
#endif
    return fit;
}

// The bytes of the 64 at `at` that lie in [tree_root_depth, most]: the depth
// bytes no deeper than `most`, and rarely a byte of a name (not the marks,
// which are mostly 0).
inline std::uint64_t depth_bytes_at_most(const char* at, unsigned most) {
    std::uint64_t fit = 0;
#if ZERA2_SCANS_SSE2
    const unsigned char span = static_cast<unsigned char>(most - tree_root_depth);
    for (int part = 0; part < 64 / lanes; ++part) {
        UnsignedBytes chunk;
        std::memcpy(&chunk, at + lanes * part, lanes);
        chunk -= static_cast<unsigned char>(tree_root_depth);
        fit |= mask_of(reinterpret_cast<Bytes>(chunk <= span)) << (lanes * part);
    }
#else
    for (int i = 0; i < 64; ++i) {
        const unsigned byte = static_cast<unsigned char>(at[i]);
        fit |= static_cast<std::uint64_t>(byte >= tree_root_depth && byte <= most) << i;
    }
#endif
    return fit;
}

// True when one of the 128 bytes at `at` lies in [tree_root_depth, most].
inline bool any_depth_byte_at_most(const char* at, unsigned most) {
#if ZERA2_SCANS_SSE2
    const unsigned char span = static_cast<unsigned char>(most - tree_root_depth);
    Bytes any = {};
    for (int part = 0; part < 128 / lanes; ++part) {
        UnsignedBytes chunk;
        std::memcpy(&chunk, at + lanes * part, lanes);
        chunk -= static_cast<unsigned char>(tree_root_depth);
        any |= reinterpret_cast<Bytes>(chunk <= span);
    }
    return mask_of(any) != 0;
#else
    return (depth_bytes_at_most(at, most) | depth_bytes_at_most(at + 64, most)) != 0;
#endif
}

template <bool with_probe, bool with_shallow>
void map_words_of_block() {
    const std::size_t last = block_end / 64;
    std::uint64_t previous_feeds = std::uint64_t{1} << 63;  // as if a line ended just before
    for (std::size_t word = 0; word <= last; ++word) {
        WordMaps maps = map_word<with_probe>(block + 64 * word);
        const std::uint64_t here = maps.feeds;
        // The bytes one, two and three places after a line feed.
        std::uint64_t after_one = (here << 1) | (previous_feeds >> 63);
        std::uint64_t after_two = (here << 2) | (previous_feeds >> 62);
        std::uint64_t after_three = (here << 3) | (previous_feeds >> 61);
        feed_map[word] = here;
        odd_map[word] = (maps.odds & ~after_one) | (here & (after_one | after_two | after_three));
        if constexpr (with_probe) probe_map[word] = maps.probes;
        if constexpr (with_shallow)
            shallow_map[word] = after_two & bytes_at_most(block + 64 * word, shallow_most);
        previous_feeds = here;
    }
    const std::uint64_t sentinel = std::uint64_t{1} << (block_end % 64);
    odd_map[last] = (odd_map[last] & (sentinel - 1)) | sentinel;
    if constexpr (with_probe) probe_map[last] |= sentinel;
}

// True when the block's probe_map is set; a block read with the list
// already full, for a fragment without a "*", is searched without it: the
// search then looks at few lines, and the search for an occurrence from
// them ends soon.
bool probe_mapped;

void map_block() {
    probe_mapped = probe.active && (candidate_count < max_candidates || probe.mark);
    shallow_most = probe_mapped ? 0 : shallow_wanted;
    if (probe_mapped)
        map_words_of_block<true, false>();
    else if (shallow_most != 0)
        map_words_of_block<false, true>();
    else
        map_words_of_block<false, false>();
}

// The first set bit of `map` at or after `at`; the caller knows there is one.
inline std::size_t next_bit(const std::uint64_t* map, std::size_t at) {
    std::size_t word = at / 64;
    std::uint64_t bits = map[word] & (~std::uint64_t{0} << (at % 64));
    while (bits == 0) bits = map[++word];
    return 64 * word + lowest_bit(bits);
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
                int stop = static_cast<int>(lowest_bit(feeds));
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

// The start of the last line that starts in [low, high) (both starts of
// lines, the lines between them sound) and whose second byte is at most
// `most`, or high when there is none.
std::size_t last_line_at_most(std::size_t low, std::size_t high, unsigned most) {
    if (low >= high || most < tree_root_depth) return high;
    // The second bytes of those lines stand in [low + 1, high + 1).
    const std::size_t first = low + 1;
    std::size_t word = high / 64;
    std::uint64_t range = ~std::uint64_t{0} >> (63 - high % 64);
    if (most <= shallow_most) {
        // The lines no deeper than shallow_most are marked: those of them
        // that are deeper than `most` are passed one by one.
        for (;; --word, range = ~std::uint64_t{0}) {
            if (first > 64 * word) range &= ~std::uint64_t{0} << (first - 64 * word);
            for (std::uint64_t bits = shallow_map[word] & range; bits != 0;) {
                const std::size_t top = 63 - static_cast<std::size_t>(__builtin_clzll(bits));
                if (static_cast<unsigned char>(block[64 * word + top]) <= most) return 64 * word + top - 1;
                bits &= ~(std::uint64_t{1} << top);
            }
            if (64 * word <= first) return high;
        }
    }
    for (;; --word, range = ~std::uint64_t{0}) {
        if (first > 64 * word) range &= ~std::uint64_t{0} << (first - 64 * word);
        const std::uint64_t fit = depth_bytes_at_most(block + 64 * word, most) & range;
        if (fit != 0) {
            const std::uint64_t places = fit & depth_places(word);
            if (places != 0) return 64 * word + 62 - static_cast<std::size_t>(__builtin_clzll(places));
        }
        if (64 * word <= first) return high;
        // Two words at a time, while no byte of theirs may be one.
        while (word >= 2 && 64 * (word - 2) > first && !any_depth_byte_at_most(block + 64 * (word - 2), most))
            word -= 2;
    }
}

// The start of the first line that starts in [low, high) (both starts of
// lines, the lines between them sound) and whose second byte is at most
// `most`, or high when there is none.
std::size_t first_line_at_most(std::size_t low, std::size_t high, unsigned most) {
    if (low >= high || most < tree_root_depth) return high;
    const std::size_t first = low + 1;
    std::size_t word = first / 64;
    std::uint64_t range = ~std::uint64_t{0} << (first % 64);
    if (most <= shallow_most) {
        for (;; ++word, range = ~std::uint64_t{0}) {
            for (std::uint64_t bits = shallow_map[word] & range; bits != 0; bits &= bits - 1) {
                const std::size_t place = 64 * word + lowest_bit(bits);
                if (place > high) return high;
                if (static_cast<unsigned char>(block[place]) <= most) return place - 1;
            }
            if (64 * word + 64 > high) return high;
        }
    }
    for (;; ++word, range = ~std::uint64_t{0}) {
        const std::uint64_t fit = depth_bytes_at_most(block + 64 * word, most) & range;
        if (fit != 0) {
            const std::uint64_t places = fit & depth_places(word);
            if (places != 0) {
                const std::size_t place = 64 * word + lowest_bit(places);
                return place <= high ? place - 1 : high;
            }
        }
        if (64 * word + 64 > high) return high;
        // Two words at a time, while no byte of theirs may be one and a
        // line that starts in them would still be before `high`.
        while (64 * word + 192 <= high && !any_depth_byte_at_most(block + 64 * (word + 1), most)) word += 2;
    }
}

// --- Searching ------------------------------------------------------------------

// True when block[at, at + length) is `fragment` (upper case) but for the
// case of letters.
bool block_holds(std::size_t at, const char* fragment, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (upper.byte[static_cast<unsigned char>(block[at + i])] != static_cast<unsigned char>(fragment[i]))
            return false;
    return true;
}

// The first occurrence of `fragment` (at least one byte, upper case, the
// probe active) in block[.., block_end), letters matched in either case,
// that starts at or after `from`; block_end when there is none.
std::size_t find_in_block(std::size_t from, const char* fragment, std::size_t length) {
    if (length > block_end || from > block_end - length) return block_end;
    const std::size_t last = block_end - length;  // the last start that fits
    if (!probe_mapped) {
        // The probe bytes looked for here, a vector of starts at a time;
        // the loads reach past the data into the slack.
        for (std::size_t at = from; at <= last; at += 64) {
            std::uint64_t starts = map_word<true>(block + at).probes;
            for (; starts != 0; starts &= starts - 1) {
                std::size_t start = at + lowest_bit(starts);
                if (start > last) return block_end;
                if (block_holds(start, fragment, length)) return start;
            }
        }
        return block_end;
    }
    std::size_t word = from / 64;
    std::uint64_t starts = probe_map[word] & (~std::uint64_t{0} << (from % 64));
    for (;;) {
        while (starts == 0) starts = probe_map[++word];  // stops at the sentinel
        std::size_t start = 64 * word + lowest_bit(starts);
        if (start > last) return block_end;
        if (block_holds(start, fragment, length)) return start;
        starts &= starts - 1;
    }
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
        if (std::memcmp(mirror + position + 1, fragment + 1, length - 1) == 0)
            return static_cast<int>(position);
        from = position + 1;
    }
    return -1;
}

void take_reference() {
    if (platform_current_dir(reference, sizeof reference) != 0) std::strcpy(reference, "/");
    for (char* at = reference; *at != '\0'; ++at)
        *at = static_cast<char>(upper.byte[static_cast<unsigned char>(*at)]);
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

// What score_path gives with `base` for the path of levels 1 .. `level`,
// read from the levels as they stand, written out or not: the path from its
// fourth character ("name/name/...") against the reference from its second,
// less 3 for every "/" up to the first difference, plus 5 on another drive
// than the current one.
int score_levels(std::size_t level, int base) {
    int score = base;
    const unsigned char* ref = reinterpret_cast<const unsigned char*>(reference) + 1;
    if (reference[0] != '\0') {
        // The "/" before the first name that is written is the path's third
        // character, which is not compared; a level that writes nothing
        // (the empty one above a first record that claims to be deeper)
        // does not count.
        bool first = true;
        for (std::size_t k = 1; k <= level; ++k) {
            std::size_t cut = levels.end_of[k - 1];
            if (levels.end_of[k] == cut) continue;
            if (!first) {
                if (*ref != '/') goto compared;
                score -= shared_level_credit;
                ++ref;
            }
            first = false;
            const char* name = k <= levels.written ? work_path + cut + 1 : levels.name_of[k];
            std::size_t length = levels.end_of[k] - cut - 1;
            for (std::size_t i = 0; i < length; ++i, ++ref)
                if (upper.byte[static_cast<unsigned char>(name[i])] != *ref) goto compared;
        }
    }
compared:
    if (work_path[0] != current_drive) score += other_drive_cost;
    return score;
}

// The outcome of taking a run of sound records at once.
enum class Run { finished, too_long, uneven };

// A run of sound records found in the block: the lines that start in
// [at, past), and whether it ends with a hit to score (scored), which the
// records below it may share (shared), at hit_at in the block in the line
// that starts at hit_line.
struct RunScan {
    std::size_t past;
    bool scored;
    bool shared;
    std::size_t hit_at;
    std::size_t hit_line;
};

// One search of one open tree file for one fragment: the fragment, and what
// the records read so far have shown. Each part of the search is a member;
// run() reads the whole file.
//
// Invariants, checked by assert in the sanitizer and fuzz builds:
//  1. The levels end in order: end_of[k - 1] <= end_of[k] <= path_max_length
//     for every level k up to current_level, and written <= current_level.
//  2. block_start <= block_end <= block_size.
//  3. known_free never lies beyond the end of the current record's mirror
//     (end_of[current_level] - 2), so no search starts past text it has not
//     seen.
struct Search {
    const char* fragment;
    std::size_t fragment_length;
    // A mark is a "*" over a hit's first character; only a fragment that
    // holds a "*" can meet one again. For any other fragment no later
    // search starts at or before an earlier hit of the path, so its marks
    // need not be written.
    bool fragment_has_mark;
    // Without a "/" in the fragment, a hit lies inside one name.
    bool inside_names;
    Line line{};
    // The next occurrence of the fragment in the upper-cased block, or
    // block_end when there is none.
    std::size_t next_occurrence = 0;
    int depth = tree_root_depth;
    // Every mirror position before this one is known to start no
    // occurrence: earlier records searched it, and only what a record
    // rewrites, from its cut on, must be searched again.
    std::size_t known_free = 0;
    // A damaged record is skipped together with every following record
    // deeper than it, so nothing is attached to the wrong parent.
    int skip_below = -1;
    std::size_t current_level = 1;
    // The block moved since the last record: the occurrence and odd byte
    // found ahead are stale.
    bool block_moved = false;
    // True when the last record found no hit, or found one with no further
    // occurrence after it in its own name: the next record can only hit in
    // its own name, so the records whose names hold no occurrence of the
    // fragment are taken straight from the bit maps.
    bool settled = true;
    std::size_t next_odd = 0;
    // The "/"s of the reference after its first: the most levels a hit can
    // share with the current directory.
    std::size_t reference_slashes = 0;
    bool other_drive = false;
    // deepest_useful_depth() for the list's last key useful_for_key.
    int useful_for_key = 0;
    unsigned useful_depth = 0;

    void check_invariants() const {
        assert(current_level >= 1 && current_level < path_size);                                      // 1
        assert(levels.end_of[current_level - 1] <= levels.end_of[current_level]);                     // 1
        assert(levels.end_of[current_level] <= path_max_length);                                      // 1
        assert(levels.written <= current_level);                                                      // 1
        assert(block_start <= block_end && block_end <= block_size);                                  // 2
        assert(known_free + 2 <= levels.end_of[current_level] || levels.end_of[current_level] <= 2);  // 3
    }

    explicit Search(const char* wanted)
        : fragment(wanted),
          fragment_length(std::strlen(wanted)),
          fragment_has_mark(std::strchr(wanted, '*') != nullptr),
          inside_names(fragment_length > 0 && std::strchr(wanted, '/') == nullptr) {}

    // Reads the whole file: what read_tree_file does.
    int run();

    std::size_t find_occurrence(std::size_t from) const {
        return find_in_block(from, fragment, fragment_length);
    }

    // The names not yet written out stand in the block, which is about to
    // move: they go to work_path and the mirror first.
    void before_refill() {
        write_levels(current_level);
        block_moved = true;
    }

    // A run of sound records: the lines that start in [first, past) of the
    // block, the first no more than one below the search's depth. Going back
    // from the last one, the first line no deeper than a level is the
    // ancestor at that level, down to the lowest level of the run; the
    // ancestors' paths are summed once and become the levels. When each
    // ancestor so found stands exactly at its level, the last record has
    // the path the records one by one would give it, even where a line
    // between them claims to be more than one level deeper than the line
    // before (each ancestor is then the last line at most as deep as it,
    // taken as deep or deeper, before the next). Otherwise, or when the
    // last record's path does not fit, nothing is changed. Records of the
    // run outside the last one's path may have paths too long to keep: such
    // a record is skipped with the records below it, and the record after
    // them starts a new path at its own depth all the same.
    Run finish_run(std::size_t first, std::size_t past) {
        const std::size_t offset = tree_root_depth - 1;  // depth byte of level 0
        const std::size_t last = line_start_of(past - 1);
        const std::size_t last_level = depth_byte_at(last) - offset;
        std::size_t ancestor[path_size];
        std::size_t from_level = last_level;
        ancestor[last_level] = last;
        while (from_level > 1) {
            const unsigned parent_depth = static_cast<unsigned>(from_level - 1 + offset);
            std::size_t line = last_line_at_most(first, ancestor[from_level], parent_depth);
            if (line == ancestor[from_level]) break;
            if (depth_byte_at(line) != parent_depth) return Run::uneven;
            ancestor[--from_level] = line;
        }
        // Where the names stand, and the paths summed.
        std::size_t name_start[path_size];
        std::size_t name_end[path_size];
        std::size_t end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            name_start[level] = ancestor[level] + tree_name_offset;
            name_end[level] = next_bit(feed_map, name_start[level]);
            end += 1 + name_end[level] - name_start[level];
            if (end > path_max_length) return Run::too_long;
        }
        end = levels.end_of[from_level - 1];
        for (std::size_t level = from_level; level <= last_level; ++level) {
            end += 1 + name_end[level] - name_start[level];
            levels.end_of[level] = end;
            levels.name_of[level] = block + name_start[level];
        }
        if (levels.written >= from_level) levels.written = from_level - 1;
        block_start = name_end[last_level] + 1;
        depth = static_cast<int>(last_level + offset);
        current_level = last_level;
        known_free = first_window_reaching(end - 2, fragment_length);
        return Run::finished;
    }

    // The lowest score a hit at `level` with `base` can get: every "/" of
    // the reference credited, and the other drive's addition.
    bool may_enter(std::size_t level, int base) const {
        std::size_t credits = level - 1 < reference_slashes ? level - 1 : reference_slashes;
        return enters_list(lowest_score(base, static_cast<int>(credits), other_drive));
    }

    // The same for any hit below `level`: deeper levels may earn more
    // credits, up to the level one below the reference's last "/", each
    // credit worth more than the level costs.
    bool may_enter_below(std::size_t level) const {
        std::size_t lowest_level = level + 1 > reference_slashes + 1 ? level + 1 : reference_slashes + 1;
        return may_enter(lowest_level, static_cast<int>(lowest_level + tree_root_depth - 1) - 1);
    }

    // The same records one by one, up to the first damaged one: a record
    // that claims to be more than one level deeper than the one before is
    // its child.
    void take_quiet_records(std::size_t at, std::size_t limit) {
        int record_depth = depth;
        std::size_t level = 0;
        std::size_t end = 0;
        std::size_t written = levels.written;
        std::size_t word = at / 64;
        std::uint64_t feeds = feed_map[word] & (~std::uint64_t{0} << (at % 64));
        for (;;) {
            while (feeds == 0) feeds = feed_map[++word];
            std::size_t end_of_line = 64 * word + lowest_bit(feeds);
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
    }

    // With the list full: the deepest depth byte at which a line, or a line
    // below it, may hold a hit that enters; 0 when none may. Below the
    // level one under the reference's last "/", a level deeper costs more
    // than any credit it can earn, so the levels that may enter end there.
    // It changes only with the key of the list's last entry.
    unsigned deepest_useful_depth() {
        const int key = candidates[max_candidates - 1].key;
        if (key == useful_for_key && useful_depth != 0) return useful_depth;
        std::size_t level = reference_slashes + 1;
        useful_for_key = key;
        useful_depth = 0;
        if (!may_enter(level, static_cast<int>(level + tree_root_depth - 1) - 1)) return 0u;
        while (level + tree_root_depth - 1 < 255 &&
               may_enter(level + 1, static_cast<int>(level + tree_root_depth) - 1))
            ++level;
        useful_depth = static_cast<unsigned>(level + tree_root_depth - 1);
        return useful_depth;
    }

    // Takes records while the search stays settled, in runs of sound
    // records taken from the maps. A record whose own name holds the next
    // occurrence has its hit there; it joins the run when the hit cannot
    // enter the list even with the best closeness, nor, when its name holds
    // the fragment once more, can any hit of the records below it, which is
    // all such an occurrence serves. Otherwise it ends the run and is
    // scored from the levels. Leaves to the full way a damaged record, one
    // that claims to be more than one level deeper than the one before it
    // where that matters, one whose line is not whole in the block, a hit
    // that the records below it may share and, for a fragment with a "*",
    // every hit.
    //
    // Lines that claim to be more than one level deeper than the line
    // before are not looked for everywhere: where each run ends, the last
    // record's ancestors are checked to stand at their levels, and with the
    // list full, each line looked at (no deeper than the deepest useful
    // one) has the line after it checked. A line after a deeper one that
    // claims more is then, like the lines below it, deeper than useful
    // either way.
    void take_settled_records();

    // The run of sound records from `at` (see take_settled_records).
    RunScan scan_run(std::size_t at);

    // Scores the hit that ends a run just taken; false when the search is
    // no longer settled.
    bool score_run_end(const RunScan& run);

    // Takes the line just read the full way of the rules.
    void take_line();

    // Writes out the record just taken at `level` and searches its mirror
    // for a hit from `from`.
    void search_record(std::size_t level, std::size_t from, std::size_t mirror_cut, std::size_t mirror_end,
                       std::size_t name_length);
};

void Search::take_settled_records() {
    for (;;) {
        const std::size_t at = block_start;
        if (at >= block_end) return;
        if (next_odd < at) next_odd = next_bit(odd_map, at);
        if (next_occurrence < at + tree_name_offset) next_occurrence = find_occurrence(at + tree_name_offset);
        if (depth_byte_at(at) > static_cast<unsigned>(depth) + 1) return;
        const RunScan run = scan_run(at);
        if (run.past == at) return;
        if (finish_run(at, run.past) != Run::finished) {
            // A path too long among the last record's, or an ancestor
            // not at its level: record by record up to the hit, and the
            // full way from there.
            take_quiet_records(at, run.scored ? run.hit_line : run.past);
            if (run.scored) next_occurrence = run.hit_at;
            return;
        }
        if (!run.scored || !score_run_end(run)) return;
    }
}

RunScan Search::scan_run(const std::size_t at) {
    std::size_t start = at;    // the lines taken start in [at, start)
    bool scored = false;       // the run ends with a hit to score
    bool shared = false;       // ... that the records below it may share
    std::size_t hit_at = 0;    // that hit, in the block
    std::size_t hit_line = 0;  // where its line starts
    for (;;) {
        std::size_t end_of_line;
        if (candidate_count == max_candidates && !fragment_has_mark &&
            next_occurrence + fragment_length <= block_end) {
            // Only lines no deeper than the deepest useful one can
            // matter: the others, and the lines below them, are
            // taken whatever their names hold.
            const std::size_t clean = line_start_of(next_odd);  // the lines before it hold no odd byte
            const unsigned useful = deepest_useful_depth();
            shallow_wanted = useful;  // for the blocks still to come
            // Most often, with a deep useful depth, the next line.
            if (start >= clean || depth_byte_at(start) > useful)
                start = first_line_at_most(start, clean, useful);
            if (start == clean) break;
            end_of_line = next_bit(feed_map, start);
            // The line after it may not claim to be more than one
            // level deeper: the run then ends before that line.
            if (depth_byte_at(end_of_line + 1) > depth_byte_at(start) + 1 && end_of_line + 2 < next_odd)
                next_odd = end_of_line + 2;
            if (next_occurrence < start + tree_name_offset)
                next_occurrence = find_occurrence(start + tree_name_offset);
            if (next_occurrence + fragment_length > end_of_line) {
                if (next_occurrence + fragment_length > block_end) continue;  // taken the other way
                start = end_of_line + 1;
                continue;
            }
        } else {
            // The lines whose line feeds stand before `limit` hold no
            // occurrence and no odd byte.
            std::size_t limit = next_occurrence + fragment_length;
            if (limit > next_odd) limit = next_odd;
            const std::size_t taken = line_start_of(limit);
            if (taken > start) start = taken;
            if (next_occurrence + fragment_length > block_end) break;
            if (next_occurrence < start + tree_name_offset) {
                // It began in a line now taken.
                next_occurrence = find_occurrence(start + tree_name_offset);
                continue;
            }
            end_of_line = next_bit(feed_map, start);
            if (end_of_line >= next_odd || end_of_line < next_occurrence + fragment_length ||
                fragment_has_mark)
                break;
        }
        // The line at `start` holds the occurrence in its name: its hit.
        const unsigned record_depth = depth_byte_at(start);
        hit_line = start;
        hit_at = next_occurrence;
        next_occurrence = find_occurrence(hit_at + 1);
        shared = next_occurrence + fragment_length <= end_of_line;
        const std::size_t level = record_depth - (tree_root_depth - 1);
        const int base = static_cast<int>(record_depth) - (hit_at == start + tree_name_offset ? 1 : 0);
        start = end_of_line + 1;
        if (may_enter(level, base) || (shared && may_enter_below(level))) {
            scored = true;
            break;
        }
    }
    return {start, scored, shared, hit_at, hit_line};
}

bool Search::score_run_end(const RunScan& run) {
    const std::size_t level = current_level;
    const std::size_t name = static_cast<std::size_t>(levels.name_of[level] - block);
    // The hit, in the mirror: the name starts after the "/" at cut - 2.
    const std::size_t hit = levels.end_of[level - 1] - 1 + (run.hit_at - name);
    const int score = score_levels(level, depth - (run.hit_at == name ? 1 : 0));
    // Into the list unless it is full of entries that rank at least
    // as well (it is sorted by key).
    if (enters_list(score)) {
        write_levels(level);
        add_candidate(score, static_cast<int>(hit) + 2, 0);
    }
    if (run.shared) {
        // Once more in this name: the records below may hit there.
        known_free = hit + 1;
        settled = false;
        return false;
    }
    return true;
}

void Search::take_line() {
    if (block_moved) {
        block_moved = false;
        if (inside_names) next_occurrence = find_occurrence(line.offset);
        next_odd = 0;
    }
    if (line.length < 2) return;  // a lone line feed holds no record at all
    int depth_byte = static_cast<unsigned char>(line.text[1]);
    if (skip_below >= 0) {
        if (depth_byte > skip_below) return;
        skip_below = -1;
    }
    std::size_t name_length = line.length > 3 ? line.length - 3 : 0;
    if (!line.complete || line.overlong || line.odd_name ||
        line.length > static_cast<std::size_t>(tree_max_line) || name_length == 0 ||
        depth_byte < tree_root_depth) {
        skip_below = depth_byte > depth ? depth + 1 : depth_byte;
        settled = false;
        return;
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
        return;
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
            return;
        }
    }
    search_record(level, from, mirror_cut, mirror_end, name_length);
}

void Search::search_record(std::size_t level, std::size_t from, std::size_t mirror_cut,
                           std::size_t mirror_end, std::size_t name_length) {
    write_levels(level);
    int hit = 0;
    if (fragment_length > 0) hit = find_in_mirror(from, mirror_end, fragment, fragment_length);
    if (hit < 0) {
        known_free = first_window_reaching(mirror_end, fragment_length);
        settled = true;
        return;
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

int Search::run() {
    std::setvbuf(open_file, nullptr, _IONBF, 0);  // blocks go straight into the buffer
    block_start = block_end = 0;
    shallow_wanted = 0;
    block_at_end = block_failed = false;
    probe = inside_names ? probe_for(fragment, fragment_length) : Probe{};

    if (!next_line(line, [] {})) {
        // An empty file has no header; a file that cannot be read at all
        // keeps the error of the read.
        if (!block_failed) errno = ENODATA;
        return 1;
    }
    take_reference();
    if (inside_names) next_occurrence = find_occurrence(block_start);

    // The search starts as if after a record of depth 11 with an empty
    // name, so a first record that claims to be deeper is a level down.
    levels.end_of[0] = 2;
    levels.end_of[1] = 2;
    levels.written = 1;
    work_path[2] = '\0';
    mirror[0] = '\0';
    for (const char* at = reference + 1; *at != '\0'; ++at) reference_slashes += *at == '/' ? 1 : 0;
    other_drive = work_path[0] != current_drive;

    for (;;) {
        if (settled && inside_names && skip_below < 0) take_settled_records();
        if (!next_line(line, [this] { before_refill(); })) break;
        take_line();
        check_invariants();
    }
    return 0;
}

// Reads the open tree file for `fragment`: what search_tree_file does.
int read_tree_file(const char* fragment) { return Search(fragment).run(); }

}  // namespace
