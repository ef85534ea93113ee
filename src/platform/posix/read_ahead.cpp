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
// Invariants, all under `lock`:
//  1. A node's `refs` counts its holders: its parent's slot, the queue, a
//     worker reading it, the walk. A node with none is deleted.
//  2. A node in the queue has `state == ready` and unclaimed children.
//  3. A cancelled node is in no slot and has no children; whatever still
//     holds it only lets go.
//  4. Nodes alive stay within `max_nodes` and their names within
//     `max_bytes`, except for the walk's own (it never waits for room), so
//     memory is bounded whatever the tree's size and fan-out.
#include "platform/posix/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace read_ahead {

struct Node {
    Node* parent = nullptr;
    std::size_t slot = 0;  // index among the parent's subdirectories
    std::string path;      // drive path
    std::string key;       // place in the walk's order
    enum class State { reading, ready, failed } state = State::reading;
    bool cancelled = false;
    bool opened = false;  // by the walk
    int refs = 0;
    std::vector<char> names;  // subdirectory names, each with its NUL
    std::vector<std::uint32_t> starts;
    std::vector<Node*> children;         // by index; null where none is claimed
    std::size_t next_child = 0;          // the queue's position
    std::size_t given = 0;               // the walk's position (walk only)
    std::size_t last_opened = SIZE_MAX;  // walk only
    std::size_t bytes = 0;
};

namespace {

constexpr std::size_t max_nodes = 8192;
constexpr std::size_t max_bytes = std::size_t{8} << 20;
constexpr int max_threads = 64;
constexpr std::size_t batch = 16;          // subdirectories a worker claims at once
constexpr std::size_t longest_path = 259;  // of a drive path a walk opens

struct Item {
    std::string key;
    Node* node;
    bool operator>(const Item& other) const { return key > other.key; }
};

std::mutex lock;
std::condition_variable work_ready;  // workers wait here
std::condition_variable node_read;   // the walk waits here
std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
std::vector<std::thread> workers;
std::size_t live_nodes;
std::size_t live_bytes;
int in_flight;     // reads by workers
int idle_workers;  // waiting for work_ready
bool full;         // no claims until there is room again (4)
bool stopping;
bool walk_waits;                            // for a node being read
std::atomic<const Node*> awaited{nullptr};  // that node
int base_fd = -1;                           // the directory the walk began at
std::size_t base_length;                    // its drive path's length
Accept accept_listing;

std::string position(const std::string& key, std::size_t index) {
    std::string out = key;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((index >> shift) & 0xFF);
    return out;
}

void unref(Node* node) {
    assert(node->refs > 0);
    if (--node->refs > 0) return;
    --live_nodes;
    live_bytes -= node->bytes;
    delete node;
    if (full && live_nodes < max_nodes / 4 * 3 && live_bytes < max_bytes / 4 * 3) {
        full = false;
        if (idle_workers > 0) work_ready.notify_one();
    }
}

void enqueue(Node* node) {
    assert(node->state == Node::State::ready && node->next_child < node->children.size());  // 2
    ++node->refs;
    queue.push({position(node->key, node->next_child), node});
}

// Wakes one idle worker, if there is work for it, with `lock` let go for
// the moment, so that the worker does not wake only to wait for the lock.
// Each worker that takes work wakes the next while work is left.
void wake_worker(std::unique_lock<std::mutex>& held) {
    if (idle_workers == 0 || queue.empty()) return;
    held.unlock();
    work_ready.notify_one();
    held.lock();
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
    node->children.clear();
    live_bytes -= node->bytes;
    node->bytes = 0;
    std::vector<char>().swap(node->names);
    std::vector<std::uint32_t>().swap(node->starts);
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

Node* make_child(Node* parent, std::size_t index) {
    auto* child = new Node;
    child->parent = parent;
    child->slot = index;
    const char* name = parent->names.data() + parent->starts[index];
    child->path = parent->path;
    if (child->path.back() != '/') child->path += '/';
    child->path += name;
    child->key = position(parent->key, index);
    child->refs = 1;  // the slot
    ++live_nodes;
    parent->children[index] = child;
    return child;
}

// The whole listing of the directory open as `fd`: its subdirectories'
// names in the system's order. A read error ends it, as it ends any
// listing. Closes `fd`.
void read_names(int fd, std::vector<char>& names, std::vector<std::uint32_t>& starts) {
    alignas(8) char block[32768];
    for (;;) {
        long filled = syscall(SYS_getdents64, fd, block, sizeof block);
        if (filled <= 0) break;
        for (long at = 0; at < filled;) {
            auto* entry = reinterpret_cast<struct dirent64*>(block + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            bool directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                directory = fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
            }
            if (!directory) continue;
            starts.push_back(static_cast<std::uint32_t>(names.size()));
            names.insert(names.end(), name, name + std::strlen(name) + 1);
        }
    }
    ::close(fd);
}

int open_beneath(int fd, const char* relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, fd, relative, &how, sizeof how));
}

// Reads the directory that `path` names, below the walk's first one.
bool read_below(int base, std::size_t length, const std::string& path, std::vector<char>& names,
                std::vector<std::uint32_t>& starts) {
    const char* relative = path.c_str() + length;
    if (*relative == '/') ++relative;
    int fd = open_beneath(base, relative);
    if (fd < 0) return false;
    if (!accept_listing(path.c_str(), fd)) {
        ::close(fd);
        return false;
    }
    read_names(fd, names, starts);
    return true;
}

// Puts what was read into `node`, and queues it for its subdirectories.
void finish(Node* node, bool listed, std::vector<char>& names, std::vector<std::uint32_t>& starts) {
    if (!node->cancelled) {
        node->state = listed ? Node::State::ready : Node::State::failed;
        node->bytes = names.capacity() + starts.capacity() * sizeof(std::uint32_t) + node->path.size();
        live_bytes += node->bytes;
        node->names.swap(names);
        node->starts.swap(starts);
        node->children.assign(node->starts.size(), nullptr);
        if (listed && !node->children.empty()) enqueue(node);
    } else {
        node->state = Node::State::failed;
    }
    if (walk_waits) node_read.notify_all();
}

// Whether the walk can open the subdirectory `index` of `parent`: its drive
// path fits the walk's buffer.
bool fits(const Node* parent, std::size_t index) {
    return parent->path.size() + 1 + std::strlen(parent->names.data() + parent->starts[index]) <=
           longest_path;
}

// Whether workers may claim more: once the nodes or their names reach the
// bound (4), not before a quarter of it is free again, so that workers
// wake for work in batches and not for every node the walk lets go.
bool has_room() {
    if (!full && (live_nodes >= max_nodes || live_bytes >= max_bytes)) full = true;
    return !full;
}

// Takes up to `batch` of the nearest unclaimed subdirectories off the
// queue, from as many of its first nodes as it takes; a node with none
// left is let go.
void claim(std::vector<Node*>& claimed) {
    while (claimed.size() < batch && !queue.empty()) {
        Node* parent = queue.top().node;
        if (!parent->cancelled && !has_room() && !claimed.empty()) break;
        queue.pop();
        std::size_t count = parent->cancelled ? 0 : parent->children.size();
        while (parent->next_child < count && claimed.size() < batch) {
            std::size_t index = parent->next_child++;
            if (parent->children[index] == nullptr && fits(parent, index))
                claimed.push_back(make_child(parent, index));
        }
        if (parent->next_child < count)
            queue.push({position(parent->key, parent->next_child), parent});  // the queue's reference stays
        else
            unref(parent);
    }
}

struct Read {
    Node* node;
    std::string path;
    bool listed = false;
    std::vector<char> names;
    std::vector<std::uint32_t> starts;
};

// Puts the reads `from` to `to` of a batch in place and lets their nodes go.
void publish(std::vector<Read>& reads, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        --in_flight;
        finish(reads[i].node, reads[i].listed, reads[i].names, reads[i].starts);
        unref(reads[i].node);
    }
}

// Reads a claimed batch in order. What is read stays with the worker until
// the batch is done, unless the walk waits for one of them.
void read_batch(std::unique_lock<std::mutex>& held, std::vector<Read>& reads) {
    int base = base_fd;
    std::size_t length = base_length;
    held.unlock();
    std::size_t published = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        Read& read = reads[i];
        read.listed = read_below(base, length, read.path, read.names, read.starts);
        const Node* wanted = awaited.load(std::memory_order_acquire);
        for (std::size_t j = published; wanted != nullptr && j <= i; ++j) {
            if (reads[j].node != wanted) continue;
            held.lock();
            publish(reads, published, i + 1);
            wake_worker(held);
            held.unlock();
            published = i + 1;
        }
    }
    held.lock();
    publish(reads, published, reads.size());
}

void work() {
    std::unique_lock<std::mutex> held(lock);
    std::vector<Node*> claimed;
    std::vector<Read> reads;
    for (;;) {
        ++idle_workers;
        work_ready.wait(
            held, [] { return stopping || (!queue.empty() && (has_room() || queue.top().node->cancelled)); });
        --idle_workers;
        if (stopping) return;
        claimed.clear();
        claim(claimed);
        if (claimed.empty()) continue;
        reads.clear();
        for (Node* node : claimed) {
            ++node->refs;  // this worker
            ++in_flight;
            reads.push_back({node, node->path, false, {}, {}});
        }
        // Another worker can take what is left while this one reads.
        wake_worker(held);
        read_batch(held, reads);
    }
}

// At the end of the process: the workers stopped, and the queue's hold on
// the nodes let go (1), so that what a finished walk left is freed.
void stop_workers() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    std::lock_guard<std::mutex> held(lock);
    while (!queue.empty()) {
        Node* node = queue.top().node;
        queue.pop();
        unref(node);
    }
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
    cpu_set_t set;
    int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return count > 16 ? 16 : count;
}

void start_workers(int count) {
    // Workers take no signal: the walk's thread handles every one of them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (int i = 0; i < count; ++i) workers.emplace_back(work);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::atexit(stop_workers);
}

}  // namespace

bool is_silent_error(int error) {
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP ||
           error == EXDEV || error == ESTALE;
}

bool enabled() {
    static int state = -1;
    if (state < 0) {
        state = 0;
        if (pool_size() > 1) {
            int fd = open_beneath(AT_FDCWD, ".");
            if (fd >= 0) {
                ::close(fd);
                state = 1;
            }
        }
    }
    return state == 1;
}

Node* begin(const char* path, int fd, Accept accept) {
    std::unique_lock<std::mutex> held(lock);
    // Nothing of an earlier walk is read any more once this one starts.
    walk_waits = true;
    node_read.wait(held, [] { return in_flight == 0; });
    walk_waits = false;
    if (base_fd >= 0) ::close(base_fd);
    base_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (base_fd < 0) return nullptr;
    base_length = std::strlen(path);
    accept_listing = accept;
    auto* node = new Node;
    node->path = path;
    node->refs = 1;  // the walk
    node->opened = true;
    ++live_nodes;
    held.unlock();
    std::vector<char> names;
    std::vector<std::uint32_t> starts;
    read_names(fd, names, starts);
    held.lock();
    finish(node, true, names, starts);
    if (workers.empty()) {
        held.unlock();
        start_workers(pool_size());
    } else {
        wake_worker(held);
    }
    return node;
}

Node* open_child(Node* parent, const char* path) {
    std::unique_lock<std::mutex> held(lock);
    assert(parent->given > 0 && parent->opened);
    std::size_t index = parent->given - 1;
    parent->last_opened = index;
    const char* name = parent->names.data() + parent->starts[index];
    [[maybe_unused]] std::size_t length = std::strlen(path), name_length = std::strlen(name);
    assert(length > name_length && std::strcmp(path + length - name_length, name) == 0);
    Node* child = parent->children[index];
    if (child == nullptr) {
        // Nobody has claimed it yet: the walk reads it itself.
        child = make_child(parent, index);
        child->opened = true;
        ++child->refs;  // the walk
        held.unlock();
        std::vector<char> names;
        std::vector<std::uint32_t> starts;
        bool listed = read_below(base_fd, base_length, child->path, names, starts);
        held.lock();
        finish(child, listed, names, starts);
        wake_worker(held);
    } else {
        child->opened = true;
        ++child->refs;  // the walk
        if (child->state == Node::State::reading) {
            walk_waits = true;
            awaited.store(child, std::memory_order_release);
            node_read.wait(held, [child] { return child->state != Node::State::reading; });
            awaited.store(nullptr, std::memory_order_relaxed);
            walk_waits = false;
        }
    }
    if (child->state == Node::State::failed) {
        drop_child(parent, index);
        unref(child);
        errno = 0;
        return nullptr;
    }
    return child;
}

int listing_error(const Node*) { return 0; }

const char* last_given(const Node* node) {
    return node->given == 0 ? nullptr : node->names.data() + node->starts[node->given - 1];
}

const char* next(Node* node) {
    if (node->given > 0 && node->given - 1 != node->last_opened) {
        // The walk passed a subdirectory by: nothing below it is needed.
        std::lock_guard<std::mutex> held(lock);
        if (!node->children.empty()) drop_child(node, node->given - 1);
    }
    if (node->given >= node->starts.size()) return nullptr;
    return node->names.data() + node->starts[node->given++];
}

void close(Node* node) {
    std::lock_guard<std::mutex> held(lock);
    if (node->parent != nullptr) {
        Node* parent = node->parent;
        parent->children[node->slot] = nullptr;
        node->parent = nullptr;
        unref(node);  // the slot
    }
    cancel(node);
    unref(node);  // the walk
}

}  // namespace read_ahead
