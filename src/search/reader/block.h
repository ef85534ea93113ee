// Part of the tree-file reader (see tree_reader_core.h): the block of the
// file being read, its bit maps (line feeds, bytes that may damage a
// record, probe hits, shallow depth bytes), its refill, and the walks over
// its lines.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "rank/candidates.h"
#include "search/reader/probe.h"
#include "search/reader/scans.h"
#include "tree/tree_file.h"

// The block's size; ZERA2_BLOCK_SIZE (a multiple of 64, at least 512) sets
// another for builds that test refills and lines across blocks.
#ifndef ZERA2_BLOCK_SIZE
#define ZERA2_BLOCK_SIZE ((1 << 16) - 64)
#endif

namespace {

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
struct alignas(4096) BlockPages {
    char before_block[64];
    char block[block_size + block_slack];
    std::uint64_t feed_map[map_words];
    std::uint64_t suspect_map[map_words];
    std::uint64_t probe_map[map_words];
    std::uint64_t shallow_map[map_words];
};
BlockPages pages;
char* const block = pages.block;
std::size_t block_start;  // the first byte not yet taken
std::size_t block_end;
bool block_at_end;
bool block_failed;

// One bit per byte of the block (bit i of word w for byte 64 w + i), for
// block[0, block_end]; byte 0 starts a line.
// - feed_map: the line feeds, the one after the data included;
// - suspect_map: the bytes that may make their record damaged, past the first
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
std::uint64_t* const feed_map = pages.feed_map;
std::uint64_t* const suspect_map = pages.suspect_map;
std::uint64_t* const probe_map = pages.probe_map;
std::uint64_t* const shallow_map = pages.shallow_map;
unsigned shallow_most;
// What shallow_most the next block is to be mapped for, 0 for none.
unsigned shallow_depth_for_next_block;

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
        suspect_map[word] = (maps.suspects & ~after_one) | (here & (after_one | after_two | after_three));
        if constexpr (with_probe) probe_map[word] = maps.probes;
        if constexpr (with_shallow)
            shallow_map[word] = after_two & bytes_at_most(block + 64 * word, shallow_most);
        previous_feeds = here;
    }
    const std::uint64_t sentinel = std::uint64_t{1} << (block_end % 64);
    suspect_map[last] = (suspect_map[last] & (sentinel - 1)) | sentinel;
    if constexpr (with_probe) probe_map[last] |= sentinel;
}

// True when the block's probe_map is set; a block read with the list
// already full, for a fragment without a "*", is searched without it: the
// search then looks at few lines, and the search for an occurrence from
// them ends soon.
bool probe_mapped;

void map_block() {
    probe_mapped = probe.active && (candidate_count < max_candidates || probe.mark);
    shallow_most = probe_mapped ? 0 : shallow_depth_for_next_block;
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
    std::size_t count = std::fread(block + block_end, 1, block_size - block_end, open_stream);
    block_end += count;
    if (count == 0) {
        block_at_end = true;
        block_failed = std::ferror(open_stream) != 0;
    }
    std::memset(block + block_end, 0, block_slack);
    block[block_end] = '\n';
    map_block();
}

// The line feed that ends the line at `at`; `suspect` is set when a NUL or a
// "/" comes before it (from `at` on). Stops at the line feed after the data.
const char* find_line_feed(const char* at, bool& suspect) {
    if constexpr (little_endian) {
        for (;; at += 8) {
            Word word;
            std::memcpy(&word, at, 8);
            Word feeds = zero_bytes(word ^ (ones * '\n'));
            Word suspects = zero_bytes(word) | zero_bytes(word ^ (ones * '/'));
            if (feeds != 0) {
                int stop = static_cast<int>(lowest_bit(feeds));
                if ((suspects & ((Word{1} << stop) - 1)) != 0) suspect = true;
                return at + stop / 8;
            }
            if (suspects != 0) suspect = true;
        }
    } else {
        for (; *at != '\n'; ++at)
            if (*at == '\0' || *at == '/') suspect = true;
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
    bool suspect_name;   // a NUL or a "/" after the first two bytes
};

// Takes the next line. Before the block is refilled, `before_refill` runs,
// since the lines taken so far are about to move.
template <typename BeforeRefill>
bool next_line(Line& line, BeforeRefill before_refill) {
    for (;;) {
        const char* text = block + block_start;
        std::size_t available = block_end - block_start;
        if (available == 0 && block_at_end) return false;
        bool suspect = false;
        const char* feed;
        if (available >= 1 && text[0] == '\n')
            feed = text;
        else if (available >= 2 && text[1] == '\n')
            feed = text + 1;
        else if (available >= 2)
            feed = find_line_feed(text + 2, suspect);
        else
            feed = block + block_end;
        if (feed < block + block_end) {
            line = {text, static_cast<std::size_t>(feed - text) + 1, block_start, true, false, suspect};
            block_start += line.length;
            return true;
        }
        if (block_at_end) {
            line = {text, available, block_start, false, false, suspect};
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

}  // namespace
