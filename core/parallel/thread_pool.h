/* A pool of threads owned by one call of the core, for work whose result must not depend on the threads.
 *
 * The items [0, n) of a pass are split into contiguous chunks of a fixed size (fixed_split): the split depends
 * only on n and the chunk size, never on the thread count or on timing. parallel_for runs the body once per
 * chunk, on the pool's threads and on the calling thread; which thread runs a chunk varies, so a body writes
 * only per-item results or its chunk's slot of a padded_array, and the caller combines the chunk slots in chunk
 * order afterwards. Sums of doubles that the arithmetic defines in index order are formed that way: the terms in
 * parallel, the sum by the caller in index order.
 *
 * The threads start when a pass first needs them, as many as its split has chunks (up to the pool's size), are
 * reused by every later pass and are joined when the pool is destroyed; nothing outlives the pool, so a later
 * call or a forked child starts clean. A pass of one chunk, or a pool of one thread, starts none: its chunks run
 * inline, in order, on the calling thread.
 *
 * Failures: a body may throw (std::bad_alloc, or the exception of a host's error path run on the calling
 * thread); the pool lets every thread finish its pass and rethrows, on the calling thread, the exception of the
 * lowest failing chunk: the one a loop over the chunks in order would have met first. Bodies run on worker
 * threads must not call kmeans_error or any host API; buffers they need are allocated by the caller beforehand
 * (padded_array of pool.size() for per-thread scratch, indexed by the body's `worker` argument).
 */
#ifndef VEXO_THREAD_POOL_H
#define VEXO_THREAD_POOL_H

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace vexo {

/* Two cache lines: per-thread and per-chunk slots this far apart share no line, nor an adjacent-line prefetch. */
constexpr std::size_t false_sharing_span = 128;

/* [0, n_items) in chunks of chunk_size items (the last one shorter): chunk c is
 * [c * chunk_size, min(n_items, (c + 1) * chunk_size)). */
class fixed_split {
public:
    fixed_split(std::size_t n_items, std::size_t chunk_size)
        : n_items_(n_items), chunk_size_(chunk_size == 0 ? 1 : chunk_size) {}

    std::size_t items() const { return n_items_; }
    std::size_t chunk_size() const { return chunk_size_; }
    std::size_t chunks() const { return n_items_ / chunk_size_ + (n_items_ % chunk_size_ != 0 ? 1 : 0); }
    std::size_t chunk_begin(std::size_t chunk) const { return chunk * chunk_size_; }
    std::size_t chunk_end(std::size_t chunk) const
    {
        return n_items_ - chunk_begin(chunk) < chunk_size_ ? n_items_ : chunk_begin(chunk) + chunk_size_;
    }
    /* The chunk that starts at `begin`, the first argument a body receives. */
    std::size_t chunk_of(std::size_t begin) const { return begin / chunk_size_; }

private:
    std::size_t n_items_;
    std::size_t chunk_size_;
};

/* `size` values of T, each in a slot of its own false_sharing_span bytes: the per-chunk partial results of a
 * pass, or per-thread scratch. Allocate it on the calling thread, before the pass. */
template <class T>
class padded_array {
public:
    explicit padded_array(std::size_t size, const T& initial = T()) : slots_(size, slot{initial}) {}

    std::size_t size() const { return slots_.size(); }
    T& operator[](std::size_t index) { return slots_[index].value; }
    const T& operator[](std::size_t index) const { return slots_[index].value; }

private:
    struct alignas(false_sharing_span) slot {
        T value;
    };
    std::vector<slot> slots_;
};

class thread_pool {
public:
    /* A pool of up to `threads` threads counting the calling thread (0 is taken as 1); none is started yet.
     * Should the system refuse to start one, the pool keeps those it has: started() tells. Results never
     * depend on it. */
    explicit thread_pool(unsigned threads);
    /* Stops and joins the threads. */
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    /* The threads that may run chunks, the calling thread included: bodies see worker 0 .. size() - 1. */
    unsigned size() const;
    /* The threads running so far, the calling thread included: 1 until a pass of more than one chunk. */
    unsigned started() const;

    /* Calls body(begin, end, worker) once for every chunk of the split and returns when all have run (or
     * rethrows as described above). `worker` is 0 on the calling thread. Call from one thread at a time. */
    template <class Body>
    void parallel_for(const fixed_split& split, Body&& body)
    {
        struct context {
            const fixed_split* split;
            std::remove_reference_t<Body>* body;
        } job{&split, &body};
        run(split.chunks(), &job, [](void* erased, std::size_t chunk, unsigned worker) {
            const context& job = *static_cast<const context*>(erased);
            (*job.body)(job.split->chunk_begin(chunk), job.split->chunk_end(chunk), worker);
        });
    }

    template <class Body>
    void parallel_for(std::size_t n_items, std::size_t chunk_size, Body&& body)
    {
        parallel_for(fixed_split(n_items, chunk_size), body);
    }

private:
    using chunk_call = void (*)(void* context, std::size_t chunk, unsigned worker);
    void run(std::size_t chunks, void* context, chunk_call call);

    struct state;
    std::unique_ptr<state> state_;
};

} // namespace vexo

#endif
