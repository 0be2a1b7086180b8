/* The cost of the thread engine itself, the floor under every parallel pass.
 *
 *   BM_empty_parallel_for/threads     one parallel_for whose chunks do nothing, on a pool made beforehand
 *                                     (threads reused, as in a run): the publish, wake, claim and join of a pass
 *   BM_pool_lifetime/threads          making a pool of that many threads, its first pass (which starts them) and
 *                                     destroying it (once per call)
 */
#include "thread_pool.h"

#include <benchmark/benchmark.h>

using vexo::thread_pool;

namespace {

void BM_empty_parallel_for(benchmark::State& state)
{
    const unsigned threads = static_cast<unsigned>(state.range(0));
    thread_pool pool(threads);
    for (auto _ : state) {
        // One chunk per thread, so that every thread takes part.
        pool.parallel_for(threads, 1, [](std::size_t begin, std::size_t, unsigned) { benchmark::DoNotOptimize(begin); });
    }
}
BENCHMARK(BM_empty_parallel_for)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime();

void BM_pool_lifetime(benchmark::State& state)
{
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        thread_pool pool(threads);
        pool.parallel_for(threads, 1, [](std::size_t begin, std::size_t, unsigned) { benchmark::DoNotOptimize(begin); });
    }
}
BENCHMARK(BM_pool_lifetime)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
