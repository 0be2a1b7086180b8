/* In-order folds of the chunks of a pass: whatever thread finishes a chunk, the folds see the chunks in
 * order, one at a time, and a ring of a few slots is never overwritten before its chunk is folded. */
#include <gtest/gtest.h>

#include <vector>

#include "ordered_chunks.h"
#include "thread_pool.h"

using vexo::fixed_split;
using vexo::thread_pool;

namespace {

struct RingCase {
    unsigned threads;
    std::size_t chunks, ring;
};

TEST(ThreadOrderedChunks, FoldsEveryChunkOnceInOrderThroughARing)
{
    const RingCase cases[] = {{1, 50, 1}, {2, 300, 2}, {4, 1000, 3}, {8, 1000, 18}, {8, 7, 7}, {16, 2000, 5}};
    for (const RingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.chunks << " chunks, ring " << c.ring);
        thread_pool pool(c.threads);
        vexo::ordered_chunks order;
        ASSERT_TRUE(order.obtain(c.chunks));
        const fixed_split split(c.chunks, 1);
        std::vector<std::size_t> ring(c.ring);
        for (unsigned pass = 0; pass < 5; ++pass) { /* the flags of one pass must not count in the next */
            std::vector<std::size_t> folded;
            folded.reserve(c.chunks);
            auto fold = [&](std::size_t chunk) { folded.push_back(ring[chunk % c.ring] * 10 + pass); };
            order.begin_pass();
            pool.parallel_for(split, [&](std::size_t begin, std::size_t, unsigned) {
                if (begin >= c.ring)
                    order.wait_until_folded(begin - c.ring + 1, fold);
                ring[begin % c.ring] = begin;
                order.finished(begin, fold);
            });
            order.drain(fold);
            ASSERT_EQ(c.chunks, folded.size());
            for (std::size_t i = 0; i < c.chunks; ++i)
                ASSERT_EQ(i * 10 + pass, folded[i]) << "fold " << i;
        }
    }
}

} // namespace
