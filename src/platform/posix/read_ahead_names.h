// What the read-ahead keeps of a listing: the names of its subdirectories,
// which a Read fills and a Node then holds until the walk closes it. For
// the files of the read-ahead (read_ahead.cpp and those beside it) only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace read_ahead::detail {

// The subdirectory names of one listing, each with its NUL, in chunks that
// grow to 32 KiB and are never copied again: a wide listing costs its names
// and four bytes a name, not twice that while a vector doubles.
struct Names {
    static constexpr std::size_t largest_chunk = 32768;
    static constexpr int offset_bits = 15;  // an offset into a chunk
    std::vector<std::unique_ptr<char[]>> chunks;
    std::vector<std::uint32_t> starts;  // chunk << offset_bits | offset
    std::size_t chunk_bytes = 0;        // of every chunk
    std::size_t used = 0;               // of the last chunk
    std::size_t room = 0;               // left in the last chunk

    std::size_t size() const { return starts.size(); }

    const char* at(std::size_t index) const {
        std::uint32_t start = starts[index];
        return chunks[start >> offset_bits].get() + (start & (largest_chunk - 1));
    }

    // Adds `name` of `length` bytes; throws std::bad_alloc.
    void add(const char* name, std::size_t length) {
        if (length + 1 > room) {
            std::size_t last = chunks.empty() ? 128 : used + room;
            std::size_t size = std::min(largest_chunk, std::max(2 * last, length + 1));
            if (chunks.size() >= (std::size_t{1} << (32 - offset_bits))) throw std::bad_alloc();
            chunks.reserve(chunks.size() + 1);
            chunks.emplace_back(new char[size]);
            chunk_bytes += size;
            used = 0;
            room = size;
        }
        starts.push_back(static_cast<std::uint32_t>((chunks.size() - 1) << offset_bits | used));
        std::memcpy(chunks.back().get() + used, name, length + 1);
        used += length + 1;
        room -= length + 1;
    }

    // The bytes held.
    std::size_t held() const {
        return chunk_bytes + starts.capacity() * sizeof(std::uint32_t) +
               chunks.capacity() * sizeof(std::unique_ptr<char[]>);
    }

    void clear() {
        std::vector<std::unique_ptr<char[]>>().swap(chunks);
        std::vector<std::uint32_t>().swap(starts);
        chunk_bytes = used = room = 0;
    }
};

}  // namespace read_ahead::detail
