/* The fast run against the run built from the plain exported steps (one distance at a time, lower bounds
 * updated eagerly), under the kernels this program's core is capped to: every result must be identical bit
 * for bit (centers, assignment, sse, random numbers consumed), on data full of ties and near-ties. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocked_centers.h"
#include "bounds.h"
#include "candidate_mask.h"
#include "fast_search.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"
#include "lloyd_oracle.h"
#include "run_options.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

using namespace vexo;

/* The widest kernels of the core this test is linked with: 0 SSE2, 1 AVX2, 2 AVX-512F. Each is built into a
 * test program of its own (tests/core/CMakeLists.txt). */
#ifndef VEXO_KERNEL_CEILING
#define VEXO_KERNEL_CEILING 2
#endif

namespace {

const char* const kernel_names[] = {"SSE2", "AVX2", "AVX-512F"};

/* Skips the test, saying so, when the processor lacks the kernels this program is to check. */
#define REQUIRE_KERNELS()                                                                                          \
    do {                                                                                                           \
        if (vexo::active_kernels().level != VEXO_KERNEL_CEILING)                                                   \
            GTEST_SKIP() << "the " << kernel_names[VEXO_KERNEL_CEILING]                                            \
                         << " kernels cannot run on this processor (the core runs "                                \
                         << vexo::active_kernels().name << "); nothing of them is checked here";                   \
    } while (0)

enum class Kind { integers, offset_integers, near_ties, blobs, uniform, offset, ulps };

struct DataCase {
    const char* name;
    Kind kind;
    unsigned n, dims, k;
    unsigned seed;
};

void PrintTo(const DataCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<double> make(const DataCase& c)
{
    std::mt19937_64 rng(c.seed);
    std::vector<double> X(static_cast<std::size_t>(c.n) * c.dims);
    switch (c.kind) {
    case Kind::integers: { /* few distinct values: duplicates, exact ties, merges and re-seeding */
        std::uniform_int_distribution<int> v(0, 3);
        for (double& x : X)
            x = v(rng);
        break;
    }
    case Kind::offset_integers: { /* the same far from the origin: the norms dwarf the distances */
        std::uniform_int_distribution<int> v(0, 3);
        for (double& x : X)
            x = 1048576.0 + v(rng);
        break;
    }
    case Kind::near_ties: { /* a grid shaken by amounts around the bounds' slack */
        std::uniform_int_distribution<int> v(0, 4);
        std::uniform_real_distribution<double> shake(-3e-6, 3e-6);
        for (double& x : X)
            x = v(rng) * 0.5 + (rng() % 3 == 0 ? shake(rng) : 0.0);
        break;
    }
    case Kind::blobs:
        X = oracle::blobs(c.n, c.dims, c.k / 2 + 1, 0.1, c.seed);
        break;
    case Kind::uniform: {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& x : X)
            x = u(rng);
        break;
    }
    case Kind::offset: { /* near-ties under a large common offset: the distances cancel it */
        std::uniform_int_distribution<int> v(0, 3);
        for (double& x : X)
            x = 1e6 + v(rng) * 0.25 + (rng() % 4 == 0 ? 1e-9 : 0.0);
        break;
    }
    case Kind::ulps: { /* a grid whose values are moved by an ulp now and then: distances equal or an ulp apart */
        std::uniform_int_distribution<int> v(1, 3);
        for (double& x : X) {
            x = v(rng);
            if (rng() % 3 == 0)
                x = std::nextafter(x, rng() % 2 ? 4.0 : 0.0);
        }
        break;
    }
    }
    return X;
}

const DataCase data_cases[] = {
    {"integers_3d", Kind::integers, 400, 3, 12, 1},
    {"integers_1d_many_clusters", Kind::integers, 300, 1, 7, 2},
    {"near_ties_2d", Kind::near_ties, 600, 2, 20, 3},
    {"near_ties_5d_k70", Kind::near_ties, 900, 5, 70, 4},
    {"blobs_7d_k130", Kind::blobs, 1500, 7, 130, 5},
    {"uniform_13d_k9", Kind::uniform, 1200, 13, 9, 6},
    {"uniform_64d_k67", Kind::uniform, 700, 64, 67, 7},
    /* from 32 dimensions on, the searches over every center come from a matrix product: exact ties and
     * near-ties there are what its error intervals must leave to the exact distances */
    {"integers_40d_k30", Kind::integers, 500, 40, 30, 9},
    {"near_ties_36d_k50", Kind::near_ties, 600, 36, 50, 10},
    {"offset_integers_32d_k24", Kind::offset_integers, 400, 32, 24, 11},
    {"uniform_2d_long_run", Kind::uniform, 3000, 2, 40, 8}, /* many passes: rows left alone for 16 and more */
    /* many clusters, most points moving in the first passes: the mean updates go cluster by cluster */
    {"uniform_4d_k300_many_moves", Kind::uniform, 5000, 4, 300, 9},
    /* ties and near-ties where the later search sifts again at its tightened bound, around the kernels' lanes */
    {"offset_9d_k33", Kind::offset, 600, 9, 33, 12},
    {"ulps_8d_k64", Kind::ulps, 500, 8, 64, 13},
    {"ulps_33d_k70", Kind::ulps, 600, 33, 70, 14},
};

struct Result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    double sse;
    int next_rand;
};

void expect_identical(const Result& fast, const Result& plain)
{
    EXPECT_EQ(fast.assignment, plain.assignment);
    ASSERT_EQ(fast.centers.size(), plain.centers.size());
    /* (a run without a center matrix of its own hands back no centers: nothing to compare, and no pointer) */
    EXPECT_TRUE(fast.centers.empty() ||
                std::memcmp(fast.centers.data(), plain.centers.data(), sizeof(double) * fast.centers.size()) == 0);
    EXPECT_EQ(std::memcmp(&fast.sse, &plain.sse, sizeof(double)), 0) << fast.sse << " vs " << plain.sse;
    EXPECT_EQ(fast.next_rand, plain.next_rand) << "both consumed the same random numbers";
}

/* The thread counts every threaded result is checked for; with chunks of a few points, each of them splits
 * even the smallest case into many chunks, so that chunk edges fall everywhere. */
const unsigned thread_counts[] = {1, 2, 3, 7, 16, 64};
const std::size_t small_chunk = 5;

/* One run, fast or plain, from the given centers and generator state, on `threads` threads. */
Result run_once(bool fast, const std::vector<double>& start, const std::vector<double>& X, unsigned dims,
                unsigned n, unsigned k, unsigned maxiter, bool lower_bounds, unsigned seed, unsigned threads = 1)
{
    Result r;
    r.centers = start;
    r.assignment.assign(n, 0);
    run_options options;
    options.fast = fast;
    options.use_lower_bounds = lower_bounds;
    options.threads = threads;
    options.chunk_points = small_chunk;
    options.min_thread_work = 0;
    /* The fast and the plain run end a lasting collapse after the same wait, whatever it is; the default one
     * would take the collapsing cases of few points through a million passes each. */
    options.lasting_collapse_passes = 1u << 14;
    srand(seed);
    r.sse = kmeans_run_options(r.centers.data(), X.data(), r.assignment.data(), dims, n, k, maxiter, options);
    r.next_rand = rand();
    return r;
}

class FastEqualsPlain : public ::testing::TestWithParam<DataCase> {};

TEST_P(FastEqualsPlain, Runs)
{
    REQUIRE_KERNELS();
    const DataCase& c = GetParam();
    const std::vector<double> X = make(c);
    std::vector<double> start(static_cast<std::size_t>(c.k) * c.dims);
    for (unsigned j = 0; j < c.k; ++j)
        std::copy_n(&X[(j * 11 % c.n) * c.dims], c.dims, &start[j * c.dims]);
    for (bool lower_bounds : {true, false}) {
        for (unsigned maxiter : {0u, 1u, 3u}) {
            for (bool zero_start : {false, true}) {
                SCOPED_TRACE(std::string(lower_bounds ? "lower bounds" : "no lower bounds") + ", maxiter " +
                             std::to_string(maxiter) + (zero_start ? ", zero centers" : ", data centers"));
                const std::vector<double> from = zero_start ? std::vector<double>(start.size(), 0.0) : start;
                expect_identical(run_once(true, from, X, c.dims, c.n, c.k, maxiter, lower_bounds, 77),
                                 run_once(false, from, X, c.dims, c.n, c.k, maxiter, lower_bounds, 77));
            }
        }
    }
}

TEST_P(FastEqualsPlain, KmeansWithRestarts)
{
    REQUIRE_KERNELS();
    const DataCase& c = GetParam();
    const std::vector<double> X = make(c);
    for (bool own_centers : {false, true}) {
        Result r[2];
        for (int which = 0; which < 2; ++which) {
            r[which].centers.assign(static_cast<std::size_t>(c.k) * c.dims, 0.0);
            r[which].assignment.assign(c.n, 0);
            run_options plain;
            plain.fast = false;
            srand(5);
            double* CX = own_centers ? nullptr : r[which].centers.data();
            r[which].sse = which == 0 ? kmeans(CX, X.data(), r[which].assignment.data(), c.dims, c.n, c.k, 0, 3)
                                      : kmeans_options(CX, X.data(), r[which].assignment.data(), c.dims, c.n, c.k,
                                                       0, 3, plain);
            r[which].next_rand = rand();
        }
        expect_identical(r[0], r[1]);
    }
}

/* Runs on any number of threads against the plain run on one: the per-point steps split over chunks of a few
 * points, the center distances over rows, and whatever crosses points kept in index order. */
class ThreadRuns : public ::testing::TestWithParam<DataCase> {};

TEST_P(ThreadRuns, EqualThePlainRunOnOneThread)
{
    REQUIRE_KERNELS();
    const DataCase& c = GetParam();
    const std::vector<double> X = make(c);
    std::vector<double> start(static_cast<std::size_t>(c.k) * c.dims);
    for (unsigned j = 0; j < c.k; ++j)
        std::copy_n(&X[(j * 13 % c.n) * c.dims], c.dims, &start[j * c.dims]);
    for (bool lower_bounds : {true, false}) {
        for (unsigned maxiter : {0u, 2u}) {
            const Result plain = run_once(false, start, X, c.dims, c.n, c.k, maxiter, lower_bounds, 31);
            for (unsigned threads : thread_counts) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + (lower_bounds ? "" : "no ") +
                             "lower bounds, maxiter " + std::to_string(maxiter));
                expect_identical(run_once(true, start, X, c.dims, c.n, c.k, maxiter, lower_bounds, 31, threads),
                                 plain);
                /* The plain steps split the same way (their bound update is the eager one). */
                expect_identical(run_once(false, start, X, c.dims, c.n, c.k, maxiter, lower_bounds, 31, threads),
                                 plain);
            }
        }
    }
}

/* Restarts share the threads of the call; random centers and re-seeding draw on the calling thread only. */
TEST_P(ThreadRuns, KmeansWithRestarts)
{
    REQUIRE_KERNELS();
    const DataCase& c = GetParam();
    const std::vector<double> X = make(c);
    Result one;
    one.assignment.assign(c.n, 0);
    srand(8);
    one.sse = kmeans(nullptr, X.data(), one.assignment.data(), c.dims, c.n, c.k, 0, 2);
    one.next_rand = rand();
    for (unsigned threads : thread_counts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Result r;
        r.assignment.assign(c.n, 0);
        run_options options;
        options.threads = threads;
        options.chunk_points = small_chunk;
        options.min_thread_work = 0;
        srand(8);
        r.sse = kmeans_options(nullptr, X.data(), r.assignment.data(), c.dims, c.n, c.k, 0, 2, options);
        r.next_rand = rand();
        expect_identical(r, one);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadRuns, ::testing::ValuesIn(data_cases),
                         [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

/* The center distances on rows side by side, and the batched search over chunks of points, against the plain
 * steps: centers enough for the center distances to go on the threads (and a few that stay on one). */
TEST(ThreadSteps, CenterDistancesAndBatchedSearch)
{
    REQUIRE_KERNELS();
    for (unsigned dims : {1u, 3u, 16u, 33u, 64u}) {
        for (unsigned k : {1u, 9u, 70u, 150u, 600u}) { /* 600: the mirror halves on the threads too */
            if (k == 600 && dims > 3)
                continue;
            SCOPED_TRACE("dims " + std::to_string(dims) + ", k " + std::to_string(k));
            const DataCase c = {"steps", dims % 2 ? Kind::integers : Kind::near_ties, std::max(400u, k), dims, k,
                                dims * 7 + k};
            const std::vector<double> X = make(c);
            const std::vector<double> C(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(k) * dims);
            std::unique_ptr<bool[]> changed(new bool[k]);
            for (unsigned j = 0; j < k; ++j)
                changed[j] = j % 4 != 2;
            std::vector<float> hcd_plain(static_cast<std::size_t>(k) * k, 0.75f), sep_plain(k);
            compute_cluster_distances(hcd_plain.data(), sep_plain.data(), C.data(), dims, k, changed.get());
            std::vector<unsigned> want(c.n);
            for (unsigned p = 0; p < c.n; ++p)
                want[p] = assign_point_to_cluster_ordinary(&X[p * dims], C.data(), dims, k);
            for (unsigned threads : thread_counts) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                thread_pool pool(threads);
                std::vector<float> hcd(hcd_plain.size(), 0.75f), sep(k);
                vexo::compute_cluster_distances_fast(hcd.data(), sep.data(), C.data(), dims, k, changed.get(), &pool);
                EXPECT_EQ(std::memcmp(hcd.data(), hcd_plain.data(), sizeof(float) * hcd.size()), 0);
                EXPECT_EQ(std::memcmp(sep.data(), sep_plain.data(), sizeof(float) * k), 0);
                std::vector<unsigned> got(c.n, ~0u);
                vexo::nearest_centers(X.data(), C.data(), dims, c.n, k, got.data(), threads, 3);
                EXPECT_EQ(got, want);
            }
        }
    }
}

/* Points that decide near ties of the searches over every center: each anchor point lies exactly between a
 * pair of centers mirrored about it (equal distances), or between a pair whose second center is moved by one
 * unit in the last place of a coordinate; the points around the anchors, and the centers, share a large
 * common offset, so that the norms dwarf the distances and the product's estimates cancel. */
struct tie_problem {
    std::vector<double> X, C;
    unsigned n, k;
};

tie_problem mirrored_pairs(unsigned dims, double offset, bool one_ulp_apart, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> coordinate(0, 7), step(-2, 2);
    tie_problem pr{{}, {}, 0, 0};
    for (unsigned pair = 0; pair < 24; ++pair) {
        std::vector<double> anchor(dims), v(dims);
        for (unsigned i = 0; i < dims; ++i) {
            anchor[i] = offset + coordinate(rng);
            v[i] = step(rng);
        }
        v[pair % dims] = 1.0; /* the two centers differ */
        for (double sign : {1.0, -1.0})
            for (unsigned i = 0; i < dims; ++i)
                pr.C.push_back(anchor[i] + sign * v[i]);
        if (one_ulp_apart) {
            double& moved = pr.C[pr.C.size() - dims + pair % dims];
            moved = std::nextafter(moved, pair % 2 ? HUGE_VAL : -HUGE_VAL);
        }
        pr.X.insert(pr.X.end(), anchor.begin(), anchor.end());
        for (unsigned near = 0; near < 6; ++near)
            for (unsigned i = 0; i < dims; ++i)
                pr.X.push_back(anchor[i] + (near % 3 == 0 ? std::ldexp(static_cast<double>(step(rng)), -40) : 0.0) +
                               (i == near ? 0.5 : 0.0));
    }
    pr.k = static_cast<unsigned>(pr.C.size() / dims);
    pr.n = static_cast<unsigned>(pr.X.size() / dims);
    return pr;
}

/* The batched search on any number of threads against the exhaustive nearest-center search, on both sides of
 * the dimension from which the distances come from a matrix product. */
TEST(ThreadSteps, BatchedSearchDecidesNearTiesAsTheExhaustiveSearch)
{
    REQUIRE_KERNELS();
    for (unsigned dims : {31u, 32u, 33u, 128u})
        for (double offset : {0.0, 1048576.0, 17179869184.0})
            for (bool one_ulp_apart : {false, true}) {
                SCOPED_TRACE("dims " + std::to_string(dims) + ", offset " + std::to_string(offset) +
                             (one_ulp_apart ? ", one ulp apart" : ", equal distances"));
                const tie_problem pr = mirrored_pairs(dims, offset, one_ulp_apart, dims + (one_ulp_apart ? 100 : 0));
                std::vector<unsigned> want(pr.n);
                for (unsigned p = 0; p < pr.n; ++p)
                    want[p] = oracle::nearest(&pr.X[std::size_t(p) * dims], pr.C.data(), dims, pr.k, 0);
                for (unsigned threads : thread_counts) {
                    SCOPED_TRACE(std::to_string(threads) + " threads");
                    std::vector<unsigned> got(pr.n, ~0u);
                    vexo::nearest_centers(pr.X.data(), pr.C.data(), dims, pr.n, pr.k, got.data(), threads, 3);
                    EXPECT_EQ(got, want);
                }
            }
}

/* The fast devices on their own against the exported steps, from bound states a run rarely reaches: lower
 * bounds anywhere between 0 and twice the distance, upper bounds below the true distance too (so that
 * tightening raises the bound). */
TEST_P(FastEqualsPlain, SearchStepsFromArbitraryBounds)
{
    REQUIRE_KERNELS();
    const vexo::kernel_table& kernels = vexo::active_kernels();
    const DataCase& c = GetParam();
    const std::vector<double> X = make(c);
    const unsigned k = c.k, dims = c.dims;
    std::vector<double> C(static_cast<std::size_t>(k) * dims);
    for (unsigned j = 0; j < k; ++j)
        std::copy_n(&X[(j * 7 % c.n) * dims], dims, &C[j * dims]);
    std::unique_ptr<bool[]> changed(new bool[k]);
    for (unsigned j = 0; j < k; ++j)
        changed[j] = j % 3 != 1; /* some pairs of unflagged centers keep their stored half distance */
    std::vector<float> hcd(static_cast<std::size_t>(k) * k, 0.25f), sep(k), hcd2 = hcd, sep2 = sep;
    vexo::compute_cluster_distances_fast(hcd.data(), sep.data(), C.data(), dims, k, changed.get());
    compute_cluster_distances(hcd2.data(), sep2.data(), C.data(), dims, k, changed.get());
    ASSERT_EQ(std::memcmp(hcd.data(), hcd2.data(), sizeof(float) * hcd.size()), 0);
    ASSERT_EQ(std::memcmp(sep.data(), sep2.data(), sizeof(float) * k), 0);

    vexo::blocked_centers blocked;
    ASSERT_TRUE(blocked.obtain(dims, k));
    blocked.load(C.data());
    std::mt19937_64 rng(c.seed + 100);
    std::uniform_real_distribution<double> factor(0.0, 2.0);
    for (unsigned p = 0; p < c.n; ++p) {
        const double* x = &X[p * dims];
        blocked.distances_of(x, kernels);
        EXPECT_EQ(vexo::nearest_with_distances(x, C.data(), dims, k, blocked.distances.get()),
                  assign_point_to_cluster_ordinary(x, C.data(), dims, k));
        for (bool with_lb : {true, false}) {
            /* First assignment (the point's bounds as row 0 of one-point arrays). */
            double ub = -1.0, ub2 = -1.0;
            std::vector<float> lb(k, -1.0f), lb2 = lb;
            float* l = with_lb ? lb.data() : nullptr;
            float* l2 = with_lb ? lb2.data() : nullptr;
            EXPECT_EQ(vexo::init_point_with_distances(0, x, C.data(), dims, k, blocked.distances.get(), &ub, l,
                                                      hcd.data()),
                      init_point_to_cluster(0, x, C.data(), dims, k, &ub2, l2, hcd.data()));
            EXPECT_EQ(std::memcmp(&ub, &ub2, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(lb.data(), lb2.data(), sizeof(float) * k), 0);
            /* A later pass, from arbitrary bounds. */
            const unsigned m = static_cast<unsigned>(rng() % k);
            for (unsigned j = 0; j < k; ++j)
                lb[j] = static_cast<float>(factor(rng) * compute_distance(x, &C[j * dims], dims));
            lb2 = lb;
            ub = ub2 = (0.5 + 0.75 * factor(rng)) * compute_distance(x, &C[m * dims], dims);
            EXPECT_EQ(vexo::assign_point_fast(0, x, C.data(), dims, k, m, &ub, sep.data(), hcd.data(), l, nullptr,
                                              kernels),
                      assign_point_to_cluster(0, x, C.data(), dims, k, m, &ub2, sep.data(), hcd.data(), l2));
            EXPECT_EQ(std::memcmp(&ub, &ub2, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(lb.data(), lb2.data(), sizeof(float) * k), 0);
        }
    }
}

/* The later search against the plain one where tightening lowers the upper bound and the rest of the block is
 * sifted again with it: lower bounds on the float boundary of the tightened bound plus the slack (the float at
 * or above it, the one below, the one above), upper bounds at the true distance and above it; on data whose
 * distances tie exactly (a grid), differ by an ulp, or cancel under a large common offset, at dimensions
 * around the lanes of the kernels and cluster counts of one, two and three blocks of the mask. */
TEST(FastEqualsPlainKernels, LaterSearchSiftsAtTheTightenedBound)
{
    REQUIRE_KERNELS();
    const vexo::kernel_table& kernels = vexo::active_kernels();
    for (unsigned dims : {1u, 7u, 8u, 9u, 31u, 32u, 33u}) {
        for (unsigned kind = 0; kind < 3; ++kind) {
            for (unsigned k : {9u, 70u, 130u}) {
                SCOPED_TRACE("dims " + std::to_string(dims) + ", kind " + std::to_string(kind) + ", k " +
                             std::to_string(k));
                const unsigned n = 60;
                std::mt19937_64 rng(dims * 1000 + kind * 100 + k);
                std::vector<double> X(static_cast<std::size_t>(n + k) * dims);
                for (double& v : X) {
                    const double g = static_cast<double>(rng() % 3);
                    v = kind == 0 ? g : kind == 1 ? (rng() % 2 ? std::nextafter(g, 4.0) : g) : 1e7 + g * 1e-3;
                }
                const double* C = &X[static_cast<std::size_t>(n) * dims];
                std::unique_ptr<bool[]> changed(new bool[k]);
                std::fill_n(changed.get(), k, true);
                std::vector<float> hcd(static_cast<std::size_t>(k) * k), sep(k);
                compute_cluster_distances(hcd.data(), sep.data(), C, dims, k, changed.get());
                for (unsigned p = 0; p < n; ++p) {
                    const double* x = &X[static_cast<std::size_t>(p) * dims];
                    const unsigned m = static_cast<unsigned>(rng() % k);
                    const double dm = compute_distance(x, C + static_cast<std::size_t>(m) * dims, dims);
                    const float edge = vexo::ceil_to_float(dm + vexo::slack);
                    for (double raise : {0.0, 1e-7, 0.5, 3.0}) {
                        std::vector<float> lb(k);
                        for (unsigned j = 0; j < k; ++j) {
                            const double dj = compute_distance(x, C + static_cast<std::size_t>(j) * dims, dims);
                            switch (rng() % 4) {
                            case 0: lb[j] = edge; break;
                            case 1: lb[j] = std::nextafter(edge, 0.0f); break;
                            case 2: lb[j] = std::nextafter(edge, FLT_MAX); break;
                            default: lb[j] = vexo::bound_of(dj * 0.999); break;
                            }
                        }
                        std::vector<float> lb2 = lb;
                        double ub = dm + raise, ub2 = ub;
                        const unsigned fast = vexo::assign_point_fast(0, x, C, dims, k, m, &ub, sep.data(), hcd.data(),
                                                                      lb.data(), nullptr, kernels);
                        ASSERT_EQ(fast, assign_point_to_cluster(0, x, C, dims, k, m, &ub2, sep.data(), hcd.data(),
                                                                lb2.data()))
                            << "point " << p << ", raise " << raise;
                        ASSERT_EQ(std::memcmp(&ub, &ub2, sizeof(double)), 0);
                        ASSERT_EQ(std::memcmp(lb.data(), lb2.data(), sizeof(float) * k), 0);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FastEqualsPlain, ::testing::ValuesIn(data_cases),
                         [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

/* The blocked distance kernels (first and final assignment): every dimension from 1 to 33 (odd ones leave
 * lanes and register groups part-filled), cluster counts around the block of 8 and the kernels' groups of 4 and
 * 8 blocks, one cluster included. */
TEST(FastEqualsPlainKernels, EveryShape)
{
    REQUIRE_KERNELS();
    for (unsigned dims = 1; dims <= 33; ++dims) {
        for (unsigned k : {1u, 3u, 8u, 9u, 33u, 70u}) {
            const DataCase c = {"shape", dims % 2 ? Kind::integers : Kind::near_ties, 160, dims, k, dims * 131 + k};
            const std::vector<double> X = make(c);
            const std::vector<double> start(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(k) * dims);
            for (unsigned maxiter : {0u, 2u}) {
                for (bool lower_bounds : {true, false}) {
                    SCOPED_TRACE("dims " + std::to_string(dims) + ", k " + std::to_string(k) + ", maxiter " +
                                 std::to_string(maxiter) + (lower_bounds ? "" : ", no lower bounds"));
                    expect_identical(run_once(true, start, X, dims, c.n, k, maxiter, lower_bounds, 3),
                                     run_once(false, start, X, dims, c.n, k, maxiter, lower_bounds, 3));
                }
            }
        }
    }
}

/* The batched exhaustive search (vexo_assign's) against the one-point search: centers taken from the data, so
 * that integer data give exact ties and points lying on centers; dimensions and cluster counts around the
 * blocks and register groups of the kernels. */
TEST(FastEqualsPlainKernels, BatchedSearchEqualsTheOnePointSearch)
{
    REQUIRE_KERNELS();
    for (unsigned dims : {1u, 2u, 3u, 7u, 8u, 16u, 33u}) {
        for (unsigned k : {1u, 2u, 8u, 9u, 33u, 64u, 70u}) {
            SCOPED_TRACE("dims " + std::to_string(dims) + ", k " + std::to_string(k));
            const DataCase c = {"batch", dims % 2 ? Kind::integers : Kind::near_ties, 300, dims, k, dims * 17 + k};
            const std::vector<double> X = make(c);
            const std::vector<double> C(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(k) * dims);
            std::vector<unsigned> got(c.n, ~0u);
            assign_points_to_clusters_ordinary(X.data(), C.data(), dims, c.n, k, got.data());
            for (unsigned p = 0; p < c.n; ++p)
                ASSERT_EQ(got[p], assign_point_to_cluster_ordinary(&X[p * dims], C.data(), dims, k)) << p;
        }
    }
}

/* The lazy lower bounds against the eager update of the whole matrix, under the run's rule of use: every pass
 * each row is searched (and then catches up when it must, or when its search reads it, sifting its first
 * block in the same sweep, whose mask must be the scalar compares of the eager row), re-seedings clear
 * columns, a center update widens by the drifts. Rows never read but at their deadline lag the longest; drifts
 * of 0, of FLT_MAX and equal to bounds give exact zeros; clears come in most passes, several at once. */
TEST(LazyLowerBounds, EqualTheEagerUpdate)
{
    REQUIRE_KERNELS();
    const vexo::kernel_table& kernels = vexo::active_kernels();
    for (unsigned k : {37u, 64u, 100u}) { /* 37: every kernel's tail; 64, 100: one block of the mask, and more */
        SCOPED_TRACE("k " + std::to_string(k));
        const unsigned n = 24;
        std::mt19937_64 rng(11 + k);
        std::vector<float> eager(static_cast<std::size_t>(n) * k), lazy_rows, history(vexo::drift_history * k);
        const float specials[] = {0.0f, FLT_MAX, 1.0f, 0.5f, 1e-40f, 3.0f};
        auto value = [&] {
            return rng() % 4 == 0 ? specials[rng() % 6] : static_cast<float>(rng() % 1000) / 64.0f;
        };
        for (float& v : eager)
            v = value();
        lazy_rows = eager;
        std::vector<unsigned> applied(n, 0);
        vexo::lazy_lower_bounds lazy;
        lazy.history = history.data();
        lazy.applied = applied.data();
        lazy.widen = vexo::active_kernels().widen;
        for (unsigned pass = 0; pass < 80; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            for (unsigned q = 0; q < n; ++q) {
                float* row = &lazy_rows[static_cast<std::size_t>(q) * k];
                float* want = &eager[static_cast<std::size_t>(q) * k];
                /* rows 0-7 are read only when they must catch up, 8-15 every pass, the rest now and then */
                const bool read = q >= 8 && (q < 16 || rng() % 3 == 0);
                if (!read && !lazy.full(q))
                    continue;
                if (read && rng() % 2) {
                    std::vector<float> hrow(k);
                    for (float& h : hrow)
                        h = value();
                    const float tf = value();
                    const unsigned count = k < 64 ? k : 64;
                    const std::uint64_t bits = lazy.catch_up_and_mask(row, q, k, hrow.data(), tf, count, kernels);
                    for (unsigned j = 0; j < count; ++j)
                        ASSERT_EQ((bits >> j) & 1, want[j] < tf && hrow[j] < tf ? 1u : 0u) << "row " << q << ", " << j;
                    ASSERT_EQ(count == 64 ? 0 : bits >> count, 0u) << "row " << q << ": bits past the block";
                } else {
                    lazy.catch_up(row, q, k);
                }
                ASSERT_EQ(std::memcmp(row, want, sizeof(float) * k), 0) << "row " << q;
                if (read)
                    for (unsigned w = rng() % 4; w > 0; --w) {
                        const unsigned j = static_cast<unsigned>(rng() % k);
                        row[j] = want[j] = value();
                    }
            }
            if (rng() % 5 != 0) {
                for (unsigned c = 1 + rng() % 6; c > 0; --c) {
                    const unsigned j = static_cast<unsigned>(rng() % k);
                    lazy.clear_column(j, k);
                    for (unsigned q = 0; q < n; ++q)
                        eager[static_cast<std::size_t>(q) * k + j] = 0.0f;
                }
            }
            lazy.close_clears();
            std::vector<float> drift(k);
            for (unsigned j = 0; j < k; ++j)
                drift[j] = rng() % 3 == 0 ? 0.0f : rng() % 2 ? eager[rng() % n * k + j] : value();
            lazy.record(drift.data(), k);
            for (unsigned q = 0; q < n; ++q)
                for (unsigned j = 0; j < k; ++j) {
                    float& v = eager[static_cast<std::size_t>(q) * k + j];
                    v = v - drift[j];
                    v = v < 0.0f ? 0.0f : v;
                }
        }
        for (unsigned q = 0; q < n; ++q)
            lazy.catch_up(&lazy_rows[static_cast<std::size_t>(q) * k], q, k);
        EXPECT_EQ(std::memcmp(lazy_rows.data(), eager.data(), sizeof(float) * eager.size()), 0);
    }
}

/* Clusters that empty in every pass of a run with a pass limit (no end rule stops it): three values, each
 * taken by many points, and more clusters than values, so that every pass merges coinciding centers and
 * re-seeds the emptied ones onto duplicates, while the points far from that churn stay settled for the
 * whole run. Fast against plain, on every thread count. */
TEST(ThreadRuns, ReseedsInEveryPass)
{
    REQUIRE_KERNELS();
    const unsigned dims = 2, n = 330;
    std::vector<double> X(static_cast<std::size_t>(n) * dims);
    for (unsigned p = 0; p < n; ++p) {
        X[p * dims] = static_cast<double>(p % 3) * 10.0;
        X[p * dims + 1] = p % 3 == 2 ? 1e8 : 0.0; /* one value under a large offset: sums that cancel */
    }
    for (unsigned k : {5u, 9u, 40u}) {
        const std::vector<double> start(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(k) * dims);
        for (bool lower_bounds : {true, false}) {
            const Result plain = run_once(false, start, X, dims, n, k, 45, lower_bounds, 19);
            for (unsigned threads : thread_counts) {
                SCOPED_TRACE("k " + std::to_string(k) + ", " + std::to_string(threads) + " threads, " +
                             (lower_bounds ? "" : "no ") + "lower bounds");
                expect_identical(run_once(true, start, X, dims, n, k, 45, lower_bounds, 19, threads), plain);
            }
        }
    }
}

/* randperm against its definition: n records {rand(), i} sorted by qsort with comp_randperm (glibc's qsort is
 * a stable merge sort, so equal keys keep the order they were drawn in). */
TEST(FastRandperm, EqualsTheSortOfItsRecords)
{
    struct record {
        double key, index;
    };
    for (unsigned n : {1u, 2u, 5u, 63u, 64u, 65u, 2049u, 300000u}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            std::vector<unsigned> fast(n), reference(n);
            srand(seed);
            randperm(fast.data(), n);
            const int next_fast = rand();
            srand(seed);
            std::vector<record> records(n);
            for (unsigned i = 0; i < n; ++i)
                records[i] = {static_cast<double>(rand()), static_cast<double>(i)};
            std::qsort(records.data(), n, sizeof(record), comp_randperm);
            for (unsigned i = 0; i < n; ++i)
                reference[i] = static_cast<unsigned>(records[i].index);
            EXPECT_EQ(fast, reference) << n << " " << seed;
            EXPECT_EQ(next_fast, rand());
        }
    }
    /* The large case holds equal keys, whose order is the order they were drawn in. */
    srand(1);
    std::vector<int> keys(300000);
    for (int& key : keys)
        key = rand();
    std::sort(keys.begin(), keys.end());
    EXPECT_NE(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST(FastEqualsPlainDeath, NanDistanceFailsTheSameAssertion)
{
    REQUIRE_KERNELS();
    std::vector<double> C(9 * 3, 1.0);
    C[6 * 3 + 1] = NAN;
    const double x[3] = {0.0, 0.0, 0.0};
    std::vector<unsigned> one(1);
    EXPECT_DEATH(assign_points_to_clusters_ordinary(x, C.data(), 3, 1, 9, one.data()), "compute_distance.*d>=0.0");
    /* In a run, where the first assignment computes the distances of a whole block ahead. */
    std::vector<double> X(20 * 3), centers(9 * 3);
    for (std::size_t v = 0; v < X.size(); ++v)
        X[v] = static_cast<double>(v % 7);
    X[13 * 3 + 2] = NAN;
    for (std::size_t v = 0; v < centers.size(); ++v)
        centers[v] = static_cast<double>(v);
    std::vector<unsigned> a(20, 0);
    EXPECT_DEATH(kmeans_run(centers.data(), X.data(), a.data(), 3, 20, 9, 0), "compute_distance.*d>=0.0");
}

} // namespace
