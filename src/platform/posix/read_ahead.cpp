// The read-ahead of directory listings: a pool of worker threads that read
// the directories a depth-first walk will open next, while the walk works
// through what is already read.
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
// descriptors or memory, a read error, the bound below) the walk's thread
// reads the directory once more itself and its outcome decides. No
// exception leaves this file: a thread that does not start leaves the walk
// to the others (or to the caller's own listing, when none started), and an
// allocation that fails is a failed read.
//
// What it allocates: a Node for every directory it knows (its drive path
// and key, its names in chunks, its table of children), the queue's room
// once at the first walk, and a stack of 128 KiB for each worker; nothing
// else, so that the bound (4) is the memory read ahead.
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
#include "platform/posix/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/listings.h"

namespace read_ahead {
namespace {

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

}  // namespace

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
    Names names;
    std::vector<Node*> children;         // by index; null where none is claimed
    std::size_t next_child = 0;          // the queue's position (6)
    std::size_t given = 0;               // the walk's position (walk only)
    std::size_t last_opened = SIZE_MAX;  // walk only
    std::size_t bytes = 0;               // held, charged to the bound while counted (4)
};

namespace {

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
int walk_spins = 2000;
int worker_spins = 200;
constexpr int many_processors = 8;

// Tells the processor that this thread is spinning.
inline void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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

// A queued node, with the subdirectory it was queued at.
struct Item {
    Node* node;
    std::uint32_t index;
};

std::mutex lock;
std::condition_variable work_ready;  // workers wait here
std::condition_variable node_read;   // the walk waits here
std::vector<Item> queue;             // a heap, nearest on top
std::vector<Node*> litter;           // nodes nothing holds, to delete (1)
std::size_t litter_bytes;            // what they hold
pthread_t workers[max_threads];
int worker_count;
bool workers_failed;                             // none would start: the caller lists alone
std::size_t node_bound = max_nodes;              // (4)
std::atomic<std::size_t> byte_bound{max_bytes};  // (4); workers read it without `lock`
std::size_t ahead_nodes;                         // counted (4)
std::atomic<std::size_t> ahead_bytes{0};         // charged (4); workers charge without `lock`
int in_flight;                                   // reads by workers
int idle_workers;                                // waiting for work_ready
bool wake_pending;                               // one of them is woken and has not run yet
bool full;                                       // no claims until there is room again (4)
bool stopping;
bool walk_waits;                            // for a node being read
std::atomic<const Node*> awaited{nullptr};  // that node
int base_fd = -1;                           // the directory the walk began at
const Node* walk_root;                      // its node, until the walk closes it
std::size_t base_length;                    // its drive path's length
Accept accept_listing;

// ---- Reading a directory (no lock held) -----------------------------------

// Charges `bytes` more of a worker's read to the bound (4); false, and
// nothing charged, when they do not fit.
bool charge(Read& read, std::size_t bytes) {
    std::size_t now = ahead_bytes.load(std::memory_order_relaxed);
    do {
        if (now + bytes > byte_bound.load(std::memory_order_relaxed)) return false;
    } while (!ahead_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    read.charged += bytes;
    return true;
}

// Reads the subdirectory names of the directory open as `fd` into `read`,
// in the system's order ("." and ".." left out). A worker's read (`ahead`)
// charges what it keeps, and the table of children it will need, block by
// block. 0 when the listing was read whole; else the error of getdents64,
// no_memory or past_bound.
int read_names(int fd, Read& read, bool ahead) {
    alignas(8) char block[32768];
    try {
        for (;;) {
            long filled = syscall(SYS_getdents64, fd, block, sizeof block);
            if (filled == 0) return 0;
            if (filled < 0) return errno != 0 ? errno : EIO;
            std::size_t held = read.names.held(), count = read.names.size();
            for (long at = 0; at < filled;) {
                auto* entry = reinterpret_cast<struct dirent64*>(block + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                bool directory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat status;
                    directory =
                        fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
                }
                if (directory) read.names.add(name, std::strlen(name));
            }
            std::size_t more = read.names.held() - held + (read.names.size() - count) * sizeof(Node*);
            if (ahead && !charge(read, more)) return past_bound;
        }
    } catch (const std::bad_alloc&) {
        return no_memory;
    }
}

int open_beneath(int fd, const char* relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, fd, relative, &how, sizeof how));
}

// Reads the directory `path`, below the walk's first one (open as `base`,
// its drive path `length` long), into `read`. A worker's read (`ahead`)
// that is not whole fails with its error; the walk's lists what it could
// read, with the error that cut it short, unless memory ran out.
void read_listing(int base, std::size_t length, const std::string& path, Read& read, bool ahead) {
    read.names.clear();
    read.children.clear();
    read.error = 0;
    const char* relative = path.c_str() + length;
    if (*relative == '/') ++relative;
    int fd = open_beneath(base, relative);
    if (fd < 0) {
        read.error = errno;
        read.outcome = is_silent_error(read.error) ? Read::Outcome::left_out : Read::Outcome::failed;
        return;
    }
    errno = 0;
    if (!accept_listing(path.c_str(), fd, read.identity)) {
        read.error = errno;
        close(fd);
        // Not told: failed as a listing that could not be opened would.
        read.outcome =
            read.error == 0 || is_silent_error(read.error) ? Read::Outcome::left_out : Read::Outcome::failed;
        return;
    }
    int error = read_names(fd, read, ahead);
    close(fd);
    if (error == no_memory || error == past_bound || (ahead && error != 0)) {
        read.outcome = Read::Outcome::failed;
        read.error = error == no_memory ? ENOMEM : error;
        return;
    }
    try {
        read.children.assign(read.names.size(), nullptr);
    } catch (const std::bad_alloc&) {
        read.outcome = Read::Outcome::failed;
        read.error = ENOMEM;
        return;
    }
    read.outcome = Read::Outcome::listed;
    read.error = error;
}

// ---- The nodes, the bound and the queue (all with `lock` held) ------------

std::size_t base_bytes(const Node* node) {
    return sizeof(Node) + node->path.capacity() + node->key.capacity();
}

// Lets workers claim again once a quarter of the bound is free (4).
void check_room() {
    if (full && ahead_nodes < node_bound / 4 * 3 &&
        ahead_bytes.load(std::memory_order_relaxed) < byte_bound.load(std::memory_order_relaxed) / 4 * 3)
        full = false;
}

// Memory ran out: the bound shrinks to half what is held ahead (4), and
// workers claim nothing until a quarter of that is free.
void shrink_bound() {
    node_bound = std::max(least_nodes, ahead_nodes / 2);
    byte_bound.store(std::max(least_bytes, ahead_bytes.load(std::memory_order_relaxed) / 2),
                     std::memory_order_relaxed);
    full = true;
}

// Takes `node` out of the bound (4): the walk opened it, or it is deleted.
void uncount(Node* node) {
    if (!node->counted) return;
    node->counted = false;
    --ahead_nodes;
    ahead_bytes.fetch_sub(node->bytes, std::memory_order_relaxed);
    check_room();
}

// Deletes `node` when nothing holds it (1): later, on a worker's thread,
// where there is room to keep it until then, so that the walk's thread does
// not spend its time freeing.
void unref(Node* node) {
    assert(node->refs > 0);
    if (--node->refs > 0) return;
    uncount(node);
    if (litter.size() < litter.capacity() && litter_bytes + node->bytes <= max_litter_bytes) {
        litter.push_back(node);
        litter_bytes += node->bytes;
    } else {
        delete node;
    }
}

void delete_litter() {
    for (Node* node : litter) delete node;
    litter.clear();
    litter_bytes = 0;
}

// Whether `a` comes before `b` in the walk's order: the key of each
// node with its index appended, compared without building either.
bool nearer(const Item& a, const Item& b) {
    const std::string &first = a.node->key, &second = b.node->key;
    std::size_t common = std::min(first.size(), second.size());
    int order = std::memcmp(first.data(), second.data(), common);
    if (order != 0) return order < 0;
    auto index_at = [](const std::string& key, std::size_t at) {
        std::uint32_t index = 0;
        for (int i = 0; i < 4; ++i) index = index << 8 | static_cast<unsigned char>(key[at + i]);
        return index;
    };
    if (first.size() == second.size()) return a.index < b.index;
    if (first.size() < second.size()) return a.index <= index_at(second, common);
    return index_at(first, common) < b.index;
}

bool later(const Item& a, const Item& b) { return nearer(b, a); }

void pop_queue() {
    std::pop_heap(queue.begin(), queue.end(), later);
    queue.pop_back();
}

// Queues `node` for its subdirectories, unless there are no workers or no
// room in the queue; first lets go of the cancelled nodes on top, which
// the walk has left behind.
void enqueue(Node* node) {
    assert(node->state == Node::State::ready && !node->cancelled);  // 2
    if (worker_count == 0 || node->next_child >= node->children.size()) return;
    while (!queue.empty() && queue.front().node->cancelled) {
        Node* done = queue.front().node;
        pop_queue();
        unref(done);
    }
    if (queue.size() == queue.capacity()) return;
    ++node->refs;
    queue.push_back({node, static_cast<std::uint32_t>(node->next_child)});
    std::push_heap(queue.begin(), queue.end(), later);
}

// Drops `node` and everything claimed below it (3).
void cancel(Node* node) {
    if (node->cancelled) return;
    node->cancelled = true;
    for (Node* child : node->children) {
        if (child == nullptr) continue;
        child->parent = nullptr;
        cancel(child);
        unref(child);
    }
    if (node->refs <= 1) {
        // Its last holder lets go next: its memory goes with it, off the
        // walk's thread.
        node->children.clear();
        return;
    }
    std::vector<Node*>().swap(node->children);
    node->names.clear();
    std::size_t base = base_bytes(node);
    if (node->counted) ahead_bytes.fetch_sub(node->bytes - base, std::memory_order_relaxed);
    node->bytes = base;
    check_room();
}

// Drops the subdirectory `index` of `parent` from its slot.
void drop_child(Node* parent, std::size_t index) {
    Node* child = parent->children[index];
    if (child == nullptr) return;
    parent->children[index] = nullptr;
    child->parent = nullptr;
    cancel(child);
    unref(child);
}

// Blank nodes that a worker makes while it holds no lock, with room for a
// path and a key, so that its claims under `lock` seldom allocate.
struct Spares {
    std::unique_ptr<Node> nodes[batch];
    std::size_t count = 0;

    void fill() {
        try {
            while (count < batch) {
                auto node = std::make_unique<Node>();
                node->path.reserve(longest_path);
                node->key.reserve(64);
                nodes[count++] = std::move(node);
            }
        } catch (const std::bad_alloc&) {
        }
    }
};

// A new node in the slot `index` of `parent`, read ahead (`ahead`: counted,
// 4) or by the walk, made from one of `spares` where there is one; null
// when memory runs out.
Node* make_child(Node* parent, std::size_t index, bool ahead, Spares* spares = nullptr) {
    Node* child;
    try {
        std::unique_ptr<Node> made = spares != nullptr && spares->count > 0
                                         ? std::move(spares->nodes[--spares->count])
                                         : std::make_unique<Node>();
        const char* name = parent->names.at(index);
        made->path.reserve(parent->path.size() + 1 + std::strlen(name));
        made->path = parent->path;
        if (made->path.back() != '/') made->path += '/';
        made->path += name;
        made->key = parent->key;
        for (int shift = 24; shift >= 0; shift -= 8) made->key += static_cast<char>((index >> shift) & 0xFF);
        child = made.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    child->parent = parent;
    child->slot = index;
    child->refs = 1;  // the slot
    child->bytes = base_bytes(child);
    if (ahead) {
        child->counted = true;
        ++ahead_nodes;
        ahead_bytes.fetch_add(child->bytes, std::memory_order_relaxed);
    }
    parent->children[index] = child;
    return child;
}

// Puts what was read into `node`, and queues it for its subdirectories.
void finish(Node* node, Read& read) {
    std::size_t held = read.names.held() + read.children.capacity() * sizeof(Node*);
    if (node->cancelled || read.outcome != Read::Outcome::listed) {
        ahead_bytes.fetch_sub(read.charged, std::memory_order_relaxed);
        if (node->cancelled)
            node->state = Node::State::left_out;
        else if (read.outcome == Read::Outcome::left_out)
            node->state = Node::State::left_out;
        else
            node->state = node->opened && !node->counted ? Node::State::failed : Node::State::retry;
        if (node->counted && read.outcome == Read::Outcome::failed && read.error == ENOMEM) shrink_bound();
        node->error = read.outcome == Read::Outcome::failed ? read.error : 0;
        read.names.clear();
        read.children.clear();
    } else {
        if (node->counted) {
            ahead_bytes.fetch_add(held, std::memory_order_relaxed);
            ahead_bytes.fetch_sub(read.charged, std::memory_order_relaxed);
        } else {
            assert(read.charged == 0);
        }
        node->bytes += held;
        std::swap(node->names, read.names);
        node->children.swap(read.children);
        node->identity = read.identity;
        node->error = read.error;
        node->state = Node::State::ready;
        enqueue(node);
    }
    read.charged = 0;
    if (walk_waits) node_read.notify_all();
}

// Whether the walk can open the subdirectory `index` of `parent`: its drive
// path fits the walk's buffer.
bool fits(const Node* parent, std::size_t index) {
    return parent->path.size() + 1 + std::strlen(parent->names.at(index)) <= longest_path;
}

// Whether workers may claim more: not from when the nodes read ahead or
// what they hold reach the bound (4) until a quarter of it is free again.
bool has_room() {
    // Claims stop at 7/8 of the bound, so that reads in flight seldom meet
    // it; they start again below 3/4 of it (check_room), so that workers
    // wake for work in batches and not for every node the walk lets go.
    if (!full && (ahead_nodes >= node_bound || ahead_bytes.load(std::memory_order_relaxed) >=
                                                   byte_bound.load(std::memory_order_relaxed) / 8 * 7))
        full = true;
    return !full;
}

// Wakes one idle worker when one can take work: the queue has some and
// the bound has room, and no other is waking already (a worker that takes
// work wakes the next). `lock` is let go for the moment, so that the worker
// does not wake only to wait for it.
void wake_worker(std::unique_lock<std::mutex>& held) {
    if (idle_workers == 0 || wake_pending || queue.empty() || !has_room()) return;
    wake_pending = true;
    held.unlock();
    work_ready.notify_one();
    held.lock();
}

// Takes `lock`, trying `spins` times before it sleeps for it. A sleep on a
// mutex and the wake-up that ends it take far longer than anyone holds it
// (some microseconds on a virtual machine, against the hundreds of
// nanoseconds of a claim), and the walk's thread, on which every other
// waits at last, tries longest.
std::unique_lock<std::mutex> lock_spinning(int spins) {
    std::unique_lock<std::mutex> held(lock, std::try_to_lock);
    for (int tries = 0; !held.owns_lock(); ++tries) {
        if (tries < spins) {
            pause_a_moment();
            held.try_lock();
        } else {
            held.lock();
        }
    }
    return held;
}

// ---- The workers (each takes `lock` itself) --------------------------------

// Takes up to `batch` of the nearest unclaimed subdirectories off the
// queue into `reads`, while the bound has room; a node with none left is
// let go. Memory running out counts as the bound reached. With `lock` held.
std::size_t claim(Read* reads, Spares& spares) {
    std::size_t count = 0;
    while (count < batch && !queue.empty()) {
        Node* parent = queue.front().node;
        if (!parent->cancelled && !has_room()) break;
        pop_queue();
        assert(parent->state == Node::State::ready &&
               (!parent->cancelled || parent->children.empty()));  // 2, 3
        std::size_t end = parent->cancelled ? 0 : parent->children.size();
        while (parent->next_child < end && count < batch && has_room()) {
            std::size_t index = parent->next_child;
            if (parent->children[index] == nullptr && fits(parent, index)) {
                assert(ahead_nodes < node_bound);  // 4
                Node* child = make_child(parent, index, true, &spares);
                if (child == nullptr) {
                    shrink_bound();
                    break;
                }
                ++child->refs;  // this worker
                ++in_flight;
                reads[count++].node = child;
            }
            ++parent->next_child;
        }
        if (parent->next_child < end) {
            // Room is left: one was just taken off.
            queue.push_back({parent, static_cast<std::uint32_t>(parent->next_child)});
            std::push_heap(queue.begin(), queue.end(), later);
        } else {
            unref(parent);
        }
    }
    return count;
}

// Puts the reads `from` to `to` of a batch in place and lets their nodes
// go. With `lock` held.
void publish(Read* reads, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        --in_flight;
        if (!reads[i].stolen) finish(reads[i].node, reads[i]);
        unref(reads[i].node);
        reads[i].node = nullptr;
    }
    // A walk that begins waits for in_flight to reach 0, and a read the walk
    // took first is no finish() that would tell it.
    if (walk_waits && from < to) node_read.notify_all();
}

// Reads a claimed batch in order, with `lock` let go meanwhile, leaving
// out what the walk took first. What is read stays with the worker until
// the batch is done, unless the walk waits for one of them.
void read_batch(std::unique_lock<std::mutex>& held, Read* reads, std::size_t count) {
    int base = base_fd;
    std::size_t length = base_length;
    held.unlock();
    std::size_t published = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reads[i].stolen = reads[i].node->taken.exchange(true, std::memory_order_acq_rel);
        // The path of a node does not change once it is made.
        if (!reads[i].stolen) read_listing(base, length, reads[i].node->path, reads[i], true);
        const Node* wanted = awaited.load(std::memory_order_acquire);
        for (std::size_t j = published; wanted != nullptr && j <= i; ++j) {
            if (reads[j].node != wanted) continue;
            held = lock_spinning(worker_spins);
            publish(reads, published, i + 1);
            wake_worker(held);
            held.unlock();
            published = i + 1;
        }
    }
    held = lock_spinning(worker_spins);
    publish(reads, published, count);
}

// Allocates nothing once started, but through make_child and Names, both
// of which turn a failed allocation into a failed claim or read.
void work() {
    Read reads[batch];
    std::vector<Node*> sweep;
    Spares spares;
    spares.fill();
    try {
        sweep.reserve(litter_room);
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock<std::mutex> held = lock_spinning(worker_spins);
    for (;;) {
        ++idle_workers;
        work_ready.wait(held, [] {
            wake_pending = false;  // woken, for work or not
            return stopping || (!queue.empty() && (has_room() || queue.front().node->cancelled));
        });
        --idle_workers;
        if (stopping) return;
        std::size_t count = claim(reads, spares);
        if (!litter.empty() && sweep.capacity() == litter.capacity()) {
            sweep.swap(litter);
            litter_bytes = 0;
            held.unlock();
            for (Node* node : sweep) delete node;
            sweep.clear();
            held = lock_spinning(worker_spins);
        }
        if (spares.count < batch / 2) {
            held.unlock();
            spares.fill();
            held = lock_spinning(worker_spins);
        }
        if (count == 0) continue;
        // Another worker can take what is left while this one reads.
        wake_worker(held);
        read_batch(held, reads, count);
    }
}

// Gives the calling worker a descriptor table of its own that holds the
// walk's first directory only, where the system allows it: its opens and
// closes then take no lock that the other threads take, and it holds no
// copy of another descriptor (a lock, a file being written) past the
// moment its owner closes it. ThreadSanitizer models one table per
// process, and would take the same number in two tables for a race: there,
// the workers share the process's.
void take_own_table(int keep) {
#if defined(CLONE_FILES) && defined(SYS_close_range) && !defined(__SANITIZE_THREAD__)
    // close_range on a range that holds nothing tells whether it exists.
    if (syscall(SYS_close_range, ~0U - 1, ~0U, 0) != 0 || unshare(CLONE_FILES) != 0) return;
    if (keep > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(keep) - 1, 0);
    syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0);
#else
    (void)keep;
#endif
}

void* run_worker(void* keep) {
    take_own_table(static_cast<int>(reinterpret_cast<std::intptr_t>(keep)));
    work();
    return nullptr;
}

// At the end of the process: the workers stopped, and the queue's hold on
// the nodes let go (1), so that what a finished walk left is freed.
void stop_workers() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    work_ready.notify_all();
    for (int i = 0; i < worker_count; ++i) pthread_join(workers[i], nullptr);
    std::lock_guard<std::mutex> held(lock);
    worker_count = 0;
    stopping = false;
    while (!queue.empty()) {
        Node* node = queue.front().node;
        pop_queue();
        unref(node);
    }
    delete_litter();
}

// The processors this process may run on, asked once.
int processors() {
    static int count = 0;
    if (count == 0) {
        cpu_set_t set;
        count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    return count;
}

// The pool's size: ZERA2_THREADS when it is a number, else the processors
// this process may run on, at most 16.
int pool_size() {
    const char* setting = std::getenv("ZERA2_THREADS");
    if (setting != nullptr && *setting != '\0') {
        char* end;
        long value = std::strtol(setting, &end, 10);
        if (*end == '\0' && value >= 1) return value > max_threads ? max_threads : static_cast<int>(value);
    }
    int count = processors();
    return count > 16 ? 16 : count;
}

// Starts as many of `count` workers as the system lets start (a limit on
// processes or on memory may stop it early), each on a small stack.
void start_workers(int count) {
    if (processors() > many_processors) {
        walk_spins = 20000;
        worker_spins = 2000;
    }
    try {
        queue.reserve(queue_room);
        litter.reserve(litter_room);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Under a limit on address space, the C library's 64 MiB arena for
    // each thread fails, and it then maps a page for every allocation (a
    // few thousand of them exhaust a limit of some megabytes): the workers
    // share the walk's heap instead, and their stacks take at most a
    // sixteenth of the limit.
    struct rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, 1);
        count = static_cast<int>(std::min<rlim_t>(count, space.rlim_cur / 16 / worker_stack));
    }
    pthread_attr_t attributes;
    bool small = pthread_attr_init(&attributes) == 0;
    if (small && pthread_attr_setstacksize(&attributes, worker_stack) != 0) {
        pthread_attr_destroy(&attributes);
        small = false;
    }
    // Workers take no signal: the walk's thread handles every one of them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    void* keep = reinterpret_cast<void*>(static_cast<std::intptr_t>(base_fd));
    while (worker_count < count &&
           pthread_create(&workers[worker_count], small ? &attributes : nullptr, run_worker, keep) == 0)
        ++worker_count;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (small) pthread_attr_destroy(&attributes);
    static bool stopped_at_exit = false;
    if (worker_count > 0 && !stopped_at_exit) stopped_at_exit = std::atexit(stop_workers) == 0;
}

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

}  // namespace read_ahead
