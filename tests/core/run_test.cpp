/* kmeans_run and its steps against a brute-force Lloyd and the exhaustive nearest-center search. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "lloyd_oracle.h"
#include "run_options.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

// A data set together with its starting centers. Both are derived from seed, so a case gives the
// same run whenever it is rebuilt. blobs and sd are read only when uniform is false, which is why
// the uniform cases leave them at 0.
struct RunCase {
    const char* name;
    unsigned n, dims, k;
    bool uniform; /* uniform in the unit cube, or Gaussian blobs */
    unsigned blobs;
    double sd;
    unsigned seed;
};

// A new case must keep all k clusters populated on the way to convergence, because SameFixedPoint
// asserts it. The name becomes part of a gtest test name, so it has to be unique and limited to
// letters, digits and underscores.
const RunCase run_cases[] = {
    {"separated_blobs_2d", 2000, 2, 5, false, 5, 0.03, 1},
    {"more_centers_than_blobs", 3000, 3, 9, false, 4, 0.08, 2},
    {"overlapping_blobs_16d", 2500, 16, 12, false, 8, 0.25, 3},
    {"uniform_3d", 3000, 3, 8, true, 0, 0.0, 4},
    {"uniform_40d", 1200, 40, 6, true, 0, 0.0, 5},
    {"one_dimension", 1500, 1, 7, true, 0, 0.0, 6},
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<double> make_data(const RunCase& c)
{
    if (!c.uniform)
        return oracle::blobs(c.n, c.dims, c.blobs, c.sd, c.seed);
    // The generator is local and seeded from the case, so repeated calls return identical points
    // and tests do not influence one another.
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> X(static_cast<std::size_t>(c.n) * c.dims);
    for (double& v : X)
        v = unit(rng);
    return X;
}

/* k distinct data points chosen by the case's seed. */
std::vector<double> initial_centers(const std::vector<double>& X, const RunCase& c)
{
    // Uses a different seed from make_data, so that on uniform data the choice of centers does not
    // replay the sequence that produced the points. Seed 1, for example, becomes 7920.
    std::mt19937_64 rng(c.seed * 7919u + 1);
    std::vector<unsigned> idx(c.n);
    for (unsigned i = 0; i < c.n; ++i)
        idx[i] = i;
    // Taking the first k entries of a shuffled index list means no index is picked twice. It
    // requires k <= n.
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<double> C(static_cast<std::size_t>(c.k) * c.dims);
    for (unsigned j = 0; j < c.k; ++j)
        std::copy_n(X.begin() + static_cast<std::ptrdiff_t>(idx[j]) * c.dims, c.dims, C.begin() + j * c.dims);
    return C;
}

void expect_centers_near(const std::vector<double>& got, const std::vector<double>& want, double rel)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << "element " << i;
}

class KmeansRunAgainstLloyd : public ::testing::TestWithParam<std::tuple<RunCase, bool>> {};

// Runs the bounded search and the brute-force Lloyd from the same start and expects the same end,
// with and without lower bounds: pruning may save distances but must not alter the result.
TEST_P(KmeansRunAgainstLloyd, SameFixedPoint)
{
    const RunCase& c = std::get<0>(GetParam());
    const bool lower_bounds = std::get<1>(GetParam());
    const std::vector<double> X = make_data(c);
    std::vector<double> C = initial_centers(X, c);
    // Must come before the run, which overwrites C with its final centers.
    const oracle::batch_result want = oracle::lloyd_batch(X, C, c.dims, c.k);
    // The run fills an empty cluster with a randomly drawn point, after which the two paths could
    // no longer be compared.
    ASSERT_TRUE(want.no_empty_cluster) << "the case must keep every cluster populated";

    std::vector<unsigned> assignment(c.n, 0);
    const double sse =
        kmeans_run_bounds(C.data(), X.data(), assignment.data(), c.dims, c.n, c.k, 0, lower_bounds);
    // Labels must match exactly. The centers get a small tolerance, since means summed in a
    // different order can differ in their last bits.
    EXPECT_EQ(assignment, want.assignment);
    expect_centers_near(C, want.centers, 1e-12);
    EXPECT_NEAR(sse, oracle::sse(X, want.centers, want.assignment, c.dims), 1e-12 * sse);
    /* Converged: every point sits with a nearest final center, and the sse is that of the returned result. */
    EXPECT_EQ(assignment, oracle::nearest_all(X, C, c.dims, c.k));
    // Exact, unlike the comparison above: here the oracle uses the run's own centers and labels,
    // so the returned sse has to be the very value that summing over them gives.
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, c.dims));
}

// Combine pairs each of the six cases with both flag values, giving twelve tests. The flag has to
// appear in the name, or two tests would share one, as in uniform_3d_lower_bounds and
// uniform_3d_no_lower_bounds.
INSTANTIATE_TEST_SUITE_P(Cases, KmeansRunAgainstLloyd,
                         ::testing::Combine(::testing::ValuesIn(run_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RunCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_lower_bounds" : "_no_lower_bounds");
                         });

TEST(KmeansRun, OneCluster)
{
    const std::vector<double> X = oracle::blobs(500, 3, 3, 0.2, 11);
    // The start center lies away from the mean, and the label 7 below is out of range for a single
    // cluster. The run must replace both, whatever the caller left in them.
    std::vector<double> C = {5.0, 5.0, 5.0};
    std::vector<unsigned> assignment(500, 7);
    const double sse = kmeans_run(C.data(), X.data(), assignment.data(), 3, 500, 1, 0);
    std::vector<double> mean(3);
    ASSERT_TRUE(oracle::batch_means(X, std::vector<unsigned>(500, 0), 3, 1, mean));
    expect_centers_near(C, mean, 1e-12);
    EXPECT_EQ(assignment, std::vector<unsigned>(500, 0));
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, 3));
}

TEST(KmeansRun, OnePassLimitIsOneLloydStepThenTheExhaustiveAssignment)
{
    const RunCase c = {"", 1500, 4, 6, true, 0, 0.0, 21};
    const std::vector<double> X = make_data(c);
    std::vector<double> C = initial_centers(X, c);
    std::vector<double> want = C;
    // Computed from the starting centers, before the run moves C. The same nearest_all call after
    // the run sees the moved centers, so the returned labels belong to the new centers and not to
    // the ones that produced the means.
    ASSERT_TRUE(oracle::batch_means(X, oracle::nearest_all(X, C, c.dims, c.k), c.dims, c.k, want));
    std::vector<unsigned> assignment(c.n, 0);
    const double sse = kmeans_run(C.data(), X.data(), assignment.data(), c.dims, c.n, c.k, 1);
    expect_centers_near(C, want, 1e-12);
    EXPECT_EQ(assignment, oracle::nearest_all(X, C, c.dims, c.k));
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, c.dims));
}

TEST(KmeansRun, PassLimitsStopEarlyAndConvergedRunsIgnoreThem)
{
    const RunCase c = {"", 2000, 2, 10, true, 0, 0.0, 22};
    const std::vector<double> X = make_data(c);
    const std::vector<double> C0 = initial_centers(X, c);
    std::vector<double> free_run = C0;
    std::vector<unsigned> a(c.n, 0);
    const double converged = kmeans_run(free_run.data(), X.data(), a.data(), c.dims, c.n, c.k, 0);
    // Infinity lets the first limit pass. Each limit restarts from C0, so a larger one follows the
    // same path further, and a Lloyd step does not raise the sse.
    double previous = INFINITY;
    for (unsigned maxiter : {1u, 2u, 3u, 5u, 1000u}) {
        std::vector<double> C = C0;
        std::vector<unsigned> b(c.n, 0);
        const double sse = kmeans_run(C.data(), X.data(), b.data(), c.dims, c.n, c.k, maxiter);
        EXPECT_LE(sse, previous) << maxiter;
        previous = sse;
        EXPECT_EQ(b, oracle::nearest_all(X, C, c.dims, c.k)) << maxiter;
    }
    // previous now holds the sse for limit 1000, which is more passes than this data needs, so it
    // must equal the unlimited result exactly.
    EXPECT_EQ(previous, converged);
}

/* All-zero centers (as the program passes them) and an assignment of zeros: every point goes to cluster 0,
 * then clusters 1.. are seeded in order, each with the first point of its own fresh permutation whose cluster
 * still has two members or more. */
TEST(KmeansRun, AllEqualCentersSeedClustersFromFreshPermutations)
{
    const unsigned n = 300, dims = 2, k = 4;
    const std::vector<double> X = oracle::blobs(n, dims, 4, 0.1, 31);
    // The expected seeds are worked out by replaying the run's draws. The same srand is repeated
    // just before the run, and any additional use of rand in between would shift the permutations.
    srand(99);
    std::vector<unsigned> members(n, 0), count(k, 0), perm(n);
    count[0] = n;
    std::vector<unsigned> seed(k);
    for (unsigned j = 1; j < k; ++j) {
        randperm(perm.data(), n);
        unsigned i = 0;
        // A cluster down to one member may not give it up, or filling one cluster would empty
        // another. The loop ends because cluster 0 starts with 300 points and loses at most three.
        while (count[members[perm[i]]] < 2)
            ++i;
        seed[j] = perm[i];
        --count[members[seed[j]]];
        members[seed[j]] = j;
        count[j] = 1;
    }
    std::vector<double> want(k * dims);
    ASSERT_TRUE(oracle::batch_means(X, members, dims, k, want));

    srand(99);
    std::vector<double> C(k * dims, 0.0);
    std::vector<unsigned> assignment(n, 0);
    const double sse = kmeans_run(C.data(), X.data(), assignment.data(), dims, n, k, 1);
    // A seeded cluster has a single member, so its mean is that point bit for bit. Cluster 0
    // averages the other 297 and is checked with a tolerance below.
    for (unsigned j = 1; j < k; ++j)
        EXPECT_EQ(std::memcmp(&C[j * dims], &X[seed[j] * dims], sizeof(double) * dims), 0) << j;
    expect_centers_near(C, want, 1e-12);
    EXPECT_EQ(assignment, oracle::nearest_all(X, C, dims, k));
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, dims));
}

// The upper bound itself is not visible here; a wrong one could show as a point left with a center
// that is not its nearest. rand is not seeded, so the checks state what holds for any converged
// result instead of fixed labels.
TEST(KmeansRun, ReseededPointGetsTheDriftOfItsNewCenterAsUpperBound)
{
    /* Two far groups, three centers at the origin: after pass 0 the point seeded into a cluster is at
     * distance 0 from its new center, and the run still converges to a nearest-center assignment. */
    const std::vector<double> X = {0.0, 0.1, 0.2, 10.0, 10.1, 10.2};
    std::vector<double> C(3, 0.0);
    std::vector<unsigned> assignment(6, 0);
    const double sse = kmeans_run(C.data(), X.data(), assignment.data(), 1, 6, 3, 0);
    EXPECT_EQ(assignment, oracle::nearest_all(X, C, 1, 3));
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, 1));
    std::vector<double> means(3);
    ASSERT_TRUE(oracle::batch_means(X, assignment, 1, 3, means));
    expect_centers_near(C, means, 1e-12);
}

TEST(ComputeClusterDistances, OnlyPairsWithAChangedCenterAreRecomputed)
{
    const double CX[6] = {0.0, 0.0, 3.0, 4.0, 0.0, 1.0};
    // Row-major 3 x 3 half distances. The 7s are filler that the call with all centers changed
    // must overwrite.
    float hcd[9] = {0, 7, 7, 7, 0, 7, 7, 7, 0};
    float sep[3];
    const bool all[3] = {true, true, true};
    compute_cluster_distances(hcd, sep, CX, 2, 3, all);
    // Centers 0 and 1 are 5 apart, giving 2.5; centers 0 and 2 are 1 apart, giving 0.5; centers 1
    // and 2 differ by (3, 3). Each separation is the smallest off-diagonal entry of its row.
    const float want[9] = {0.0f, 2.5f, 0.5f, 2.5f, 0.0f, static_cast<float>(0.5 * std::sqrt(18.0)), 0.5f,
                           static_cast<float>(0.5 * std::sqrt(18.0)), 0.0f};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(hcd[i], want[i]) << i;
    EXPECT_EQ(sep[0], 0.5f);
    EXPECT_EQ(sep[1], want[5]);
    EXPECT_EQ(sep[2], 0.5f);

    hcd[1] = hcd[3] = 9.0f; /* stale pair (0,1) */
    const bool only2[3] = {false, false, true};
    compute_cluster_distances(hcd, sep, CX, 2, 3, only2);
    // Neither center of this pair changed, so the planted 9 survives.
    EXPECT_EQ(hcd[1], 9.0f);
    EXPECT_EQ(sep[0], 0.5f);
    EXPECT_EQ(sep[1], want[5]);
    const bool none[3] = {false, false, false};
    compute_cluster_distances(hcd, sep, CX, 2, 3, none);
    // Separations cover only the pairs recomputed in the same call. With none recomputed they stay
    // at FLT_MAX, although hcd still holds finite half distances.
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(sep[j], FLT_MAX);
}

TEST(RemoveIdenticalClusters, PointsOfTheHigherCenterMoveToTheLowerOne)
{
    /* Centers 1 and 2 lie 1e-6 apart; center 0 is far. */
    const double X[5] = {0.0, 5.0, 5.0, 5.000001, 9.0};
    double means[3] = {0.0, 5.0, 5.000001};
    unsigned counts[3] = {1, 2, 1};
    unsigned assignment[5] = {0, 1, 1, 2, 0};
    float hcd[9] = {0};
    float sep[3];
    const bool all[3] = {true, true, true};
    compute_cluster_distances(hcd, sep, means, 1, 3, all);
    // Entry 5 is row 1, column 2. The stored value is half the distance, about 5e-7, so it falls
    // under the 1e-6 merge threshold.
    ASSERT_LE(static_cast<double>(hcd[5]), 1e-6);
    EXPECT_TRUE(remove_identical_clusters(means, hcd, X, counts, assignment, 1, 3, 5));
    EXPECT_EQ(means[2], 0.0);
    EXPECT_EQ(counts[2], 0u);
    EXPECT_EQ(counts[1], 3u);
    // Exact equality pins the arithmetic too: the count-weighted sum is multiplied by the
    // reciprocal of the new count, not divided by it.
    EXPECT_EQ(means[1], (2.0 * 5.0 + 5.000001) * (1.0 / 3.0));
    const unsigned want[5] = {0, 1, 1, 1, 0};
    EXPECT_EQ(std::memcmp(assignment, want, sizeof want), 0);

    /* A pair found with no point to move still counts as found; distinct centers find nothing. */
    EXPECT_TRUE(remove_identical_clusters(means, hcd, X, counts, assignment, 1, 3, 5));
    // Half distances of 2, 3 and 4 are far above the threshold.
    float far[9] = {0, 2, 3, 2, 0, 4, 3, 4, 0};
    EXPECT_FALSE(remove_identical_clusters(means, far, X, counts, assignment, 1, 3, 5));
}

/* Two coinciding initial centers and an assignment left by an earlier run that names the higher one: the
 * merge moves those points, yet the run's member counts stay true, so the converged centers are the means of
 * their members. */
TEST(KmeansRun, MergeOfCoincidingCentersKeepsTheMeansTrue)
{
    const unsigned n = 400, dims = 2, k = 4;
    std::vector<double> X = oracle::blobs(n, dims, 4, 0.05, 41);
    std::vector<double> C(k * dims);
    for (unsigned j = 0; j < k; ++j)
        std::copy_n(&X[j * dims], dims, &C[j * dims]);
    std::copy_n(&C[0], dims, &C[1 * dims]); /* centers 0 and 1 coincide */
    std::vector<unsigned> assignment(n);
    // Labels 0 and 1 both become 1, so cluster 1 enters with 200 points and cluster 0 with none.
    // Merging into the lower center therefore has points to move.
    for (unsigned p = 0; p < n; ++p)
        assignment[p] = p % 4 == 0 ? 1 : p % 4; /* a previous run's labels */
    const double sse = kmeans_run(C.data(), X.data(), assignment.data(), dims, n, k, 0);
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, dims));
    std::vector<double> means(k * dims);
    // Member counts gone stale in the merge would divide the sums wrongly and show up here.
    ASSERT_TRUE(oracle::batch_means(X, assignment, dims, k, means));
    expect_centers_near(C, means, 1e-12);
    EXPECT_EQ(assignment, oracle::nearest_all(X, C, dims, k));
}

// A center can be skipped when the point is no farther from its current center than half the
// distance between the two. At distance 1 with a half distance of 2.5, the other center is at
// least 5 - 1 = 4 away.
TEST(InitPointToCluster, PrunesOnlyWhatTheHalfDistancesRuleOut)
{
    const std::vector<double> X = oracle::blobs(200, 3, 5, 0.2, 51);
    std::vector<double> C(6 * 3);
    for (unsigned j = 0; j < 6; ++j)
        std::copy_n(&X[j * 7 * 3], 3, &C[j * 3]);
    std::vector<float> hcd(36, 0.0f), sep(6);
    const bool all[6] = {true, true, true, true, true, true};
    compute_cluster_distances(hcd.data(), sep.data(), C.data(), 3, 6, all);
    std::vector<double> ub(200);
    // Distances are never negative, so -1 marks a center whose distance was not computed.
    std::vector<float> lb(200 * 6, -1.0f);
    for (unsigned p = 0; p < 200; ++p) {
        const unsigned j = init_point_to_cluster(p, &X[p * 3], C.data(), 3, 6, ub.data(), lb.data(), hcd.data());
        EXPECT_EQ(j, oracle::nearest(&X[p * 3], C, 3, 6)) << p;
        EXPECT_EQ(ub[p], compute_distance(&X[p * 3], &C[j * 3], 3));
        for (unsigned c = 0; c < 6; ++c) {
            // Pruned centers keep the marker and are passed over; a written bound must be the true
            // distance rounded to float.
            if (lb[p * 6 + c] >= 0.0f) {
                EXPECT_EQ(lb[p * 6 + c], static_cast<float>(compute_distance(&X[p * 3], &C[c * 3], 3)));
            }
        }
    }
}

} // namespace
