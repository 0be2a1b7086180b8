/* The thread pool of one call (see thread_pool.h).
 *
 * A pass takes no lock: the caller publishes the pass, opens it and moves a generation counter; the workers,
 * spinning briefly and then sleeping on a futex, see it move, step inside, claim chunks from a shared counter
 * while the pass is open, and step out. The caller closes the pass once every chunk is claimed and waits only
 * for the workers still inside: a worker the system has not yet run when the pass ends is not waited for, and
 * finds the pass closed (or the next one open, whose chunks it may then take). Sleepers are counted so that a
 * pass whose threads are all still spinning makes no system call.
 */
#undef NDEBUG
#include <cassert>

#include "thread_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace vexo {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is 32 bits");

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected)
{
    // Returns at once if *word is no longer `expected`; spurious returns are fine, callers re-check.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word, int waiters)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* How long a thread polls before it sleeps: long enough to bridge the caller's short sequential steps between
 * two passes, short enough not to burn a core the machine needs elsewhere. */
constexpr int spin_rounds = 4000;

constexpr std::size_t no_chunk = SIZE_MAX;

/* A word that one side moves and the other waits for, spinning first, then sleeping. */
struct alignas(false_sharing_span) wait_word {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> sleepers{0};

    /* Waits until value != seen; returns the new value (acquire). */
    std::uint32_t wait_while(std::uint32_t seen)
    {
        for (int round = 0; round < spin_rounds; ++round) {
            const std::uint32_t now = value.load(std::memory_order_acquire);
            if (now != seen) {
                return now;
            }
            spin_pause();
        }
        // Counted before the futex checks the value: a mover that does not yet see the sleeper has moved the
        // value before the check, so the futex returns at once (both sides sequentially consistent).
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t now;
        while ((now = value.load(std::memory_order_seq_cst)) == seen) {
            futex_wait(&value, seen);
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        return now;
    }

    void wake_all()
    {
        if (sleepers.load(std::memory_order_seq_cst) != 0) {
            futex_wake(&value, INT_MAX);
        }
    }
};

struct alignas(false_sharing_span) worker_failure {
    std::size_t chunk = no_chunk;
    std::exception_ptr error;
};

} // namespace

struct thread_pool::state {
    unsigned threads = 1;           // the threads the pool may use, the calling thread included
    bool refused = false;           // the system refused a thread: start no more
    std::vector<std::thread> workers;
    std::vector<worker_failure> failures;

    // The pass, written by the caller before the generation moves.
    std::size_t chunks = 0;
    void* context = nullptr;
    chunk_call call = nullptr;
    std::atomic<bool> stopping{false};

    wait_word generation; // moved by the caller to start a pass (or to stop)
    wait_word inside;     // workers that stepped into the pass and have not yet left
    alignas(false_sharing_span) std::atomic<bool> open{false}; // chunks may be claimed; fields above stand
    alignas(false_sharing_span) std::atomic<std::size_t> next_chunk{0};
    alignas(false_sharing_span) std::atomic<std::size_t> lowest_failure{no_chunk};

    /* Claims and runs chunks until none is left; stops at a failure. Chunks are claimed in increasing order,
     * so every chunk below the lowest failing one is run to its end. */
    void run_chunks(unsigned worker)
    {
        for (;;) {
            const std::size_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks || chunk > lowest_failure.load(std::memory_order_relaxed)) {
                return;
            }
            try {
                call(context, chunk, worker);
            } catch (...) {
                failures[worker].chunk = chunk;
                failures[worker].error = std::current_exception();
                std::size_t lowest = lowest_failure.load(std::memory_order_relaxed);
                while (chunk < lowest &&
                       !lowest_failure.compare_exchange_weak(lowest, chunk, std::memory_order_relaxed)) {
                }
                return;
            }
        }
    }

    /* `seen`: the generation when the worker was started; it waits for the next one. */
    void worker_main(unsigned worker, std::uint32_t seen)
    {
        for (;;) {
            seen = generation.wait_while(seen);
            if (stopping.load(std::memory_order_acquire)) {
                return;
            }
            // Counted inside before looking at `open`: the caller closes the pass before it counts the workers
            // inside (both sequentially consistent), so either it waits for this one or this one sees it closed.
            inside.value.fetch_add(1, std::memory_order_seq_cst);
            if (open.load(std::memory_order_seq_cst)) {
                run_chunks(worker);
            }
            // Publishes this worker's results to the caller, which reads them once no worker is inside.
            inside.value.fetch_sub(1, std::memory_order_seq_cst);
            inside.wake_all();
        }
    }

    /* Starts workers until `wanted` run, counting the calling thread, between passes; the workers already
     * running are waiting for the next generation, which the new ones wait for too. */
    void start_workers(unsigned wanted)
    {
        while (!refused && workers.size() + 1 < wanted) {
            const unsigned worker = static_cast<unsigned>(workers.size()) + 1;
            const std::uint32_t now = generation.value.load(std::memory_order_relaxed);
            try {
                workers.emplace_back([this, worker, now] { worker_main(worker, now); });
            } catch (const std::system_error&) {
                refused = true; // no more threads to be had (a thread or address-space limit): run on those started
            }
        }
    }

    void stop_workers()
    {
        stopping.store(true, std::memory_order_release);
        generation.value.fetch_add(1, std::memory_order_seq_cst);
        generation.wake_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        workers.clear();
    }
};

thread_pool::thread_pool(unsigned threads) : state_(new state)
{
    state& pool = *state_;
    pool.threads = threads == 0 ? 1 : threads;
    pool.failures.resize(pool.threads);
    pool.workers.reserve(pool.threads - 1);
}

thread_pool::~thread_pool()
{
    state_->stop_workers();
}

unsigned thread_pool::size() const
{
    return state_->threads;
}

unsigned thread_pool::started() const
{
    return static_cast<unsigned>(state_->workers.size()) + 1;
}

void thread_pool::run(std::size_t chunks, void* context, chunk_call call)
{
    state& pool = *state_;
    if (pool.threads == 1 || chunks <= 1) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            call(context, chunk, 0);
        }
        return;
    }
    // No more threads than the split has chunks: the others would only wake to find nothing left.
    pool.start_workers(chunks < pool.threads ? static_cast<unsigned>(chunks) : pool.threads);
    if (pool.workers.empty()) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            call(context, chunk, 0);
        }
        return;
    }
    pool.chunks = chunks;
    pool.context = context;
    pool.call = call;
    pool.next_chunk.store(0, std::memory_order_relaxed);
    pool.lowest_failure.store(no_chunk, std::memory_order_relaxed);
    pool.open.store(true, std::memory_order_seq_cst); // publishes the pass
    pool.generation.value.fetch_add(1, std::memory_order_seq_cst);
    pool.generation.wake_all();

    pool.run_chunks(0); // returns once every chunk is claimed
    pool.open.store(false, std::memory_order_seq_cst);
    for (std::uint32_t left = pool.inside.value.load(std::memory_order_seq_cst); left != 0;) {
        left = pool.inside.wait_while(left);
    }

    if (pool.lowest_failure.load(std::memory_order_relaxed) != no_chunk) {
        std::exception_ptr first;
        std::size_t first_chunk = no_chunk;
        for (worker_failure& failure : pool.failures) {
            if (failure.chunk < first_chunk) {
                first_chunk = failure.chunk;
                first = failure.error;
            }
            failure = worker_failure();
        }
        std::rethrow_exception(first);
    }
}

} // namespace vexo
