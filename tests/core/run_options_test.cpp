/* The options of a run: the random source every draw goes through, and the progress observer, which must see
 * every pass and change nothing. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "lloyd_oracle.h"
#include "run_options.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

/* Integer data on a small grid: duplicates, merges and re-seeding, so that runs draw inside as well. */
std::vector<double> grid_points(unsigned n, unsigned dims)
{
    std::vector<double> X(static_cast<std::size_t>(n) * dims);
    for (std::size_t v = 0; v < X.size(); ++v)
        X[v] = static_cast<double>((v * 7 + v / 5) % 4);
    return X;
}

/* A source that hands out values recorded beforehand, counting them. */
struct recorded {
    std::vector<unsigned> values;
    std::size_t used = 0;
    static unsigned next(void* state)
    {
        recorded* r = static_cast<recorded*>(state);
        return r->values.at(r->used++);
    }
};

TEST(RandomSource, EveryDrawGoesThroughIt)
{
    const unsigned n = 300, dims = 2, k = 9, restarts = 3;
    const std::vector<double> X = grid_points(n, dims);
    /* The default: the process-wide rand from a known state. */
    std::vector<unsigned> want_a(n);
    srand(9);
    const double want_sse = kmeans(nullptr, X.data(), want_a.data(), dims, n, k, 0, restarts);
    /* The same values from a source of their own, while rand itself is left alone. */
    recorded source;
    srand(9);
    for (unsigned i = 0; i < 100000; ++i)
        source.values.push_back(static_cast<unsigned>(rand()));
    srand(12345);
    const int untouched = rand();
    srand(12345);
    run_options options;
    options.random = {recorded::next, &source};
    std::vector<unsigned> got_a(n);
    const double got_sse = kmeans_options(nullptr, X.data(), got_a.data(), dims, n, k, 0, restarts, options);
    EXPECT_EQ(rand(), untouched) << "the run drew from rand although it was given a source";
    EXPECT_EQ(std::memcmp(&got_sse, &want_sse, sizeof got_sse), 0);
    EXPECT_EQ(got_a, want_a);
    EXPECT_GT(source.used, static_cast<std::size_t>(n) * (1 + restarts)) << "the runs re-seeded from it too";
}

struct pass_seen {
    unsigned run, runs, pass, changes;
};

struct watcher {
    std::vector<pass_seen> passes;
    std::vector<std::uint64_t> without;
    static void after_pass(void* c, unsigned run, unsigned runs, unsigned pass, unsigned changes)
    {
        static_cast<watcher*>(c)->passes.push_back({run, runs, pass, changes});
    }
    static void without_lower_bounds(void* c, unsigned, unsigned, std::uint64_t bytes)
    {
        static_cast<watcher*>(c)->without.push_back(bytes);
    }
};

TEST(ProgressObserver, SeesEveryPassAndChangesNothing)
{
    const unsigned n = 2000, dims = 3, k = 6, restarts = 2;
    const std::vector<double> X = oracle::blobs(n, dims, 6, 0.05, 17);
    for (unsigned maxiter : {0u, 2u}) {
        SCOPED_TRACE(maxiter);
        std::vector<double> want_c(static_cast<std::size_t>(k) * dims, 0.0), got_c = want_c;
        std::vector<unsigned> want_a(n, 0), got_a = want_a;
        srand(3);
        const double want_sse = kmeans(want_c.data(), X.data(), want_a.data(), dims, n, k, maxiter, restarts);
        watcher w;
        const progress_observer observer = {watcher::after_pass, watcher::without_lower_bounds, &w};
        run_options options;
        options.progress = &observer;
        srand(3);
        const double got_sse = kmeans_options(got_c.data(), X.data(), got_a.data(), dims, n, k, maxiter, restarts,
                                              options);
        EXPECT_EQ(std::memcmp(&got_sse, &want_sse, sizeof got_sse), 0);
        EXPECT_EQ(got_c, want_c);
        EXPECT_EQ(got_a, want_a);
        EXPECT_TRUE(w.without.empty());
        /* Passes numbered from 0 within each run, runs in order, every point changing in pass 0 (and the zero
         * centers re-seeded on top), and a run
         * without a pass limit ends with a pass that changed nothing. */
        ASSERT_FALSE(w.passes.empty());
        unsigned run = 0, expected_pass = 0;
        for (std::size_t i = 0; i < w.passes.size(); ++i) {
            const pass_seen& s = w.passes[i];
            EXPECT_EQ(s.runs, 1 + restarts);
            if (s.run != run) {
                EXPECT_EQ(s.run, run + 1);
                if (maxiter == 0) {
                    EXPECT_EQ(w.passes[i - 1].changes, 0u) << "run " << run << " ended on a change";
                } else {
                    EXPECT_EQ(w.passes[i - 1].pass + 1, maxiter);
                }
                run = s.run;
                expected_pass = 0;
            }
            EXPECT_EQ(s.pass, expected_pass++);
            if (s.pass == 0) {
                EXPECT_GE(s.changes, n) << "every point, and every re-seeded one once more";
            }
        }
        EXPECT_EQ(run, restarts);
    }
}

/* kept_run names the run whose result kmeans_options returns: the first of the lowest sse. The runs are
 * replayed one by one from the same recorded draws (random centers from a permutation, the assignment carried
 * over from run to run) to find which one that is. */
TEST(KeptRun, IsTheFirstRunOfTheLowestSse)
{
    const unsigned n = 400, dims = 2, k = 7, restarts = 4;
    const std::vector<double> X = grid_points(n, dims);
    const std::vector<double> X_spread = oracle::blobs(n, dims, 9, 0.6, 5);
    std::set<unsigned> kept_seen;
    for (const std::vector<double>* data : {&X, &X_spread}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(seed);
            recorded draws;
            srand(seed);
            for (unsigned i = 0; i < 200000; ++i)
                draws.values.push_back(static_cast<unsigned>(rand()));

            recorded replay = draws;
            run_options each;
            each.random = {recorded::next, &replay};
            std::vector<double> centers(static_cast<std::size_t>(k) * dims, 0.0);
            std::vector<unsigned> a(n, 0), perm(n);
            std::vector<double> sse_of_run;
            for (unsigned r = 0; r <= restarts; ++r) {
                if (r > 0) {
                    randperm_from(perm.data(), n, each.random);
                    for (unsigned i = 0; i < k; ++i)
                        std::memcpy(&centers[std::size_t(i) * dims], &(*data)[std::size_t(perm[i]) * dims],
                                    sizeof(double) * dims);
                }
                sse_of_run.push_back(
                    kmeans_run_options(centers.data(), data->data(), a.data(), dims, n, k, 0, each));
            }
            const unsigned want = static_cast<unsigned>(
                std::min_element(sse_of_run.begin(), sse_of_run.end()) - sse_of_run.begin());

            recorded source = draws;
            run_options options;
            options.random = {recorded::next, &source};
            unsigned kept = 99;
            options.kept_run = &kept;
            std::vector<double> got_c(static_cast<std::size_t>(k) * dims, 0.0);
            std::vector<unsigned> got_a(n, 0);
            const double sse =
                kmeans_options(got_c.data(), data->data(), got_a.data(), dims, n, k, 0, restarts, options);
            EXPECT_EQ(kept, want);
            EXPECT_EQ(sse, sse_of_run[want]);
            kept_seen.insert(kept);
        }
    }
    EXPECT_GT(kept_seen.size(), 1u) << "the cases should keep runs other than the first";

    /* No run at all: as many clusters as points. */
    unsigned kept = 99;
    run_options options;
    options.kept_run = &kept;
    std::vector<double> c(static_cast<std::size_t>(n) * dims);
    std::vector<unsigned> a(n);
    kmeans_options(c.data(), X.data(), a.data(), dims, n, n, 0, restarts, options);
    EXPECT_EQ(kept, 0u);
}

} // namespace
