/* Sums in index order while a pass still runs: each chunk of a thread_pool pass, once its terms are written,
 * is handed on, and whichever thread holds the turn folds every finished chunk that comes next in chunk order.
 * The folds run one at a time and in chunk order, so the result is the caller's loop over the chunks after the
 * pass, bit for bit; only the wait for the last chunks is saved, and the terms are read while they are still
 * in a cache.
 *
 * Per pass: begin_pass(), then finished(chunk, fold) from the body of every chunk, then drain(fold) on the
 * calling thread after parallel_for returns (it folds whatever is left; normally nothing). A fold must not
 * throw and must touch only state no body touches. With wait_until_folded, chunks can write their terms into
 * a ring of a few chunks' size, which the folds read while it is still in a cache; the bodies of such a pass
 * must not fail, since a chunk never marked would keep every later one waiting. */
#ifndef VEXO_ORDERED_CHUNKS_H
#define VEXO_ORDERED_CHUNKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace vexo {

class ordered_chunks {
public:
    /* Flags for `chunks` chunks; false (nothing held) when they cannot be had. */
    bool obtain(std::size_t chunks)
    {
        done_.reset(new (std::nothrow) std::atomic<std::uint64_t>[chunks]);
        if (!done_)
            return false;
        for (std::size_t c = 0; c < chunks; ++c)
            done_[c].store(0);
        chunks_ = chunks;
        return true;
    }

    void begin_pass()
    {
        ++pass_;
        next_.store(0);
    }

    /* Marks `chunk` as written and folds, in order, every written chunk that is due, unless another thread
     * holds the turn (it then folds this one too, or leaves it to the next thread that finds it due). */
    template <class Fold>
    void finished(std::size_t chunk, Fold&& fold)
    {
        done_[chunk].store(pass_);
        fold_due(fold);
    }

    /* Returns once the chunks before `count` are folded, folding them meanwhile where they are due: a chunk
     * whose terms go where an earlier chunk's were waits until those are folded. Chunks are claimed in
     * increasing order, so the earliest chunk not yet written is never waiting for a later one. */
    template <class Fold>
    void wait_until_folded(std::size_t count, Fold&& fold)
    {
        while (next_.load() < count) {
            fold_due(fold);
            if (next_.load() < count)
                std::this_thread::yield();
        }
    }

    /* After the pass: the chunks not folded yet, in order. */
    template <class Fold>
    void drain(Fold&& fold)
    {
        for (std::size_t next = next_.load(); next < chunks_; ++next) {
            fold(next);
            next_.store(next + 1);
        }
    }

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> done_;
    std::size_t chunks_ = 0;
    std::uint64_t pass_ = 0;
    std::atomic<std::size_t> next_{0}; /* the next chunk to fold; advanced only by the holder of the turn */
    std::atomic<bool> turn_{false};

    template <class Fold>
    void fold_due(Fold& fold)
    {
        for (;;) {
            if (turn_.exchange(true))
                return;
            std::size_t next = next_.load();
            for (; next < chunks_ && done_[next].load() == pass_; ++next) {
                fold(next);
                next_.store(next + 1);
            }
            turn_.store(false);
            /* A chunk marked while the turn was held, by a thread that then found the turn taken. */
            if (next == chunks_ || done_[next].load() != pass_)
                return;
        }
    }
};

} // namespace vexo

#endif
