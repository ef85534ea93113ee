// What a build knew of each directory it recorded, kept beside the tree
// file (DirTree.kiv.state) so that the next build lists only what changed:
// the directory's identity (inode and change time) as read by the listing
// that gave its subdirectories, and whether that proves it unchanged later.
//
// File:   header   8 bytes "ZERA2KD1", then little-endian 64-bit fields:
//                  size and checksum of the tree file it belongs to, the
//                  hash of the walk's context, the build's start (ns since
//                  1970), the device of the drive's root, the number of
//                  entries and the checksum of the entries
//         entries  one per directory in the tree file's order, the drive's
//                  root first: a single 0 for one that was not listed, else
//                  two varints, zigzag(inode - previous inode) << 2 | flags
//                  (bit 0 set, bit 1 trusted) and zigzag(ctime - previous
//                  ctime), "previous" being the last listed entry's
//                  values (0 before the first)
//
// A trusted entry is one whose directory was listed whole on the root's
// device, and whose change time lies before the build's start by more
// than the clock's and the file system's granularity: any later change
// stamps another time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A 64-bit checksum of a stream of bytes, added in pieces of any size.
class Checksum {
   public:
    void add(const void* bytes, std::size_t size);
    std::uint64_t value() const;

   private:
    void mix_block();
    std::uint64_t state_ = 0x6A09E667F3BCC908ULL;
    std::uint64_t total_ = 0;
    unsigned char block_[64] = {};
    std::size_t filled_ = 0;
};

// One directory as an entry holds it, in 16 bytes (a rebuild holds one per
// directory). An inode number of 2^62 or more is not held: such a
// directory is written as listed, never trusted.
struct KnownDir {
    enum : std::uint8_t { unlisted = 0, listed = 1, trusted = 3 };
    std::uint64_t state : 2 = unlisted;
    std::uint64_t inode : 62 = 0;
    std::int64_t change_time = 0;
};

constexpr std::uint64_t known_inode_limit = std::uint64_t{1} << 62;

// Whether a directory listed by a build that began at `build_start`, with
// this change time, can prove later that it did not change: a later change
// stamps at least the coarse clock's time (at most a tick behind) rounded
// down to the file system's granularity, of which a change time with
// nanoseconds shows it is finer than a second.
bool is_settled(std::int64_t change_time, std::int64_t build_start);

// The header's fields.
struct KnownHeader {
    std::uint64_t tree_size = 0;
    std::uint64_t tree_checksum = 0;
    std::uint64_t context = 0;
    std::int64_t build_start = 0;
    std::uint64_t root_device = 0;
    std::uint64_t count = 0;
    std::uint64_t entries_checksum = 0;
};

constexpr std::size_t known_header_size = 8 + 7 * 8;

// Collects the entries of a build in order, then gives the whole file.
class KnownWriter {
   public:
    // Adds the next entry; where memory runs out, the writer gives up and
    // has no file to give.
    void add(const KnownDir& dir);
    std::size_t count() const { return count_; }
    bool failed() const { return failed_; }
    // The file's bytes, for `header` (whose count and entries checksum it
    // fills in).
    std::string file(KnownHeader header) const;

   private:
    void add_entry(const KnownDir& dir);
    std::vector<unsigned char> entries_;
    std::size_t count_ = 0;
    bool failed_ = false;
    std::uint64_t last_inode_ = 0;
    std::int64_t last_change_ = 0;
};

// Reads a whole file: its header, and its entries into `dirs`. False for
// one that is damaged, of another version, or holds trailing bytes.
bool read_known_file(const std::string& bytes, KnownHeader& header, std::vector<KnownDir>& dirs);

// The hash of `text`, for the walk's context.
std::uint64_t context_hash(const std::string& text);
