// One directory read with no lock held, by a worker for a node it claimed
// or by the walk's own thread: the read and what it came to (Read), and the
// calls that open a directory beneath the walk's first one and list its
// subdirectories. Shared by the files of the read-ahead only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/read_ahead.h"
#include "platform/posix/read_ahead_names.h"

namespace read_ahead::detail {

// What a worker's read came to besides an error of the system.
constexpr int no_memory = -1;
constexpr int past_bound = -2;

// One directory read: by a worker for a node it claimed, or by the walk.
struct Read {
    Node* node = nullptr;
    enum class Outcome { listed, left_out, failed } outcome = Outcome::failed;
    int error = 0;  // listed: what cut it short; failed: why
    PlatformIdentity identity{};
    Names names;
    std::vector<Node*> children;
    std::size_t charged = 0;  // to the bound (4)
    bool stolen = false;      // the walk came to it first and reads it
};

// Reads the subdirectory names of the directory open as `fd` into `read`
// (see read_ahead_read.cpp).
int read_names(int fd, Read& read, bool ahead);

// Opens `relative` as a directory beneath the one open as `fd`, through no
// symbolic link; -1 with errno set when it cannot.
int open_beneath(int fd, const char* relative);

// Reads the directory `path` below the walk's first one into `read` (see
// read_ahead_read.cpp).
void read_listing(int base, std::size_t length, const std::string& path, Read& read, bool ahead);

}  // namespace read_ahead::detail
