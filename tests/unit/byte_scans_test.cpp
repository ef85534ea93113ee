// The tree-file reader's byte scans against plain loops over the same
// bytes, on random data and on the bytes at the edges of each test (line
// feeds, bytes below a line feed, "/", the depth bytes around the root's).
// In the plain-scans build (ZERA2_PLAIN_SCANS) the scans are loops too.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "search/reader/scans.h"

namespace {

// The AVX2 build of this test runs only where the processor has AVX2.
class ByteScans : public ::testing::Test {
   protected:
    void SetUp() override {
#if defined(__AVX2__)
        if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
#endif
    }
};

// 64 bytes to scan, and room after them for the probe's reach.
struct Bytes64 {
    char data[64 + probe_reach + 64];
};

Bytes64 random_bytes(std::mt19937& rng) {
    static const char edges[] = {'\n', '\t', 0,   1,   '/', 10,  11,     12,
                                 13,   'A',  'a', 'B', 'b', ' ', '\x80', '\xff'};
    Bytes64 bytes{};
    for (char& c : bytes.data) c = rng() % 2 ? edges[rng() % sizeof edges] : static_cast<char>(rng() % 256);
    return bytes;
}

TEST_F(ByteScans, MapWordEqualsPlainLoops) {
    std::mt19937 rng(18);
    const char* fragments[] = {"AB", "A", "B/A", "XYZZY", "A B"};
    for (const char* fragment : fragments) {
        probe = probe_for(fragment, std::strlen(fragment));
        for (int round = 0; round < 400; ++round) {
            const Bytes64 bytes = random_bytes(rng);
            const char* at = bytes.data;
            std::uint64_t feeds = 0, suspects = 0, probes = 0;
            for (int i = 0; i < 64; ++i) {
                const unsigned char byte = static_cast<unsigned char>(at[i]);
                feeds |= std::uint64_t{byte == '\n'} << i;
                suspects |= std::uint64_t{byte < '\n' || byte == '/'} << i;
                const bool first = (at[i + probe.first] | probe.first_fold) == probe.first_byte;
                const bool second = (at[i + probe.second] | probe.second_fold) == probe.second_byte;
                probes |= std::uint64_t{first && second} << i;
            }
            const WordMaps with = map_word<true>(at);
            const WordMaps without = map_word<false>(at);
            EXPECT_EQ(with.feeds, feeds);
            EXPECT_EQ(with.suspects, suspects);
            EXPECT_EQ(with.probes, probes) << fragment;
            EXPECT_EQ(without.feeds, feeds);
            EXPECT_EQ(without.suspects, suspects);
            EXPECT_EQ(without.probes, 0u);
        }
    }
}

TEST_F(ByteScans, DepthScansEqualPlainLoops) {
    std::mt19937 rng(19);
    for (int round = 0; round < 400; ++round) {
        const Bytes64 bytes = random_bytes(rng);
        const char* at = bytes.data;
        for (unsigned most : {11u, 12u, 13u, 40u, 200u, 255u}) {
            std::uint64_t at_most = 0, depths = 0, depths_next = 0;
            for (int i = 0; i < 64; ++i) {
                const unsigned byte = static_cast<unsigned char>(at[i]);
                const unsigned next = static_cast<unsigned char>(at[64 + i]);
                at_most |= std::uint64_t{byte <= most} << i;
                depths |= std::uint64_t{byte >= tree_root_depth && byte <= most} << i;
                depths_next |= std::uint64_t{next >= tree_root_depth && next <= most} << i;
            }
            EXPECT_EQ(bytes_at_most(at, most), at_most) << most;
            EXPECT_EQ(depth_bytes_at_most(at, most), depths) << most;
            EXPECT_EQ(any_depth_byte_at_most(at, most), (depths | depths_next) != 0) << most;
        }
    }
}

TEST_F(ByteScans, LowestBitAndZeroBytes) {
    for (int bit = 0; bit < 64; ++bit)
        EXPECT_EQ(lowest_bit(std::uint64_t{1} << bit | std::uint64_t{1} << 63), bit);
    // The lowest zero byte's high bit is always set; nothing below it is.
    for (int zero = 0; zero < 8; ++zero) {
        Word word = 0x4142434445464748ULL & ~(Word{0xFF} << (8 * zero));
        Word found = zero_bytes(word);
        EXPECT_NE(found & (Word{0x80} << (8 * zero)), 0u) << zero;
        EXPECT_EQ(found & ((Word{1} << (8 * zero)) - 1), 0u) << zero;
    }
}

}  // namespace
