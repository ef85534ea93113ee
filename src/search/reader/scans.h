// Part of the tree-file reader (see tree_reader_core.h): the byte scans,
// 64 bytes at a time, in vectors where the processor has them and in plain
// loops elsewhere (ZERA2_PLAIN_SCANS builds those on every processor).
// The only instruction-set #ifs of the reader are here; each scan equals
// its plain loop (tests/unit/byte_scans_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "search/reader/probe.h"
#include "tree/tree_file.h"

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

namespace {

using Word = std::uint64_t;
constexpr Word ones = 0x0101010101010101ULL;
constexpr Word highs = 0x8080808080808080ULL;
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The index of the lowest set bit of a word that has one.
inline std::size_t lowest_bit(std::uint64_t bits) { return static_cast<std::size_t>(__builtin_ctzll(bits)); }

// The high bit of every zero byte of `word` (and perhaps of bytes above the
// lowest one, which no caller looks at).
constexpr Word zero_bytes(Word word) { return (word - ones) & ~word & highs; }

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
    std::uint64_t suspects;  // bytes below 10 and "/", wherever they stand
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
        maps.suspects |=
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
        maps.suspects |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i]) < '\n' || at[i] == '/')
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

}  // namespace
