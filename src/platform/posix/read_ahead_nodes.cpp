// The nodes, the bound and the queue, all with `lock` held: a node's holds
// and its deletion (1), the litter of nodes let go that a worker deletes,
// the queue in the walk's order (2), the cancelling of what the walk left
// behind (3), the bound on what is read ahead (4), and a read put in place.
// It also defines the state the read-ahead's files share
// (read_ahead_state.h).
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/read_ahead_state.h"

namespace read_ahead::detail {

int walk_spins = 2000;
int worker_spins = 200;

std::mutex lock;
std::condition_variable work_ready;
std::condition_variable node_read;
std::vector<Item> queue;
std::vector<Node*> litter;
std::size_t litter_bytes;
int worker_count;
std::size_t node_bound = max_nodes;
std::atomic<std::size_t> byte_bound{max_bytes};
std::size_t ahead_nodes;
std::atomic<std::size_t> ahead_bytes{0};
int in_flight;
int idle_workers;
bool wake_pending;
bool walk_waits;
std::atomic<const Node*> awaited{nullptr};
int base_fd = -1;
std::size_t base_length;
Accept accept_listing;
std::atomic<Enters> enters_ahead{nullptr};

namespace {

bool full;  // no claims until there is room again (4)

// Lets workers claim again once a quarter of the bound is free (4).
void check_room() {
    if (full && ahead_nodes < node_bound / 4 * 3 &&
        ahead_bytes.load(std::memory_order_relaxed) < byte_bound.load(std::memory_order_relaxed) / 4 * 3)
        full = false;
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

}  // namespace

std::size_t base_bytes(const Node* node) {
    return sizeof(Node) + node->path.capacity() + node->key.capacity();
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

bool later(const Item& a, const Item& b) { return nearer(b, a); }

void pop_queue() {
    std::pop_heap(queue.begin(), queue.end(), later);
    queue.pop_back();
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

// Makes blank nodes until there are `batch`, or memory runs out.
void Spares::fill() {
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

// A new node in the slot `index` of `parent`, read ahead (`ahead`: counted,
// 4) or by the walk, made from one of `spares` where there is one; null
// when memory runs out.
Node* make_child(Node* parent, std::size_t index, bool ahead, Spares* spares) {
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

// Whether the walk may enter the directory `path`, as far as it has said
// (read_only). Needs no lock.
bool entered(const std::string& path) {
    const Enters enters = enters_ahead.load(std::memory_order_relaxed);
    return enters == nullptr || enters(path.c_str()) != 0;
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

}  // namespace read_ahead::detail
