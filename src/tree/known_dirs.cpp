// The file of known directories: its checksum, its entries' encoding and
// the rule of which change times prove a directory unchanged.
#include "tree/known_dirs.h"

#include <cstring>
#include <new>

namespace {

// Turns the directories of a build into one string of bytes and back. KnownWriter codes each entry
// as a step from the last one coded, and its file method puts the header before them, with their
// count and checksum. read_known_file checks that header, then replays the steps, so both sides
// must move their running inode and change time at the same entries and keep the header fields in
// one order.
constexpr char magic[8] = {'Z', 'E', 'R', 'A', '2', 'K', 'D', '1'};
constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t state, std::uint64_t word) {
    state = (state ^ word) * multiplier;
    return state ^ (state >> 29);
}

std::uint64_t load64(const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// Lowest byte first, by shifts, so the bytes are the same on every processor; load64 undoes it.
void store64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
void put_varint(std::vector<unsigned char>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<unsigned char>(value));
}

// A varint at `at`, before `end`; false when it runs past the end or is
// longer than 64 bits.
bool get_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at == end) return false;
        unsigned char byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Reads the difference, taken modulo 2^64, as signed and moves the sign to bit 0, so that small
// steps either way stay short: 1 gives 2, -1 gives 1, -2 gives 3.
std::uint64_t zigzag(std::uint64_t difference) { return (difference << 1) ^ (0 - (difference >> 63)); }

std::uint64_t unzigzag(std::uint64_t value) { return (value >> 1) ^ (0 - (value & 1)); }

}  // namespace

void Checksum::mix_block() {
    for (int i = 0; i < 8; ++i) state_ = mix(state_, load64(block_ + 8 * i));
    filled_ = 0;
}

// Mixes only full blocks of 64 bytes and keeps the rest in block_, so the sum does not depend on
// how the stream was cut into pieces.
void Checksum::add(const void* bytes, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    total_ += size;
    while (size > 0) {
        std::size_t part = sizeof block_ - filled_ < size ? sizeof block_ - filled_ : size;
        std::memcpy(block_ + filled_, at, part);
        filled_ += part;
        at += part;
        size -= part;
        if (filled_ == sizeof block_) mix_block();
    }
}

std::uint64_t Checksum::value() const {
    std::uint64_t state = state_;
    // Bit 8 marks each leftover byte, so that a zero byte is mixed as 256, not as 0. The work is
    // on a copy of the state: more bytes may be added afterwards.
    for (std::size_t i = 0; i < filled_; ++i) state = mix(state, block_[i] | 0x100ULL);
    return mix(state, total_);
}

bool is_settled(std::int64_t change_time, std::int64_t build_start) {
    constexpr std::int64_t fine = 50'000'000;       // ns: a clock tick or ten
    constexpr std::int64_t coarse = 1'050'000'000;  // a granularity of one second
    // With a build start of 10 s, a change at 9.2 s is settled (below 9.95 s), but one at exactly
    // 9 s is not (it would have to be below 8.95 s).
    std::int64_t margin = change_time % 1'000'000'000 != 0 ? fine : coarse;
    return change_time < build_start - margin;
}

void KnownWriter::add(const KnownDir& dir) {
    if (failed_) return;
    try {
        add_entry(dir);
    } catch (const std::bad_alloc&) {
        failed_ = true;
        // The last entry may be half written, so all are dropped; the swap also gives the memory
        // back, which clear need not do.
        std::vector<unsigned char>().swap(entries_);
    }
}

void KnownWriter::add_entry(const KnownDir& dir) {
    ++count_;
    if (dir.state == KnownDir::unlisted) {
        entries_.push_back(0);
        return;
    }
    std::uint64_t inode_step = zigzag(dir.inode - last_inode_);
    // The shift by two below needs the top two bits free. The last values stay as they are, since
    // the reader passes over a 0 without moving its own.
    if (inode_step >> 62 != 0) {
        // Too far from the last to encode: listed again next time.
        entries_.push_back(0);
        return;
    }
    // Bit 0 is set in both cases, so a listed entry never starts with the 0 of an unlisted one. A
    // first entry with inode 5, trusted, gives 10 << 2 | 3 = 43.
    std::uint64_t flags = dir.state == KnownDir::trusted ? 3 : 1;
    put_varint(entries_, inode_step << 2 | flags);
    put_varint(entries_, zigzag(static_cast<std::uint64_t>(dir.change_time) -
                                static_cast<std::uint64_t>(last_change_)));
    last_inode_ = dir.inode;
    last_change_ = dir.change_time;
}

std::string KnownWriter::file(KnownHeader header) const {
    Checksum sum;
    sum.add(entries_.data(), entries_.size());
    header.count = count_;
    header.entries_checksum = sum.value();
    std::string out(magic, sizeof magic);
    out.reserve(known_header_size + entries_.size());
    for (std::uint64_t field : {header.tree_size, header.tree_checksum, header.context,
                                static_cast<std::uint64_t>(header.build_start), header.root_device,
                                header.count, header.entries_checksum})
        store64(out, field);
    out.append(reinterpret_cast<const char*>(entries_.data()), entries_.size());
    return out;
}

bool read_known_file(const std::string& bytes, KnownHeader& header, std::vector<KnownDir>& dirs) {
    if (bytes.size() < known_header_size || std::memcmp(bytes.data(), magic, sizeof magic) != 0) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + sizeof magic;
    std::uint64_t fields[7];
    for (std::uint64_t& field : fields) {
        field = load64(at);
        at += 8;
    }
    // Filled in before the entries are checked: after a false return, neither header nor dirs may
    // be relied on.
    header = KnownHeader{fields[0], fields[1], fields[2], static_cast<std::int64_t>(fields[3]),
                         fields[4], fields[5], fields[6]};
    const unsigned char* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    Checksum sum;
    sum.add(at, static_cast<std::size_t>(end - at));
    // Every entry takes at least a byte.
    if (sum.value() != header.entries_checksum || header.count > static_cast<std::uint64_t>(end - at))
        return false;
    // The check of count above bounds this allocation by the size of the file. Entries start as
    // unlisted, which a 0 leaves unchanged.
    dirs.assign(header.count, KnownDir{});
    std::uint64_t inode = 0, change = 0;
    for (KnownDir& dir : dirs) {
        std::uint64_t first, second;
        if (!get_varint(at, end, first)) return false;
        if (first == 0) continue;
        if ((first & 1) == 0 || !get_varint(at, end, second)) return false;
        inode += unzigzag(first >> 2);
        change += unzigzag(second);
        // KnownDir keeps 62 bits of the inode; a larger one would be cut to another directory's
        // number.
        if (inode >= known_inode_limit) return false;
        dir.state = (first & 2) != 0 ? KnownDir::trusted : KnownDir::listed;
        dir.inode = inode;
        dir.change_time = static_cast<std::int64_t>(change);
    }
    return at == end;
}

std::uint64_t context_hash(const std::string& text) {
    Checksum sum;
    sum.add(text.data(), text.size());
    return sum.value();
}
