/* The public entry: degenerate cases, random initial centers, restarts, failures, and the end of runs on data
 * with fewer distinct points than clusters. */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lloyd_oracle.h"
#include "run_options.h"
#include "sanitizers.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

TEST(Kmeans, FewerPointsThanClusters)
{
    const double X[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    std::vector<double> C(10, 9.0);
    unsigned assignment[3] = {7, 7, 7};
    srand(5);
    const int next = rand();
    srand(5);
    EXPECT_EQ(kmeans(C.data(), X, assignment, 2, 3, 5, 0, 3), 0.0);
    EXPECT_EQ(rand(), next) << "no random number consumed";
    EXPECT_EQ(C, (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_EQ(assignment[0], 7u);
    EXPECT_EQ(assignment[2], 7u);
}

TEST(Kmeans, AsManyPointsAsClusters)
{
    const std::vector<double> X = {1.5, -2.0, 3.0, 4.0};
    std::vector<double> C(4, 9.0);
    unsigned assignment[4] = {7, 7, 7, 7};
    EXPECT_EQ(kmeans(C.data(), X.data(), assignment, 1, 4, 4, 0, 0), 0.0);
    EXPECT_EQ(C, X);
    EXPECT_EQ(assignment[3], 7u);
    EXPECT_EQ(kmeans(nullptr, nullptr, nullptr, 3, 0, 0, 0, 0), 0.0);
}

TEST(Kmeans, NullCentersAndNoMorePointsThanClustersGiveEveryPointItsOwnCluster)
{
    const double X[3] = {1.0, 2.0, 3.0};
    for (unsigned nclus : {3u, 5u}) {
        unsigned assignment[3] = {9, 9, 9};
        EXPECT_EQ(kmeans(nullptr, X, assignment, 1, 3, nclus, 0, 0), 0.0);
        EXPECT_EQ(assignment[0], 0u);
        EXPECT_EQ(assignment[1], 1u);
        EXPECT_EQ(assignment[2], 2u);
    }
}

TEST(KmeansDeath, NoClustersWithPoints)
{
    const double X[2] = {1.0, 2.0};
    unsigned assignment[2];
    /* The message goes to standard output: send it where the death test looks. */
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kmeans(nullptr, X, assignment, 1, 2, 0, 0, 0);
        },
        ::testing::ExitedWithCode(255), "^Error: Number of clusters is 0\n$");
}

TEST(KmeansDeath, NullCentersHandedToTheRun)
{
    const double X[2] = {1.0, 2.0};
    unsigned assignment[2];
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kmeans_run(nullptr, X, assignment, 1, 2, 1, 0);
        },
        ::testing::ExitedWithCode(255), "^Failed to allocate mem for assignment$");
}

TEST(Kmeans, GivenCentersAndNoRestartIsExactlyOneRunWithoutRandomNumbers)
{
    const std::vector<double> X = oracle::blobs(600, 2, 3, 0.05, 61);
    std::vector<double> C = {X[0], X[1], X[2], X[3], X[4], X[5]};
    std::vector<double> C2 = C;
    std::vector<unsigned> a(600, 0), b(600, 0);
    srand(3);
    const int next = rand();
    srand(3);
    const double sse = kmeans(C.data(), X.data(), a.data(), 2, 600, 3, 0, 0);
    EXPECT_EQ(rand(), next);
    EXPECT_EQ(sse, kmeans_run(C2.data(), X.data(), b.data(), 2, 600, 3, 0));
    EXPECT_EQ(C, C2);
    EXPECT_EQ(a, b);
}

TEST(Kmeans, NullCentersStartFromTheFirstPointsOfARandomPermutation)
{
    const unsigned n = 500, dims = 3, k = 4;
    const std::vector<double> X = oracle::blobs(n, dims, 4, 0.1, 71);
    srand(17);
    std::vector<unsigned> perm(n);
    randperm(perm.data(), n);
    std::vector<double> C(k * dims);
    for (unsigned j = 0; j < k; ++j)
        std::copy_n(&X[perm[j] * dims], dims, &C[j * dims]);
    std::vector<unsigned> want(n, 0);
    const double want_sse = kmeans_run(C.data(), X.data(), want.data(), dims, n, k, 0);

    srand(17);
    std::vector<unsigned> got(n, 0);
    EXPECT_EQ(kmeans(nullptr, X.data(), got.data(), dims, n, k, 0, 0), want_sse);
    EXPECT_EQ(got, want);
}

TEST(Kmeans, RestartsKeepTheBestAndTheFirstOfEqualResults)
{
    /* Two pairs far apart: every run ends with the same partition and the same exact sse (4), under either
     * labelling. The first run is given the labelling "high pair first". */
    const std::vector<double> X = {0.0, 2.0, 100.0, 102.0};
    const unsigned restarts = 8;
    srand(23);
    bool other_labelling_seen = false;
    for (unsigned r = 0; r < restarts; ++r) {
        unsigned perm[4];
        randperm(perm, 4);
        std::vector<double> C = {X[perm[0]], X[perm[1]]};
        other_labelling_seen |= oracle::lloyd_batch(X, C, 1, 2).centers[0] < 50.0;
    }
    ASSERT_TRUE(other_labelling_seen) << "a restart must reach the equal result under the other labelling";

    srand(23);
    std::vector<double> C = {100.0, 0.0};
    std::vector<unsigned> a(4, 0);
    EXPECT_EQ(kmeans(C.data(), X.data(), a.data(), 1, 4, 2, 0, restarts), 4.0);
    EXPECT_EQ(C, (std::vector<double>{101.0, 1.0}));
    EXPECT_EQ(a, (std::vector<unsigned>{1, 1, 0, 0}));
}

TEST(Kmeans, RestartsReplaceOnAStrictlyLowerSse)
{
    const unsigned n = 900, dims = 2, k = 6;
    const std::vector<double> X = oracle::blobs(n, dims, 6, 0.04, 81);
    /* A poor start: all centers inside one blob. */
    std::vector<double> C(k * dims);
    for (unsigned j = 0; j < k; ++j)
        std::copy_n(&X[(j * 6) * dims], dims, &C[j * dims]);
    std::vector<double> first = C;
    std::vector<unsigned> a(n, 0), b(n, 0);
    const double first_sse = kmeans_run(first.data(), X.data(), b.data(), dims, n, k, 0);

    srand(29);
    double best = first_sse;
    std::vector<unsigned> perm(n);
    std::vector<double> best_centers = first;
    for (int r = 0; r < 5; ++r) {
        randperm(perm.data(), n);
        std::vector<double> R(k * dims);
        for (unsigned j = 0; j < k; ++j)
            std::copy_n(&X[perm[j] * dims], dims, &R[j * dims]);
        const double s = kmeans_run(R.data(), X.data(), b.data(), dims, n, k, 0);
        if (s < best) {
            best = s;
            best_centers = R;
        }
    }
    ASSERT_LT(best, first_sse) << "a restart must improve on the poor start";

    srand(29);
    const double sse = kmeans(C.data(), X.data(), a.data(), dims, n, k, 0, 5);
    EXPECT_EQ(sse, best);
    EXPECT_EQ(C, best_centers);
    EXPECT_EQ(sse, oracle::sse(X, C, a, dims));
}

/* Restarts on points near the coordinate limit L: every squared distance is finite, but the sse of every run
 * on 160 points overflows to inf. The kept run must still be the one of least true sse, as summed in long
 * double (x87's 80 bits have the exponent range), the earlier of equal ones, on any number of threads. The
 * local optima of 40 points at -L, 40 at 0 and 80 at L (k = 2) are {-L/2, L} (true sse 20 L^2, about 5 DBL_MAX)
 * and {-L, 2L/3} (about 6.7 DBL_MAX). */
struct OverflowRestarts {
    const char* name;
    std::vector<double> first; /* the first run's centers, in units of L */
    unsigned seed;             /* of the restarts' draws */
    unsigned restarts;
};

void PrintTo(const OverflowRestarts& c, std::ostream* os)
{
    *os << c.name;
}

class RestartsWhoseSseOverflows : public ::testing::TestWithParam<OverflowRestarts> {};

long double true_sse(const std::vector<double>& X, const std::vector<double>& C, const std::vector<unsigned>& a)
{
    long double sum = 0.0L;
    for (std::size_t p = 0; p < X.size(); ++p) {
        const long double diff = static_cast<long double>(X[p]) - static_cast<long double>(C[a[p]]);
        sum += diff * diff;
    }
    return sum;
}

TEST_P(RestartsWhoseSseOverflows, KeepTheLeastTrueSse)
{
    static_assert(LDBL_MAX_EXP > DBL_MAX_EXP, "the oracle needs a wider exponent than double's");
    const OverflowRestarts& c = GetParam();
    const double L = max_coordinate_magnitude(1);
    const unsigned n = 160, k = 2;
    std::vector<double> X;
    X.insert(X.end(), 40, -L);
    X.insert(X.end(), 40, 0.0);
    X.insert(X.end(), 80, L);
    const std::vector<double> first = {c.first[0] * L, c.first[1] * L};

    /* Each run alone, from the centers the restarts draw (randperm's first points), each starting from the
     * assignment the run before left, as the restarts do. */
    struct result {
        std::vector<double> centers;
        std::vector<unsigned> assignment;
        long double sse;
    };
    std::vector<result> runs;
    std::vector<unsigned> left(n, 0), perm(n);
    srand(c.seed);
    for (unsigned r = 0; r <= c.restarts; ++r) {
        std::vector<double> C = first;
        if (r > 0) {
            randperm(perm.data(), n);
            C = {X[perm[0]], X[perm[1]]};
        }
        ASSERT_EQ(kmeans_run(C.data(), X.data(), left.data(), 1, n, k, 0), HUGE_VAL) << "run " << r;
        runs.push_back({C, left, true_sse(X, C, left)});
    }
    unsigned least = 0;
    for (unsigned r = 1; r <= c.restarts; ++r)
        if (runs[r].sse < runs[least].sse)
            least = r;
    bool differ = false;
    for (const result& run : runs)
        differ |= run.sse != runs[0].sse;
    ASSERT_TRUE(differ) << "the runs must reach optima of different true sse";

    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        run_options options;
        options.threads = threads;
        options.chunk_points = 16;
        options.min_thread_work = 0;
        unsigned kept = 99;
        options.kept_run = &kept;
        std::vector<double> C = first;
        std::vector<unsigned> a(n, 0);
        srand(c.seed);
        EXPECT_EQ(kmeans_options(C.data(), X.data(), a.data(), 1, n, k, 0, c.restarts, options), HUGE_VAL);
        EXPECT_EQ(kept, least);
        EXPECT_EQ(C, runs[least].centers);
        EXPECT_EQ(a, runs[least].assignment);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kmeans, RestartsWhoseSseOverflows,
    ::testing::Values(OverflowRestarts{"worse_optimum_first", {-1.0, 0.0}, 31, 6},
                      OverflowRestarts{"better_optimum_first", {0.0, 1.0}, 31, 6},
                      OverflowRestarts{"from_the_origin", {0.0, 0.0}, 47, 9}),
    [](const ::testing::TestParamInfo<OverflowRestarts>& info) { return std::string(info.param.name); });

/* Sixty points on three distinct values, five clusters: re-seeding can only duplicate a center, which the next
 * merge would empty again. Every way in must end, with centers on the data and a nearest-center result. */
struct FewDistinct {
    const char* name;
    enum { given, zero, random_run, random_restarts } start;
    unsigned maxiter;
    std::vector<double> values; /* three 2-D values */
    double scale = 1.0;         /* the values are multiplied by it */
};

void PrintTo(const FewDistinct& c, std::ostream* os)
{
    *os << c.name;
}

class FewDistinctValues : public ::testing::TestWithParam<FewDistinct> {};

TEST_P(FewDistinctValues, RunEndsOnTheData)
{
    const FewDistinct& c = GetParam();
    alarm(60); /* a run that does not end is a failure */
    const unsigned n = 60, dims = 2, k = 5;
    std::vector<double> X(n * dims);
    std::vector<double> values = c.values;
    for (double& v : values)
        v *= c.scale;
    for (unsigned p = 0; p < n; ++p) {
        X[p * dims] = values[(p % 3) * 2];
        X[p * dims + 1] = values[(p % 3) * 2 + 1];
    }
    /* Far from the origin the means of identical points sit some ulps off them. */
    const double tol = std::max(2e-6, 0x1p-40 * c.scale * 10.0);
    std::vector<double> C(k * dims, 0.0);
    if (c.start == FewDistinct::given)
        C = {X[0], X[1], X[0], X[1], X[2], X[3], X[2], X[3], X[4], X[5]};
    std::vector<unsigned> assignment(n, 0);
    srand(31);
    double sse;
    if (c.start == FewDistinct::given || c.start == FewDistinct::zero)
        sse = kmeans(C.data(), X.data(), assignment.data(), dims, n, k, c.maxiter, 0);
    else
        sse = kmeans(c.start == FewDistinct::random_run ? nullptr : C.data(), X.data(), assignment.data(), dims, n,
                     k, c.maxiter, c.start == FewDistinct::random_restarts ? 3 : 0);
    alarm(0);
    if (c.start == FewDistinct::random_run) {
        /* The centers stay kmeans' own: rebuild them from the assignment. */
        for (unsigned j = 0; j < k; ++j)
            C[j * dims] = C[j * dims + 1] = NAN;
        for (unsigned p = 0; p < n; ++p)
            std::copy_n(&X[p * dims], dims, &C[assignment[p] * dims]);
        EXPECT_LE(sse, n * tol * tol);
        return;
    }
    EXPECT_EQ(sse, oracle::sse(X, C, assignment, dims));
    EXPECT_LE(sse, n * tol * tol);
    for (unsigned j = 0; j < k; ++j) {
        double nearest_value = INFINITY;
        for (unsigned v = 0; v < 3; ++v)
            nearest_value = std::min(nearest_value, oracle::squared_distance(&C[j * dims], &values[v * 2], dims));
        EXPECT_LE(nearest_value, tol * tol) << "center " << j << " lies on none of the values";
    }
    for (unsigned p = 0; p < n; ++p) {
        const double own = std::sqrt(oracle::squared_distance(&X[p * dims], &C[assignment[p] * dims], dims));
        const unsigned best = oracle::nearest(&X[p * dims], C, dims, k);
        EXPECT_LE(own, std::sqrt(oracle::squared_distance(&X[p * dims], &C[best * dims], dims)) + 2.0 * tol) << p;
    }
}

const std::vector<double> three_values = {0.3, -1.7, 2.9, 4.1, -5.5, 0.25};
const std::vector<double> with_origin = {0.0, 0.0, 1.0, 1.0, -3.0, 2.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, FewDistinctValues,
    ::testing::Values(FewDistinct{"given_centers", FewDistinct::given, 0, three_values},
                      FewDistinct{"zero_centers", FewDistinct::zero, 0, three_values},
                      FewDistinct{"zero_centers_origin_value", FewDistinct::zero, 0, with_origin},
                      FewDistinct{"random_centers", FewDistinct::random_run, 0, three_values},
                      FewDistinct{"zero_centers_restarts", FewDistinct::random_restarts, 0, three_values},
                      FewDistinct{"origin_value_restarts", FewDistinct::random_restarts, 0, with_origin},
                      FewDistinct{"zero_centers_pass_limit", FewDistinct::zero, 7, three_values},
                      /* far from the origin: absolute tolerances see no point on its center */
                      FewDistinct{"far_zero_centers", FewDistinct::zero, 0, three_values, 5.7e9},
                      FewDistinct{"far_random_centers", FewDistinct::random_run, 0, three_values, 5.7e9},
                      FewDistinct{"far_restarts", FewDistinct::random_restarts, 0, three_values, 5.7e9},
                      FewDistinct{"huge_zero_centers", FewDistinct::zero, 0, with_origin, 1e30},
                      FewDistinct{"huge_restarts", FewDistinct::random_restarts, 0, with_origin, 1e30},
                      FewDistinct{"huge_given_centers", FewDistinct::given, 0, three_values, 1e30}),
    [](const ::testing::TestParamInfo<FewDistinct>& info) { return std::string(info.param.name); });

TEST(KmeansRun, AllPointsEqualEndsAtOnce)
{
    alarm(60);
    const std::vector<double> X(40, 2.5);
    std::vector<double> C(4, 0.0);
    std::vector<unsigned> a(40, 0);
    EXPECT_EQ(kmeans_run(C.data(), X.data(), a.data(), 1, 40, 4, 0), 0.0);
    alarm(0);
    for (double c : C)
        EXPECT_EQ(c, 2.5);
}

/* Many small problems on few distinct values, at scales from 1e-7 to 1e30, from zero, data or arbitrary
 * centers, with and without restarts: every run ends, with a valid result whose sse is its own. A collapse that
 * no rule proves endless waits 2^14 collapsed passes here, not the default million: the wait's length is the
 * end-rule tests' question, not this one's. */
TEST(KmeansRun, DegenerateProblemsEnd)
{
    alarm(100);
    run_options options;
    options.lasting_collapse_passes = 1u << 14;
    std::mt19937_64 rng(2024);
    const double scales[] = {1.0, 1e-7, 1e-3, 5.7e9, 1e30};
    for (int problem = 0; problem < 3000; ++problem) {
        const unsigned n = 2 + rng() % 40, dims = 1 + rng() % 3, k = 1 + rng() % (n - 1);
        const double scale = scales[rng() % 5];
        const int levels = 1 + rng() % 4;
        std::vector<double> X(n * dims);
        for (double& x : X)
            x = (static_cast<int>(rng() % levels) - 1) * 0.03125 * scale;
        std::vector<double> C(k * dims, 0.0);
        const unsigned start = rng() % 3;
        for (unsigned j = 0; j < k; ++j)
            for (unsigned d = 0; d < dims; ++d)
                C[j * dims + d] = start == 1 ? X[(rng() % n) * dims + d]
                                  : start == 2 ? (static_cast<int>(rng() % 7) - 3) * 0.01 * scale
                                               : 0.0;
        std::vector<unsigned> assignment(n, 0);
        srand(problem);
        const double sse = kmeans_options(C.data(), X.data(), assignment.data(), dims, n, k, 0, rng() % 3, options);
        for (unsigned p = 0; p < n; ++p)
            ASSERT_LT(assignment[p], k);
        ASSERT_EQ(sse, oracle::sse(X, C, assignment, dims)) << "problem " << problem;
    }
    alarm(0);
}

/* 34 points on 11 values, 17 clusters from the origin, three runs in a row (found by fuzzing): a merge moved a
 * center to the origin while the bounds still placed it on its point, so the point stayed with a center that
 * was no longer near it and the run re-seeded forever. */
TEST(KmeansRun, PointOfAMergedCenterFollowsTheMerge)
{
    alarm(60);
    const std::vector<double> X = {0.0546875, 0.0546875, -0.03125,  0.125,     0.0703125, 0.0546875, 0.03125,
                                   0,         0.2578125, 0.2890625, 0.0703125, 0.0546875, 0.0546875, 0.0546875,
                                   0.03125,   0.125,     0,         0.0546875, 0.0546875, 0.0546875, -0.03125,
                                   0.125,     0.0703125, 0.0546875, 0.03125,   -0.6640625, 0,        0.2578125,
                                   0.2890625, 0.0703125, 0.0546875, 0.34375,   0,         -0.03125};
    const unsigned n = 34, k = 17;
    srand(1);
    for (int call = 0; call < 3; ++call) {
        std::vector<double> C(k, 0.0);
        std::vector<unsigned> a(n, 0);
        const double sse = call < 2 ? kmeans_run_bounds(C.data(), X.data(), a.data(), 1, n, k, 0, call == 0)
                                    : kmeans(C.data(), X.data(), a.data(), 1, n, k, 0, 0);
        EXPECT_EQ(sse, oracle::sse(X, C, a, 1));
        EXPECT_LE(sse, 1e-20) << "11 values, 17 clusters: every point on a center";
    }
    alarm(0);
}

/* As many distinct points as clusters, spanning twelve orders of magnitude: the end for runs on few distinct
 * points must not take the two small points for one because the data's largest norm is huge: re-seeding the
 * empty cluster separates them. */
TEST(KmeansRun, DistinctPointsFarApartInScaleAreStillSeparated)
{
    alarm(60);
    const std::vector<double> X = {0.0, 0.4, 1e12, 1e12};
    std::vector<double> C = {0.2, 1e12, 2e12};
    std::vector<unsigned> a(4, 0);
    srand(1);
    const double sse = kmeans(C.data(), X.data(), a.data(), 1, 4, 3, 0, 0);
    alarm(0);
    EXPECT_EQ(sse, 0.0);
    EXPECT_NE(a[0], a[1]) << "the two small points share a cluster";
    EXPECT_EQ(sse, oracle::sse(X, C, a, 1));
}

/* Allocation failures, provoked by a cap on the address space of the death test's child. */
void cap_address_space(std::size_t extra_bytes)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t vm_kb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            vm_kb = std::stoul(line.substr(7));
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = vm_kb * 1024 + extra_bytes;
    setrlimit(RLIMIT_AS, &lim);
}

TEST(KmeansDeath, HalfDistanceMatrixThatCannotBeHad)
{
#ifdef VEXO_UNDER_ASAN
    GTEST_SKIP() << "an address-space cap and the sanitizer's shadow memory do not mix";
#endif
    const unsigned k = 70000; /* k*k floats: 19.6 GB */
    std::vector<double> C(k, 0.0);
    const double X[2] = {0.0, 1.0};
    unsigned assignment[2] = {0, 0};
    EXPECT_EXIT(
        {
            cap_address_space(256u << 20);
            dup2(2, 1);
            kmeans_run(C.data(), X, assignment, 1, 2, k, 0);
        },
        ::testing::ExitedWithCode(255), "^Failed to allocate mem for cluster-cluster distance$");
}

TEST(KmeansDeath, PermutationForRandomCentersThatCannotBeHad)
{
#ifdef VEXO_UNDER_ASAN
    GTEST_SKIP() << "an address-space cap and the sanitizer's shadow memory do not mix";
#endif
    /* 40 million points of dimension 0 need no data; a random start selects the first nclus entries of their
     * permutation, and for 20 million centers that selection needs 240 MB. */
    std::vector<unsigned> assignment(1);
    EXPECT_EXIT(
        {
            cap_address_space(64u << 20);
            dup2(2, 1);
            const double X = 0.0;
            kmeans(nullptr, &X, assignment.data(), 0, 40000000u, 20000000u, 0, 1);
        },
        ::testing::ExitedWithCode(255), "^Failed to allocate mem for permutation$");
}

TEST(KmeansRunDeath, LowerBoundMatrixThatCannotBeHadLeavesTheRunWithoutIt)
{
#ifdef VEXO_UNDER_ASAN
    GTEST_SKIP() << "an address-space cap and the sanitizer's shadow memory do not mix";
#endif
    const unsigned n = 200000, dims = 1, k = 100; /* lower bounds: 80 MB */
    const std::vector<double> X = oracle::blobs(n, dims, 20, 0.01, 91);
    std::vector<double> C0(k);
    for (unsigned j = 0; j < k; ++j)
        C0[j] = X[j * 37];
    std::vector<double> want = C0;
    std::vector<unsigned> want_a(n, 0);
    const double want_sse = kmeans_run_bounds(want.data(), X.data(), want_a.data(), dims, n, k, 0, false);
    EXPECT_EXIT(
        {
            std::vector<double> C = C0;
            std::vector<unsigned> a(n, 0);
            cap_address_space(48u << 20);
            /* The observer hears of it once, with the size of the matrix that could not be had. */
            struct heard {
                unsigned times = 0;
                std::uint64_t bytes = 0;
                static void without(void* c, unsigned, unsigned, std::uint64_t bytes)
                {
                    ++static_cast<heard*>(c)->times;
                    static_cast<heard*>(c)->bytes = bytes;
                }
            } h;
            progress_observer observer;
            observer.after_pass = nullptr;
            observer.without_lower_bounds = heard::without;
            observer.context = &h;
            run_options options;
            options.progress = &observer;
            const double sse = kmeans_run_options(C.data(), X.data(), a.data(), dims, n, k, 0, options);
            const bool told = h.times == 1 && h.bytes == std::uint64_t(4) * n * k;
            std::exit(sse == want_sse && C == want && a == want_a && told ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
