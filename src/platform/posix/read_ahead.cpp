// The read-ahead of directory listings: a pool of worker threads that read
// the directories a depth-first walk will open next, while the walk works
// through what is already read. This file holds the walk's side: the calls
// that read_ahead.h declares, and the walk's own reads of a directory and
// its waits for a worker's.
//
// Every directory the read-ahead knows is a Node, keyed by its place in the
// walk's order: the indexes of the subdirectories on the way down to it, 4
// bytes each, so that a smaller key is a directory the walk opens sooner.
// A queue holds the nodes read so far whose subdirectories are not all
// claimed yet, keyed by their next unclaimed one; a worker claims the one
// of smallest key, reads it and queues it in turn. The walk takes a node
// that is read, waits for one being read, and reads one nobody has claimed
// itself, so it never waits for the queue.
//
// A worker's read is trusted only when it listed the directory whole, or
// when the directory is left out in silence; for any other outcome (out of
// descriptors or memory, a read error, the bound (4)) the walk's thread
// reads the directory once more itself and its outcome decides. No
// exception leaves the read-ahead: a thread that does not start leaves the
// walk to the others (or to the caller's own listing, when none started),
// and an allocation that fails is a failed read.
//
// What it allocates: a Node for every directory it knows (its drive path
// and key, its names in chunks, its table of children); up to 4,096 nodes
// let go (the litter, at most 1 MiB of what they hold), kept until a
// worker deletes them, off the walk's thread; the room of the queue and of
// the litter, once at the first walk; and for each worker a stack of
// 128 KiB, room to sweep the litter into, and up to 16 blank nodes
// (Spares) that it makes while it holds no lock. Nothing else: past these
// set amounts, the bound (4) is the memory read ahead. The workers start
// for each walk and stop when the walk closes its first directory, each
// with a descriptor table of its own (unshare(CLONE_FILES), then
// close_range) that holds only the walk's first directory, where the
// system allows it.
//
// The files beside this one: read_ahead_names.h, the names of a listing;
// read_ahead_read.h and .cpp, one directory read with no lock held;
// read_ahead_nodes.cpp, the nodes, the bound and the queue;
// read_ahead_pool.cpp, the workers; and read_ahead_state.h, what they all
// share, with the invariants (1-6) that the code refers to by number.
#include "platform/posix/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/posix/listings.h"
#include "platform/posix/read_ahead_read.h"
#include "platform/posix/read_ahead_state.h"

namespace read_ahead {
namespace detail {
namespace {

bool workers_failed;    // none would start: the caller lists alone
const Node* walk_root;  // the node of the walk's first directory, until the walk closes it

// ---- The walk's side (with `lock` held, let go while it reads) ------------

// Reads `node`, which the walk holds, on the walk's own thread, with
// `lock` let go meanwhile.
void read_by_walk(std::unique_lock<std::mutex>& held, Node* node) {
    assert(node->opened && !node->counted);  // 5
    node->state = Node::State::reading;
    held.unlock();
    Read read;
    read_listing(base_fd, base_length, node->path, read, false);
    held.lock();
    finish(node, read);
}

// Gives the walk the memory held ahead of it, when an allocation of its
// own failed: the bound shrinks, and every node read ahead below the
// directories the walk holds is dropped (3).
void relieve(Node* parent) {
    shrink_bound();
    for (Node* node = parent; node != nullptr; node = node->parent)
        for (std::size_t index = node->given; index < node->children.size(); ++index) drop_child(node, index);
}

// Reads `child` of `parent` on the walk's thread, once more after relief
// when memory ran out.
void read_by_walk(std::unique_lock<std::mutex>& held, Node* parent, Node* child) {
    read_by_walk(held, child);
    if (child->state == Node::State::failed && child->error == ENOMEM) {
        relieve(parent);
        read_by_walk(held, child);
    }
}

// Waits for a worker's read of `node`, which the walk holds.
void await(std::unique_lock<std::mutex>& held, Node* node) {
    if (node->state != Node::State::reading) return;
    walk_waits = true;
    awaited.store(node, std::memory_order_release);
    node_read.wait(held, [node] { return node->state != Node::State::reading; });
    awaited.store(nullptr, std::memory_order_relaxed);
    walk_waits = false;
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- The walk's calls (each takes `lock` itself) -------------------------

bool is_silent_error(int error) { return posix::is_silent_listing_error(error); }

bool enabled() {
    static int state = -1;
    if (state < 0) {
        state = 0;
        if (pool_size() > 1) {
            int fd = open_beneath(AT_FDCWD, ".");
            if (fd >= 0) {
                close(fd);
                state = 1;
            }
        }
    }
    return state == 1;
}

Node* open_walk(const char* path, int fd, Accept accept) {
    std::unique_lock<std::mutex> held(lock);
    // Nothing of an earlier walk is read any more once this one starts.
    walk_waits = true;
    node_read.wait(held, [] { return in_flight == 0; });
    walk_waits = false;
    // The workers of an earlier walk hold its first directory in tables of
    // their own: new ones start for this one, with this one's.
    if (worker_count > 0) {
        held.unlock();
        stop_workers();
        held.lock();
    }
    if (workers_failed) return nullptr;
    if (base_fd >= 0) close(base_fd);
    base_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (base_fd < 0) return nullptr;
    start_workers(pool_size());
    if (worker_count == 0) {
        workers_failed = true;
        return nullptr;
    }
    base_length = std::strlen(path);
    accept_listing = accept;
    Node* node;
    try {
        auto made = std::make_unique<Node>();
        made->path = path;
        node = made.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    node->refs = 1;  // the walk
    node->opened = true;
    node->bytes = base_bytes(node);
    walk_root = node;
    held.unlock();
    Read read;
    int error = read_names(fd, read, false);
    if (error != no_memory) {
        try {
            read.children.assign(read.names.size(), nullptr);
        } catch (const std::bad_alloc&) {
            error = no_memory;
        }
    }
    held.lock();
    if (error == no_memory) {
        walk_root = nullptr;
        unref(node);
        // The caller lists the directory itself, from its start.
        lseek(fd, 0, SEEK_SET);
        return nullptr;
    }
    read.outcome = Read::Outcome::listed;
    read.error = error;
    finish(node, read);
    wake_worker(held);
    held.unlock();
    close(fd);
    return node;
}

Node* open_child(Node* parent, const char* path) {
    std::unique_lock<std::mutex> held = lock_spinning(walk_spins);
    assert(parent->given > 0 && parent->opened);
    std::size_t index = parent->given - 1;
    parent->last_opened = index;
    if (parent->next_child <= index) parent->next_child = index + 1;
    assert(parent->next_child > index);  // 6
    [[maybe_unused]] const char* name = parent->names.at(index);
    [[maybe_unused]] std::size_t length = std::strlen(path), name_length = std::strlen(name);
    assert(length > name_length && std::strcmp(path + length - name_length, name) == 0);
    Node* child = parent->children[index];
    if (child == nullptr) {
        // Nobody has claimed it: the walk reads it itself.
        child = make_child(parent, index, false);
        if (child == nullptr) {
            relieve(parent);
            child = make_child(parent, index, false);
        }
        if (child == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        child->opened = true;
        ++child->refs;  // the walk
        read_by_walk(held, parent, child);
    } else {
        child->opened = true;
        ++child->refs;  // the walk
        if (child->state == Node::State::reading && !child->taken.exchange(true, std::memory_order_acq_rel)) {
            // Claimed, but its worker has not come to it yet: the walk
            // reads it rather than wait for the reads before it.
            uncount(child);  // 5
            read_by_walk(held, parent, child);
        }
        await(held, child);
        uncount(child);  // 5
        // A worker's read that is not trusted: the walk's read decides.
        if (child->state == Node::State::retry) read_by_walk(held, parent, child);
    }
    if (child->state != Node::State::ready) {
        int error = child->state == Node::State::failed ? child->error : 0;
        drop_child(parent, index);
        unref(child);
        wake_worker(held);
        errno = error;
        return nullptr;
    }
    wake_worker(held);
    return child;
}

PlatformIdentity identity(const Node* node) { return node->identity; }

int listing_error(const Node* node) {
    assert(node->opened && node->state == Node::State::ready);
    return node->error;
}

const char* last_given(const Node* node) {
    return node->given == 0 ? nullptr : node->names.at(node->given - 1);
}

const char* next_name(Node* node) {
    if (node->given > 0 && node->given - 1 != node->last_opened) {
        // The walk passed a subdirectory by: nothing below it is needed.
        std::unique_lock<std::mutex> held = lock_spinning(walk_spins);
        if (node->next_child < node->given) node->next_child = node->given;  // 6
        if (!node->children.empty()) drop_child(node, node->given - 1);
        wake_worker(held);
    }
    if (node->given >= node->names.size()) return nullptr;
    return node->names.at(node->given++);
}

void close_listing(Node* node) {
    std::unique_lock<std::mutex> held = lock_spinning(walk_spins);
    assert(node->opened && !node->counted);  // 5
    if (node->parent != nullptr) {
        Node* parent = node->parent;
        parent->children[node->slot] = nullptr;
        node->parent = nullptr;
        unref(node);  // the slot
    }
    bool walk_ends = node == walk_root;
    cancel(node);
    unref(node);  // the walk
    if (!walk_ends) {
        wake_worker(held);
        return;
    }
    // The walk is over: nothing more is read for it, and no thread or
    // descriptor of it outlives it (a drive stays free to unmount while a
    // menu waits for its key).
    walk_root = nullptr;
    held.unlock();
    stop_workers();
    held.lock();
    close(base_fd);
    base_fd = -1;
}

void read_only(Enters enters) { enters_ahead.store(enters, std::memory_order_relaxed); }

}  // namespace read_ahead
