// Part of the tree-file reader (see tree_reader_core.h): the upper-case
// table of every byte, and the fragment's probe, the two of its bytes that
// the block is mapped for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace {

// Upper-case image of every byte: a to z folded, everything else as it is.
struct UpperTable {
    unsigned char byte[256];
    constexpr UpperTable() : byte() {
        for (int i = 0; i < 256; ++i) byte[i] = static_cast<unsigned char>(ascii_upper(static_cast<char>(i)));
    }
};
constexpr UpperTable upper;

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

}  // namespace
