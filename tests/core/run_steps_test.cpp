/* Which steps a run takes: run_options.fast must give the fast devices and its false the plain reference
 * steps. The identity suites compare the two runs and would still pass if both took the same steps, so here
 * a seam watches the steps that only one of them asks of it: the lazy bounds' bookkeeping and the re-seed's
 * one-pass draw (fast only) and the random starts drawn from a whole permutation (plain only). */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lloyd_oracle.h"
#include "rank_seam.h"
#include "restart_driver.h"
#include "run.h"
#include "run_options.h"

using namespace vexo;

namespace {

/* The one-process seam, noting what the run asks of it. */
class watched_seam : public vexo::rank_seam {
public:
    bool lower_bound_bookkeeping(unsigned points, unsigned nclus, float*& history, unsigned*& applied,
                                 std::uint64_t& untold) const override
    {
        ++bookkeeping;
        return rank_seam::lower_bound_bookkeeping(points, nclus, history, applied, untold);
    }
    bool reseed(const double* X, unsigned dims, const unsigned* assignment, const unsigned* counts,
                unsigned points, const random_source& random, unsigned& own, const double*& x,
                unsigned& from) override
    {
        ++reseeds;
        return rank_seam::reseed(X, dims, assignment, counts, points, random, own, x, from);
    }
    void draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                      const random_source& random, bool whole_permutation) override
    {
        whole_permutations.push_back(whole_permutation);
        rank_seam::draw_centers(CX, X, dims, points, nclus, random, whole_permutation);
    }

    mutable unsigned bookkeeping = 0;
    unsigned reseeds = 0;
    std::vector<bool> whole_permutations;
};

struct call_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    double sse = 0.0;
};

/* Three runs of k = 6 on four blobs: the first from all-zero centers (every point in cluster 0, so five
 * clusters re-seeded), the two restarts from random starts. */
call_result watched_call(bool fast, unsigned threads, watched_seam& seam)
{
    const unsigned n = 600, dims = 3, k = 6, restarts = 2;
    const std::vector<double> X = oracle::blobs(n, dims, 4, 0.05, 17);
    run_options options;
    options.fast = fast;
    options.threads = threads;
    options.chunk_points = 64;
    options.min_thread_work = 0;
    call_result r;
    r.centers.assign(static_cast<std::size_t>(k) * dims, 0.0);
    r.assignment.assign(n, 0);
    vexo::call_threads pool(vexo::pool_threads(options, n));
    std::srand(1234);
    r.sse = vexo::run_with_restarts(r.centers.data(), X.data(), r.assignment.data(), dims, n, k, 0, restarts,
                                    options, pool, seam);
    return r;
}

TEST(RunSteps, FastAndPlainRunsTakeTheirOwnStepsAndAgree)
{
    for (const unsigned threads : {1u, 3u}) {
        watched_seam fast_seam, plain_seam;
        const call_result fast = watched_call(true, threads, fast_seam);
        const call_result plain = watched_call(false, threads, plain_seam);

        EXPECT_EQ(fast_seam.bookkeeping, 3u) << threads;
        EXPECT_GE(fast_seam.reseeds, 5u) << threads;
        EXPECT_EQ(fast_seam.whole_permutations, std::vector<bool>({false, false})) << threads;

        EXPECT_EQ(plain_seam.bookkeeping, 0u) << threads;
        EXPECT_EQ(plain_seam.reseeds, 0u) << threads;
        EXPECT_EQ(plain_seam.whole_permutations, std::vector<bool>({true, true})) << threads;

        ASSERT_EQ(fast.centers.size(), plain.centers.size());
        EXPECT_EQ(std::memcmp(fast.centers.data(), plain.centers.data(), sizeof(double) * fast.centers.size()), 0)
            << threads;
        EXPECT_EQ(fast.assignment, plain.assignment) << threads;
        EXPECT_EQ(std::memcmp(&fast.sse, &plain.sse, sizeof(double)), 0) << threads;
    }
}

} // namespace
