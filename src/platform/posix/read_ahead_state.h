// The state of the read-ahead that its files share (read_ahead.cpp, the
// walk's side; read_ahead_nodes.cpp, the nodes, the bound and the queue;
// read_ahead_pool.cpp, the workers; read_ahead_read.cpp, one read): the
// Node, the queue's Item, the constants, the globals under `lock`, and the
// calls each file makes of the others. Nothing outside the read-ahead
// includes it.
//
// Invariants, all under `lock`:
//  1. A node's `refs` counts its holders: its parent's slot, the queue, a
//     worker reading it, the walk. A node with none is deleted.
//  2. A node in the queue has `state == ready` and is held by it once.
//  3. A cancelled node is in no slot and has no children; whatever still
//     holds it only lets go.
//  4. The nodes read ahead (`counted`: claimed by a worker, not yet opened
//     by the walk) are at most `node_bound` (8,192), and what they hold
//     (the node, its path, names and tables) at most `byte_bound` (8 MiB),
//     charged block by block while a worker reads; a read that would pass
//     it stops. Where memory runs out, both shrink to half what is held. The
//     walk's own nodes, those it holds open, are not counted: they are at
//     most one a level of its path, each with its whole listing whatever
//     its size (where a walk on one thread holds one block of it).
//  5. A node the walk holds is not counted, and is `ready`.
//  6. Workers claim no subdirectory the walk opened or passed by: a node's
//     `next_child` is past every one of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/read_ahead.h"
#include "platform/posix/read_ahead_names.h"
#include "platform/posix/read_ahead_read.h"

namespace read_ahead {

struct Node {
    Node* parent = nullptr;
    std::size_t slot = 0;  // index among the parent's subdirectories
    std::string path;      // drive path
    std::string key;       // place in the walk's order
    // left_out: in silence; retry: a worker's read that is not trusted;
    // failed: the walk's own read failed for `error`.
    enum class State { reading, ready, left_out, retry, failed } state = State::reading;
    bool cancelled = false;
    bool opened = false;   // by the walk
    bool counted = false;  // read ahead (4)
    // Claimed by a worker: its read begun, by the worker or by the walk
    // that came to it first. Set without `lock`.
    std::atomic<bool> taken{false};
    int refs = 0;
    int error = 0;  // ready: what cut the listing short; failed: why it failed
    PlatformIdentity identity{};
    detail::Names names;
    std::vector<Node*> children;         // by index; null where none is claimed
    std::size_t next_child = 0;          // the queue's position (6)
    std::size_t given = 0;               // the walk's position (walk only)
    std::size_t last_opened = SIZE_MAX;  // walk only
    std::size_t bytes = 0;               // held, charged to the bound while counted (4)
};

namespace detail {

constexpr std::size_t max_nodes = 8192;
constexpr std::size_t max_bytes = std::size_t{8} << 20;
constexpr std::size_t least_nodes = 64;  // the bound shrinks no further
constexpr std::size_t least_bytes = std::size_t{64} << 10;
constexpr int max_threads = 64;
constexpr std::size_t batch = 16;                               // subdirectories a worker claims at once
constexpr std::size_t longest_path = 259;                       // of a drive path a walk opens
constexpr std::size_t worker_stack = std::size_t{128} << 10;    // a read takes some 40 KiB
constexpr std::size_t queue_room = max_nodes + 1024;            // reserved: no allocation to queue a node
constexpr std::size_t litter_room = 4096;                       // nodes let go and not deleted yet
constexpr std::size_t max_litter_bytes = std::size_t{1} << 20;  // what they hold
// Tries for `lock` before a sleep, set as workers start: spinning pays
// where the holder surely runs meanwhile, on many processors (measured:
// 4% faster on 15, no gain on 4 or 8, 14% slower on 2 for the longer).
extern int walk_spins;
extern int worker_spins;
constexpr int many_processors = 8;

// A queued node, with the subdirectory it was queued at.
struct Item {
    Node* node;
    std::uint32_t index;
};

// The state shared by the read-ahead's files, defined in
// read_ahead_nodes.cpp.
extern std::mutex lock;
extern std::condition_variable work_ready;  // workers wait here
extern std::condition_variable node_read;   // the walk waits here
extern std::vector<Item> queue;             // a heap, nearest on top
extern std::vector<Node*> litter;           // nodes nothing holds, to delete (1)
extern std::size_t litter_bytes;            // what they hold
extern int worker_count;
extern std::size_t node_bound;                // (4)
extern std::atomic<std::size_t> byte_bound;   // (4); workers read it without `lock`
extern std::size_t ahead_nodes;               // counted (4)
extern std::atomic<std::size_t> ahead_bytes;  // charged (4); workers charge without `lock`
extern int in_flight;                         // reads by workers
extern int idle_workers;                      // waiting for work_ready
extern bool wake_pending;                     // one of them is woken and has not run yet
extern bool walk_waits;                       // for a node being read
extern std::atomic<const Node*> awaited;      // that node
extern int base_fd;                           // the directory the walk began at
extern std::size_t base_length;               // its drive path's length
extern Accept accept_listing;
extern std::atomic<Enters> enters_ahead;  // read_only(); workers read it

// Blank nodes that a worker makes while it holds no lock, with room for a
// path and a key, so that its claims under `lock` seldom allocate.
struct Spares {
    std::unique_ptr<Node> nodes[batch];
    std::size_t count = 0;

    void fill();
};

// ---- The nodes, the bound and the queue (read_ahead_nodes.cpp), all with
// `lock` held; each is explained where it is defined.

std::size_t base_bytes(const Node* node);
void shrink_bound();
void uncount(Node* node);
void unref(Node* node);
void delete_litter();
bool later(const Item& a, const Item& b);
void pop_queue();
void cancel(Node* node);
void drop_child(Node* parent, std::size_t index);
Node* make_child(Node* parent, std::size_t index, bool ahead, Spares* spares = nullptr);
void finish(Node* node, Read& read);
bool fits(const Node* parent, std::size_t index);
bool entered(const std::string& path);
bool has_room();
void wake_worker(std::unique_lock<std::mutex>& held);

// ---- The workers (read_ahead_pool.cpp), each of which takes `lock` itself.

std::unique_lock<std::mutex> lock_spinning(int spins);
void stop_workers();
int pool_size();
void start_workers(int count);

}  // namespace detail
}  // namespace read_ahead
