// The pool of workers, each of which takes `lock` itself: a worker claims
// the nearest unclaimed subdirectories off the queue, reads them with the
// lock let go and puts them in place, and deletes the litter. The pool
// starts for each walk, each worker with a descriptor table of its own,
// and stops when the walk closes its first directory or the process ends.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/read_ahead_state.h"

namespace read_ahead::detail {
namespace {

pthread_t workers[max_threads];
bool stopping;

// Tells the processor that this thread is spinning.
inline void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
        // The path of a node does not change once it is made. One the walk
        // will not enter is not read: should it come to it after all, the
        // walk reads it itself (a failure with no error, finish()).
        if (!reads[i].stolen && entered(reads[i].node->path)) {
            read_listing(base, length, reads[i].node->path, reads[i], true);
        } else if (!reads[i].stolen) {
            reads[i].outcome = Read::Outcome::failed;
            reads[i].error = 0;
        }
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

// Deletes the litter (swapped into `sweep`, whose room it takes) and makes
// spare nodes again, with `lock` let go meanwhile.
void tidy(std::unique_lock<std::mutex>& held, std::vector<Node*>& sweep, Spares& spares) {
    bool sweeping = !litter.empty() && sweep.capacity() == litter.capacity();
    bool filling = spares.count < batch / 2;
    if (!sweeping && !filling) return;
    if (sweeping) {
        sweep.swap(litter);
        litter_bytes = 0;
    }
    held.unlock();
    for (Node* node : sweep) delete node;
    sweep.clear();
    if (filling) spares.fill();
    held = lock_spinning(worker_spins);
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
        if (count > 0) {
            // Another worker can take what is left while this one reads.
            wake_worker(held);
            read_batch(held, reads, count);
        }
        // After the reads, which the walk may be waiting for.
        tidy(held, sweep, spares);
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

// The processors this process may run on, asked once.
int processors() {
    static int count = 0;
    if (count == 0) {
        cpu_set_t set;
        count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    return count;
}

}  // namespace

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

// When a walk ends or the next begins, and at the end of the process: the
// workers stopped, and the queue's hold on the nodes let go (1), so that
// what a finished walk left is freed.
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

}  // namespace read_ahead::detail
