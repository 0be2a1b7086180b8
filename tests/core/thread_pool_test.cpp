// The thread engine: chunked passes give the serial loop's bits for every thread count, failures reach the
// calling thread, pools leave nothing behind (threads, fork), and the thread setting is read as documented.
#include "sanitizers.h"
#include "thread_count.h"
#include "thread_pool.h"

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vexo;

namespace {

const unsigned thread_counts[] = {1, 2, 3, 7, 16, 64};

// Terms of widely varying magnitude and sign: any other summation order gives other bits.
double term(std::size_t i)
{
    return std::sin(static_cast<double>(i) * 0.7) * std::pow(10.0, static_cast<double>(i % 9) - 4.0);
}

// The threads of this process. A sanitizer's runtime may start a thread of its own with the first thread the
// process makes, so the tests that count threads count them after a first pool was made and destroyed.
unsigned running_threads()
{
    unsigned count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct pass_result {
    std::vector<double> per_item;
    double index_order_sum = 0;           // per-item terms summed by the caller in index order
    std::vector<double> chunk_sums;       // each chunk's own sum, in item order within the chunk
    double chunk_order_sum = 0;           // the chunk sums combined in chunk order
    unsigned long long odd_items = 0;     // a count combined from the chunks as an integer
};

// The oracle: plain loops, no pool.
pass_result serial_pass(const fixed_split& split)
{
    pass_result r;
    r.per_item.resize(split.items());
    for (std::size_t i = 0; i < split.items(); ++i) {
        r.per_item[i] = term(i);
        r.index_order_sum += r.per_item[i];
        r.odd_items += i % 2;
    }
    for (std::size_t c = 0; c < split.chunks(); ++c) {
        double sum = 0;
        for (std::size_t i = split.chunk_begin(c); i < split.chunk_end(c); ++i) {
            sum += term(i);
        }
        r.chunk_sums.push_back(sum);
        r.chunk_order_sum += sum;
    }
    return r;
}

struct chunk_partial {
    double sum = 0;
    unsigned long long odd_items = 0;
};

pass_result pooled_pass(thread_pool& pool, const fixed_split& split, std::vector<int>* visits)
{
    pass_result r;
    r.per_item.assign(split.items(), 0.0);
    padded_array<chunk_partial> partials(split.chunks());
    std::atomic<bool> boundaries_ok{true}, workers_ok{true};
    pool.parallel_for(split, [&](std::size_t begin, std::size_t end, unsigned worker) {
        const std::size_t chunk = split.chunk_of(begin);
        if (begin != split.chunk_begin(chunk) || end != split.chunk_end(chunk)) {
            boundaries_ok = false;
        }
        if (worker >= pool.size()) {
            workers_ok = false;
        }
        chunk_partial& partial = partials[chunk];
        for (std::size_t i = begin; i < end; ++i) {
            r.per_item[i] = term(i);
            partial.sum += r.per_item[i];
            partial.odd_items += i % 2;
            ++(*visits)[i];
        }
    });
    EXPECT_TRUE(boundaries_ok);
    EXPECT_TRUE(workers_ok);
    for (std::size_t i = 0; i < split.items(); ++i) {
        r.index_order_sum += r.per_item[i];
    }
    for (std::size_t c = 0; c < split.chunks(); ++c) {
        r.chunk_sums.push_back(partials[c].sum);
        r.chunk_order_sum += partials[c].sum;
        r.odd_items += partials[c].odd_items;
    }
    return r;
}

TEST(ThreadPool, ChunkedPassesGiveTheSerialLoopsBitsForEveryThreadCount)
{
    const std::size_t item_counts[] = {0, 1, 2, 63, 64, 65, 1000, 4097, 20011};
    const std::size_t chunk_sizes[] = {1, 7, 64, 1024};
    for (unsigned threads : thread_counts) {
        thread_pool pool(threads); // one pool reused for every pass, as a run does
        ASSERT_EQ(pool.size(), threads);
        for (std::size_t n : item_counts) {
            for (std::size_t chunk_size : chunk_sizes) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", items " + std::to_string(n) + ", chunk " +
                             std::to_string(chunk_size));
                const fixed_split split(n, chunk_size);
                const pass_result expected = serial_pass(split);
                std::vector<int> visits(n, 0);
                const pass_result got = pooled_pass(pool, split, &visits);
                EXPECT_EQ(std::vector<int>(n, 1), visits) << "every item exactly once";
                ASSERT_TRUE(n == 0 ||
                            std::memcmp(expected.per_item.data(), got.per_item.data(), n * sizeof(double)) == 0);
                ASSERT_EQ(expected.chunk_sums.size(), got.chunk_sums.size());
                for (std::size_t c = 0; c < expected.chunk_sums.size(); ++c) {
                    ASSERT_TRUE(same_bits(expected.chunk_sums[c], got.chunk_sums[c])) << "chunk " << c;
                }
                EXPECT_TRUE(same_bits(expected.index_order_sum, got.index_order_sum));
                EXPECT_TRUE(same_bits(expected.chunk_order_sum, got.chunk_order_sum));
                EXPECT_EQ(expected.odd_items, got.odd_items);
            }
        }
    }
}

TEST(ThreadPool, TheTermsAreOrderSensitiveSoTheComparisonMeansSomething)
{
    double forward = 0, backward = 0;
    for (std::size_t i = 0; i < 20011; ++i) {
        forward += term(i);
        backward += term(20010 - i);
    }
    EXPECT_FALSE(same_bits(forward, backward));
}

TEST(ThreadPool, PerWorkerScratchAllocatedBeforeThePass)
{
    thread_pool pool(7);
    padded_array<std::vector<double>> scratch(pool.size(), std::vector<double>(16, 0.0));
    padded_array<unsigned long long> items_per_worker(pool.size(), 0);
    pool.parallel_for(10000, 10, [&](std::size_t begin, std::size_t end, unsigned worker) {
        std::vector<double>& mine = scratch[worker];
        for (std::size_t i = begin; i < end; ++i) {
            mine[i % 16] += 1.0;
        }
        items_per_worker[worker] += end - begin;
    });
    unsigned long long total = 0;
    for (unsigned w = 0; w < pool.size(); ++w) {
        total += items_per_worker[w];
        EXPECT_EQ(16u, scratch[w].size());
    }
    EXPECT_EQ(10000u, total);
}

struct chunk_failure : std::runtime_error {
    explicit chunk_failure(std::size_t chunk) : std::runtime_error("chunk " + std::to_string(chunk)) {}
};

TEST(ThreadPool, TheLowestFailingChunksExceptionReachesTheCaller)
{
    struct failure_case {
        std::vector<std::size_t> failing; // chunks that throw
        std::size_t expected;
    };
    const failure_case cases[] = {
        {{0}, 0}, {{17}, 17}, {{99}, 99}, {{40, 5, 77}, 5}, {{98, 99}, 98},
    };
    const fixed_split split(995, 10); // 100 chunks, the last one of 5 items
    for (unsigned threads : thread_counts) {
        thread_pool pool(threads);
        for (const failure_case& fc : cases) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", lowest failure " + std::to_string(fc.expected));
            std::vector<int> ran(split.chunks(), 0);
            std::string caught;
            try {
                pool.parallel_for(split, [&](std::size_t begin, std::size_t, unsigned) {
                    const std::size_t chunk = split.chunk_of(begin);
                    for (std::size_t f : fc.failing) {
                        if (f == chunk) {
                            throw chunk_failure(chunk);
                        }
                    }
                    ran[chunk] = 1;
                });
            } catch (const chunk_failure& e) {
                caught = e.what();
            }
            EXPECT_EQ("chunk " + std::to_string(fc.expected), caught);
            for (std::size_t c = 0; c < fc.expected; ++c) {
                ASSERT_EQ(1, ran[c]) << "chunk " << c << " below the failure must have run";
            }
        }
        // The pool is whole after failures: the next pass runs every chunk.
        std::vector<int> visits(split.items(), 0);
        const pass_result got = pooled_pass(pool, split, &visits);
        EXPECT_EQ(std::vector<int>(split.items(), 1), visits);
        EXPECT_TRUE(same_bits(serial_pass(split).chunk_order_sum, got.chunk_order_sum));
    }
}

TEST(ThreadPool, AWorkersBadAllocKeepsItsType)
{
    thread_pool pool(4);
    // The calling thread dawdles over its chunks, so that the workers take some and fail.
    EXPECT_THROW(pool.parallel_for(4000, 1, [](std::size_t, std::size_t, unsigned worker) {
        if (worker != 0) {
            throw std::bad_alloc();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }),
                 std::bad_alloc);
}

/* A joined thread can still be listed in /proc/self/task for a moment after its join returned (the kernel
 * wakes the joiner before it has reaped the task): the count once it has come down to `expected`, or after two
 * seconds whatever it is then. */
unsigned threads_settled_to(unsigned expected)
{
    unsigned count = running_threads();
    for (int waited = 0; count > expected && waited < 2000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = running_threads();
    }
    return count;
}

/* The count once it has stayed the same for 20 ms (the first pool's worker reaped), at most two seconds. */
unsigned threads_after_a_first_pool()
{
    thread_pool(2).parallel_for(2, 1, [](std::size_t, std::size_t, unsigned) {});
    unsigned count = running_threads();
    for (int steady = 0, waited = 0; steady < 20 && waited < 2000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const unsigned now = running_threads();
        steady = now == count ? steady + 1 : 0;
        count = now;
    }
    return count;
}

TEST(ThreadPool, OneThreadStartsNoneAndAPoolLeavesNoneBehind)
{
    const unsigned before = threads_after_a_first_pool();
    ASSERT_GT(before, 0u);
    {
        thread_pool pool(1);
        EXPECT_EQ(before, running_threads());
        bool on_caller = true;
        const std::thread::id caller = std::this_thread::get_id();
        pool.parallel_for(100, 1, [&](std::size_t, std::size_t, unsigned) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
        });
        EXPECT_TRUE(on_caller);
    }
    {
        thread_pool pool(7);
        pool.parallel_for(7, 1, [](std::size_t, std::size_t, unsigned) {});
        EXPECT_EQ(before + 6, running_threads());
    }
    EXPECT_EQ(before, threads_settled_to(before));
    {
        thread_pool pool(0); // taken as one thread
        EXPECT_EQ(1u, pool.size());
        EXPECT_EQ(before, running_threads());
    }
}

/* Threads start when a pass first has more than one chunk, no more than its chunks, and only ever more. */
TEST(ThreadPool, ThreadsStartWhenAPassHasChunksForThem)
{
    const unsigned before = threads_after_a_first_pool();
    struct pass_case {
        std::size_t items, chunk_size;
        unsigned started; // the threads running after the pass, the calling thread included
    };
    const pass_case passes[] = {
        {0, 1, 1},   {1, 1, 1},  {64, 64, 1}, {63, 64, 1}, // no chunk or one: run inline, nothing started
        {65, 64, 2}, {3, 1, 3},  {2, 1, 3},   {1, 1, 3},   // a second and third chunk; fewer later keep them
        {100, 1, 7}, {5, 1, 7},                             // never more than the pool's size
    };
    thread_pool pool(7);
    EXPECT_EQ(7u, pool.size());
    EXPECT_EQ(1u, pool.started());
    EXPECT_EQ(before, running_threads());
    for (const pass_case& p : passes) {
        SCOPED_TRACE(std::to_string(p.items) + " items in chunks of " + std::to_string(p.chunk_size));
        const fixed_split split(p.items, p.chunk_size);
        std::vector<int> visits(p.items, 0);
        std::atomic<bool> workers_ok{true};
        const pass_result got = pooled_pass(pool, split, &visits);
        pool.parallel_for(split, [&](std::size_t, std::size_t, unsigned worker) {
            workers_ok = workers_ok && worker < pool.started();
        });
        EXPECT_TRUE(workers_ok);
        EXPECT_EQ(std::vector<int>(p.items, 1), visits);
        EXPECT_TRUE(same_bits(serial_pass(split).chunk_order_sum, got.chunk_order_sum));
        EXPECT_EQ(p.started, pool.started());
        EXPECT_EQ(before + p.started - 1, running_threads());
    }
}

/* A pass whose chunks cannot all start before each other is waited for: with as many chunks as threads, each
 * chunk waits until every chunk has begun, which only holds if every worker started takes one. */
TEST(ThreadPool, LazilyStartedThreadsTakeTheirShareOfThePass)
{
    for (unsigned threads : {2u, 3u, 7u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        thread_pool pool(threads);
        for (int pass = 0; pass < 3; ++pass) {
            std::atomic<unsigned> begun{0};
            padded_array<int> ran_on(threads, 0);
            pool.parallel_for(threads, 1, [&](std::size_t, std::size_t, unsigned worker) {
                begun.fetch_add(1);
                while (begun.load() < threads) {
                    std::this_thread::yield();
                }
                ran_on[worker] += 1;
            });
            for (unsigned w = 0; w < threads; ++w) {
                EXPECT_EQ(1, ran_on[w]) << "worker " << w;
            }
        }
        EXPECT_EQ(threads, pool.started());
    }
}

TEST(ThreadPool, ManyPoolsMadeAndDestroyed)
{
    const unsigned before = threads_after_a_first_pool();
    const fixed_split split(3001, 100);
    const double expected = serial_pass(split).chunk_order_sum;
    for (int round = 0; round < 300; ++round) {
        const unsigned threads = thread_counts[round % 6];
        thread_pool pool(threads);
        if (round % 3 == 0) {
            continue; // a pool destroyed without a pass
        }
        for (int pass = 0; pass < round % 4 + 1; ++pass) {
            std::vector<int> visits(split.items(), 0);
            ASSERT_TRUE(same_bits(expected, pooled_pass(pool, split, &visits).chunk_order_sum)) << round;
        }
    }
    EXPECT_EQ(before, threads_settled_to(before));
}

// Runs `child` in a forked process and returns its exit status (-1 if it did not exit normally).
template <class Child>
int in_child(Child child)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(child());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int child_uses_a_new_pool()
{
    const fixed_split split(5000, 64);
    const double expected = serial_pass(split).chunk_order_sum;
    for (unsigned threads : {1u, 4u}) {
        thread_pool pool(threads);
        std::vector<int> visits(split.items(), 0);
        if (!same_bits(expected, pooled_pass(pool, split, &visits).chunk_order_sum) ||
            visits != std::vector<int>(split.items(), 1)) {
            return 1;
        }
    }
    return 0;
}

TEST(ThreadPool, AForkedChildStartsCleanAfterAPoolWasUsed)
{
    {
        thread_pool pool(8);
        std::vector<int> visits(5000, 0);
        pooled_pass(pool, fixed_split(5000, 64), &visits);
    }
    EXPECT_EQ(0, in_child(child_uses_a_new_pool));
}

TEST(ThreadPool, AForkedChildStartsCleanWhileTheParentsPoolIsIdle)
{
#if defined(VEXO_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer does not follow a child forked while other threads run";
#elif defined(VEXO_UNDER_ASAN)
    // The C library's malloc is fork-safe (it holds its locks across fork); AddressSanitizer's allocator is not:
    // a parent thread still inside free() at the fork leaves the child's allocator locked for good.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads free memory";
#else
    thread_pool pool(8);
    std::vector<int> visits(5000, 0);
    pooled_pass(pool, fixed_split(5000, 64), &visits);
    EXPECT_EQ(0, in_child(child_uses_a_new_pool));
    // The parent's pool still works after the fork.
    std::vector<int> again(5000, 0);
    pooled_pass(pool, fixed_split(5000, 64), &again);
    EXPECT_EQ(std::vector<int>(5000, 1), again);
#endif
}

TEST(ThreadCount, ParsesTheSetting)
{
    const std::string refused = "\" is not a number of threads from 1 to 1024";
    struct setting_case {
        const char* text;
        unsigned count; // 0: refused with the message
    };
    const setting_case cases[] = {
        {"1", 1}, {"4", 4}, {"15", 15}, {"1024", 1024}, {"0007", 7},
        {"", 0}, {"0", 0}, {"000", 0}, {"-1", 0}, {"+4", 0}, {" 4", 0}, {"4 ", 0}, {"4\n", 0}, {"4x", 0},
        {"x4", 0}, {"four", 0}, {"4.0", 0}, {"0x10", 0}, {"1e3", 0}, {"1025", 0}, {"4294967297", 0},
        {"99999999999999999999999999", 0},
    };
    for (const setting_case& c : cases) {
        SCOPED_TRACE(std::string("VEXO_THREADS=\"") + c.text + "\"");
        std::string message = "untouched";
        EXPECT_EQ(c.count, parse_thread_count(c.text, &message));
        EXPECT_EQ(c.count != 0 ? "untouched" : "VEXO_THREADS=\"" + std::string(c.text) + refused, message);
    }
    EXPECT_EQ(0u, parse_thread_count("0", nullptr)) << "a message is optional";
}

TEST(ThreadCount, TheEnvironmentOverridesTheDefault)
{
    const char* saved = std::getenv("VEXO_THREADS");
    const std::string kept = saved != nullptr ? saved : "";
    std::string message;

    ASSERT_EQ(0, unsetenv("VEXO_THREADS"));
    EXPECT_EQ(default_thread_count(), configured_thread_count(&message));
    ASSERT_EQ(0, setenv("VEXO_THREADS", "3", 1));
    EXPECT_EQ(3u, configured_thread_count(&message));
    ASSERT_EQ(0, setenv("VEXO_THREADS", "", 1));
    EXPECT_EQ(0u, configured_thread_count(&message));
    EXPECT_EQ("VEXO_THREADS=\"\" is not a number of threads from 1 to 1024", message);

    if (saved != nullptr) {
        setenv("VEXO_THREADS", kept.c_str(), 1);
    } else {
        unsetenv("VEXO_THREADS");
    }
}

TEST(ThreadCount, CgroupQuotasRoundUp)
{
    struct cpu_max_case {
        const char* text;
        unsigned limit;
    };
    const cpu_max_case cpu_max_cases[] = {
        {"max 100000\n", 0}, {"100000 100000\n", 1}, {"150000 100000\n", 2}, {"50000 100000", 1},
        {"1 100000", 1}, {"800000 100000", 8}, {"800001 100000", 9}, {"", 0}, {"garbage", 0},
        {"150000", 0}, {"15x 100000", 0}, {"-1 100000", 0},
    };
    for (const cpu_max_case& c : cpu_max_cases) {
        EXPECT_EQ(c.limit, cpu_max_limit(c.text)) << '"' << c.text << '"';
    }
    // v1: a quota of -1 means none.
    EXPECT_EQ(0u, cpu_quota_limit(-1, 100000));
    EXPECT_EQ(0u, cpu_quota_limit(100000, 0));
    EXPECT_EQ(3u, cpu_quota_limit(250000, 100000));
    EXPECT_EQ(2u, cpu_quota_limit(20000, 10000));
}

TEST(ThreadCount, DefaultFollowsTheAffinityMask)
{
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    const unsigned everything = default_thread_count();
    EXPECT_GE(everything, 1u);
    EXPECT_LE(everything, cpus.size());
    for (unsigned wanted : {1u, 2u}) {
        if (cpus.size() < wanted) {
            continue;
        }
        // In a child, so that this process keeps its mask. The child reports the default it sees.
        const int seen = in_child([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (unsigned i = 0; i < wanted; ++i) {
                CPU_SET(cpus[i], &mask);
            }
            if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
                return 255;
            }
            return static_cast<int>(default_thread_count());
        });
        EXPECT_EQ(static_cast<int>(std::min(wanted, everything)), seen) << wanted << " CPUs allowed";
    }
}

TEST(ThreadCount, SmallProblemsUseFewerThreads)
{
    struct items_case {
        unsigned threads;
        std::size_t items, min_chunk;
        unsigned expected;
    };
    const items_case cases[] = {
        {8, 0, 1000, 1},       {8, 999, 1000, 1},  {8, 1999, 1000, 1}, {8, 2000, 1000, 2},
        {8, 1000000, 1000, 8}, {1, 1000000, 1, 1}, {0, 100, 1, 1},     {64, 10, 0, 10},
    };
    for (const items_case& c : cases) {
        EXPECT_EQ(c.expected, threads_for_items(c.threads, c.items, c.min_chunk))
            << c.threads << " threads, " << c.items << " items, at least " << c.min_chunk;
    }
}

TEST(ThreadCount, ProblemsTooSmallToPayForThreadsUseFewer)
{
    struct problem_case {
        unsigned threads;
        std::size_t points, centers, dims, min_chunk;
        unsigned long long min_work;
        unsigned expected;
    };
    const unsigned long long w = min_work_per_thread;
    const std::size_t huge = ~std::size_t(0);
    const problem_case cases[] = {
        {4, 2048, 2, 1, 512, w, 1},           // 4096 point-center-coordinates: one share
        {4, 4096, 3, 2, 512, w, 4},           // six shares: every thread
        {16, 4096, 3, 2, 512, w, 6},          // six whole shares, where the points allow eight
        {4, 1797, 10, 64, 512, w, 3},         // digits: the points bind
        {64, 100000, 100, 16, 512, w, 64},
        {8, 1000, 1, 1, 1, w, 1},             // work below one share
        {8, w, 1, 2, 1, w, 2},                // exactly two shares
        {8, w, 1, 2, 1, w + 1, 1},
        {8, 2048, 2, 1, 512, 0, 4},           // no bound on the work: the points decide
        {8, 1000, 1000, 1000, 600, w, 1},     // the points bind first
        {8, huge, huge, huge, 1, w, 8},       // a product beyond 64 bits saturates
        {8, 1u << 20, 0, 64, 1, w, 1},        // no work at all
        {0, 100000, 100, 16, 512, w, 1},
    };
    for (const problem_case& c : cases) {
        EXPECT_EQ(c.expected, threads_for_problem(c.threads, c.points, c.centers, c.dims, c.min_chunk, c.min_work))
            << c.threads << " threads, " << c.points << " x " << c.centers << " x " << c.dims << ", at least "
            << c.min_chunk << " points and " << c.min_work << " a thread";
    }
}

} // namespace
