// The file of known directories: entries that come back as written (inode
// and change-time steps of every size and sign, unlisted entries among
// them), files that are damaged or malformed rejected, the checksum taken
// in pieces, and which change times prove a directory unchanged.
#include "tree/known_dirs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

bool same(const KnownDir& a, const KnownDir& b) {
    return a.state == b.state && a.inode == b.inode && a.change_time == b.change_time;
}

std::string describe(const KnownDir& dir) {
    return std::to_string(dir.state) + " " + std::to_string(dir.inode) + " " +
           std::to_string(dir.change_time);
}

KnownHeader some_header() {
    KnownHeader header;
    header.tree_size = 0x0102030405060708ULL;
    header.tree_checksum = 0xF1F2F3F4F5F6F7F8ULL;
    header.context = 42;
    header.build_start = -7;
    header.root_device = 0xFFFFFFFFFFFFFFFFULL;
    return header;
}

std::string file_of(const std::vector<KnownDir>& dirs, KnownHeader header = some_header()) {
    KnownWriter writer;
    for (const KnownDir& dir : dirs) writer.add(dir);
    EXPECT_EQ(writer.count(), dirs.size());
    return writer.file(header);
}

void expect_read_back(const std::vector<KnownDir>& written, const std::vector<KnownDir>& expected) {
    std::string bytes = file_of(written);
    KnownHeader header;
    std::vector<KnownDir> read;
    ASSERT_TRUE(read_known_file(bytes, header, read));
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(same(read[i], expected[i]))
            << i << ": " << describe(read[i]) << " for " << describe(expected[i]);
}

// A file of `entries` with a header that says `count` and a checksum that
// matches, so that only the entries' form can reject it.
std::string raw_file(const std::string& entries, std::uint64_t count) {
    Checksum sum;
    sum.add(entries.data(), entries.size());
    std::string out = "ZERA2KD1";
    for (std::uint64_t field : {std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0},
                                std::uint64_t{0}, count, sum.value()})
        for (int i = 0; i < 8; ++i) out += static_cast<char>((field >> (8 * i)) & 0xFF);
    return out + entries;
}

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

TEST(KnownDirs, HeaderComesBackWithItsCountAndChecksum) {
    std::string bytes = file_of({{KnownDir::trusted, 5, 6}, {}, {KnownDir::listed, 3, 1}});
    EXPECT_EQ(bytes.substr(0, 8), "ZERA2KD1");
    KnownHeader header;
    std::vector<KnownDir> dirs;
    ASSERT_TRUE(read_known_file(bytes, header, dirs));
    EXPECT_EQ(header.tree_size, 0x0102030405060708ULL);
    EXPECT_EQ(header.tree_checksum, 0xF1F2F3F4F5F6F7F8ULL);
    EXPECT_EQ(header.context, 42U);
    EXPECT_EQ(header.build_start, -7);
    EXPECT_EQ(header.root_device, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(header.count, 3U);
}

TEST(KnownDirs, StepsOfEverySizeAndSign) {
    expect_read_back(
        {
            {KnownDir::trusted, 1000, 1'700'000'000'123'456'789},
            {KnownDir::listed, 999, 1'700'000'000'123'456'788},  // one down each
            {},                                                  // unlisted: the next step is from 999
            {KnownDir::trusted, 1ULL << 40, -5},                 // before 1970
            {KnownDir::trusted, 2, int64_max},
            {KnownDir::listed, 3, int64_min},  // the widest change-time step there is
            {KnownDir::trusted, 0, 0},
            {},
            {},
            {KnownDir::trusted, (1ULL << 61) - 1, int64_max},  // the widest inode step written
        },
        {
            {KnownDir::trusted, 1000, 1'700'000'000'123'456'789},
            {KnownDir::listed, 999, 1'700'000'000'123'456'788},
            {},
            {KnownDir::trusted, 1ULL << 40, -5},
            {KnownDir::trusted, 2, int64_max},
            {KnownDir::listed, 3, int64_min},
            {KnownDir::trusted, 0, 0},
            {},
            {},
            {KnownDir::trusted, (1ULL << 61) - 1, int64_max},
        });
}

TEST(KnownDirs, InodeStepsTooWideToWriteAreUnlisted) {
    // The steps are taken from the last entry written as listed.
    expect_read_back(
        {
            {KnownDir::trusted, 10, 1},
            {KnownDir::trusted, 10 + (1ULL << 61), 2},  // one too wide up
            {KnownDir::trusted, 11, 3},
            {KnownDir::trusted, 1, 4},                     // down
            {KnownDir::listed, 11 + (1ULL << 61) - 1, 5},  // widest up
            {KnownDir::trusted, 10, 6},                    // widest down but one
        },
        {
            {KnownDir::trusted, 10, 1},
            {},
            {KnownDir::trusted, 11, 3},
            {KnownDir::trusted, 1, 4},
            {},
            {KnownDir::trusted, 10, 6},
        });
}

TEST(KnownDirs, RandomEntriesComeBack) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<KnownDir> dirs;
        // The first step is from 0.
        std::uint64_t inode = random() >> 8;
        std::int64_t change = static_cast<std::int64_t>(random());
        std::size_t count = random() % 300;
        for (std::size_t i = 0; i < count; ++i) {
            KnownDir dir;
            int kind = static_cast<int>(random() % 4);
            if (kind != 0) {
                dir.state = kind == 1 ? KnownDir::listed : KnownDir::trusted;
                // Small and large jumps, up and down, within what is written.
                std::uint64_t step = random() >> (random() % 2 == 0 ? 54 : 8);
                // Up or down, staying below 2^60, well within what an entry holds.
                std::uint64_t next = random() % 2 == 0 ? inode + step : inode - step;
                if (next >= (1ULL << 60)) next = inode - step;
                if (next >= (1ULL << 60)) next = inode + step;
                inode = next;
                change = random() % 8 == 0 ? static_cast<std::int64_t>(random())
                                           : change + static_cast<std::int64_t>(random() % 2000) - 1000;
                dir.inode = inode;
                dir.change_time = change;
            }
            dirs.push_back(dir);
        }
        SCOPED_TRACE(round);
        expect_read_back(dirs, dirs);
    }
}

TEST(KnownDirs, TheEntriesEncoding) {
    // 0x0B: inode step zigzag 2 (+1) and flags 3; 0x04: change step +2;
    // 0x09: inode step zigzag 2 (+1), flag 1; 0x03: change step -2.
    std::vector<KnownDir> dirs;
    KnownHeader header;
    ASSERT_TRUE(read_known_file(raw_file(std::string("\x0B\x04\x00\x09\x03", 5), 3), header, dirs));
    ASSERT_EQ(dirs.size(), 3U);
    EXPECT_TRUE(same(dirs[0], {KnownDir::trusted, 1, 2})) << describe(dirs[0]);
    EXPECT_TRUE(same(dirs[1], {})) << describe(dirs[1]);
    EXPECT_TRUE(same(dirs[2], {KnownDir::listed, 2, 0})) << describe(dirs[2]);
    ASSERT_TRUE(read_known_file(raw_file("", 0), header, dirs));
    EXPECT_TRUE(dirs.empty());
}

TEST(KnownDirs, MalformedEntriesWithAGoodChecksumAreRejected) {
    struct Case {
        const char* what;
        std::string entries;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"flags without the listed bit", std::string("\x02\x00", 2), 1},
        {"listed without a change time", "\x01", 1},
        {"a varint cut short", "\x80", 1},
        {"a change time cut short", "\x01\x80", 1},
        {"a varint beyond 64 bits", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x00", 1},
        {"fewer entries than counted", std::string("\x00", 1), 2},
        {"more bytes than the entries", std::string("\x00\x00", 2), 1},
        {"a count beyond the bytes", std::string("\x00", 1), 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const Case& c : cases) {
        KnownHeader header;
        std::vector<KnownDir> dirs;
        EXPECT_FALSE(read_known_file(raw_file(c.entries, c.count), header, dirs)) << c.what;
    }
}

TEST(KnownDirs, DamagedFilesAreRejected) {
    std::vector<KnownDir> written;
    for (std::uint64_t i = 0; i < 40; ++i)
        written.push_back({i % 3 == 0 ? KnownDir::listed : KnownDir::trusted, 100 + i * 7,
                           static_cast<std::int64_t>(1'000'000'007 * i)});
    const std::string good = file_of(written);
    KnownHeader header;
    std::vector<KnownDir> dirs;
    ASSERT_TRUE(read_known_file(good, header, dirs));
    // Every length short of the whole, and one byte more.
    for (std::size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(read_known_file(good.substr(0, length), header, dirs)) << length;
    EXPECT_FALSE(read_known_file(good + '\0', header, dirs));
    // Each bit of the magic, the count, the entries' checksum and the
    // entries (the other fields are the caller's to compare).
    for (std::size_t at = 0; at < good.size(); ++at) {
        if (at >= 8 && at < 48) continue;
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
            EXPECT_FALSE(read_known_file(bad, header, dirs)) << at << " bit " << bit;
        }
    }
}

TEST(KnownDirs, ChecksumInPiecesOfAnySize) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 37 + 11);
    Checksum whole;
    whole.add(data.data(), data.size());
    for (std::size_t piece : {1, 3, 63, 64, 65, 128, 299}) {
        Checksum pieces;
        for (std::size_t at = 0; at < data.size(); at += piece)
            pieces.add(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(pieces.value(), whole.value()) << piece;
    }
    // A byte more, a byte less, a zero byte at the end, a bit changed.
    for (const std::string& other :
         {data + '\0', data.substr(0, 299), data.substr(1), std::string(300, '\0')}) {
        Checksum sum;
        sum.add(other.data(), other.size());
        EXPECT_NE(sum.value(), whole.value()) << other.size();
    }
    for (std::size_t at = 0; at < data.size(); at += 7) {
        std::string other = data;
        other[at] = static_cast<char>(other[at] ^ 0x10);
        Checksum sum;
        sum.add(other.data(), other.size());
        EXPECT_NE(sum.value(), whole.value()) << at;
    }
}

TEST(KnownDirs, WhichChangeTimesAreSettled) {
    // (change time, build start, settled) in nanoseconds: 50 ms for a time
    // with nanoseconds, 1.05 s for one of whole seconds.
    struct Case {
        std::int64_t change;
        std::int64_t start;
        bool settled;
    };
    const Case cases[] = {
        {9'949'999'999, 10'000'000'000, true},
        {9'950'000'000, 10'000'000'000, false},  // exactly 50 ms before
        {9'950'000'001, 10'000'000'000, false},
        {10'000'000'001, 10'000'000'000, false},  // after the start
        {8'000'000'000, 9'050'000'001, true},
        {8'000'000'000, 9'050'000'000, false},   // whole seconds, exactly 1.05 s before
        {9'000'000'000, 10'000'000'000, false},  // whole seconds, 1 s before
        {8'000'000'001, 9'050'000'000, true},    // one nanosecond past the second
        {1'700'000'000'000'000'000, 1'700'000'001'050'000'001, true},
        {1'700'000'000'000'000'000, 1'700'000'001'050'000'000, false},
        {1'700'000'000'123'456'789, 1'700'000'000'173'456'789, false},
        {1'700'000'000'123'456'789, 1'700'000'000'173'456'790, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_settled(c.change, c.start), c.settled) << c.change << " " << c.start;
}

}  // namespace
