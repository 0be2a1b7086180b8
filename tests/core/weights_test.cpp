/* Weighted runs: the fast run against a brute-force weighted Lloyd and against the plain steps given the same
 * weights, integer weights against the points repeated, weights of 1 against none bit for bit on any number of
 * threads, zero weights, and the weights the public call refuses. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "additive_random.h"
#include "kmeans_steps.h"
#include "run_options.h"
#include "vexo.h"

using namespace vexo;

namespace {

// One generated data set; the seed fixes every value in it. Each clump needs at least one point of
// weight above 0, because make searches for a clump's starting point without checking against n.
struct problem {
    const char* name;
    unsigned n, dims, k, seed;
    bool zero_weights; /* some points weigh 0 */
};

/* n points around k well-apart clumps (no near ties), with weights from 0.25 to 4 (some 0), from mt19937_64. */
void make(const problem& c, std::vector<double>& X, std::vector<double>& w, std::vector<double>& initial)
{
    // The standard fixes the output of mt19937_64, and plain remainders instead of library
    // distributions give the same data with every standard library.
    std::mt19937_64 g(c.seed);
    std::vector<double> at(std::size_t(c.k) * c.dims);
    // Clump j starts between 40j and 40j + 9.99 in each coordinate, and its points add at most
    // 3999/997, about 4.01. Clump 0 thus ends near 14 and clump 1 begins at 40 or above, so
    // rounding cannot change which center is nearest once each clump has its own.
    for (unsigned j = 0; j < c.k; ++j)
        for (unsigned d = 0; d < c.dims; ++d)
            at[std::size_t(j) * c.dims + d] = 40.0 * j + double(g() % 1000) / 100.0;
    X.resize(std::size_t(c.n) * c.dims);
    w.resize(c.n);
    // Points are dealt to the clumps in turn: with k = 3, clump 1 owns points 1, 4, 7 and so on.
    // The search for starting points below relies on this.
    for (unsigned p = 0; p < c.n; ++p) {
        for (unsigned d = 0; d < c.dims; ++d)
            X[std::size_t(p) * c.dims + d] = at[std::size_t(p % c.k) * c.dims + d] + double(g() % 4000) / 997.0;
        w[p] = double(1 + g() % 16) / 4.0;
        // The extra draw happens only when zero_weights is set, so the flag also changes all
        // values drawn after it.
        if (c.zero_weights && g() % 5 == 0)
            w[p] = 0.0;
    }
    /* The first point of every clump that weighs more than 0 starts its cluster. */
    initial.resize(std::size_t(c.k) * c.dims);
    for (unsigned j = 0; j < c.k; ++j) {
        // Stepping by k stays inside clump j. If points 1 and 4 weigh 0 with k = 3, cluster 1
        // starts at point 7.
        unsigned p = j;
        while (w[p] == 0.0)
            p += c.k;
        std::memcpy(&initial[std::size_t(j) * c.dims], &X[std::size_t(p) * c.dims], sizeof(double) * c.dims);
    }
}

double squared(const double* a, const double* b, unsigned dims)
{
    double s = 0.0;
    for (unsigned d = 0; d < dims; ++d)
        s += (a[d] - b[d]) * (a[d] - b[d]);
    return s;
}

/* Lloyd's iteration with weighted means formed afresh from all members each pass (a cluster of weight 0
 * keeps its center), until the assignment repeats. */
struct lloyd_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    double sse = 0.0;
};
// The centers are taken by value and updated in place, so the caller's starting centers stay
// usable for the run under test.
lloyd_result brute_force_lloyd(const std::vector<double>& X, const std::vector<double>& w,
                               std::vector<double> centers, unsigned dims, unsigned k)
{
    const unsigned n = unsigned(w.size());
    // k is no valid cluster, so the first pass counts every point as changed and the means are
    // formed at least once.
    std::vector<unsigned> a(n, k);
    for (;;) {
        bool changed = false;
        for (unsigned p = 0; p < n; ++p) {
            unsigned best = 0;
            // The strict comparison keeps the lowest cluster index on a tie.
            for (unsigned j = 1; j < k; ++j)
                if (squared(&X[std::size_t(p) * dims], &centers[std::size_t(j) * dims], dims) <
                    squared(&X[std::size_t(p) * dims], &centers[std::size_t(best) * dims], dims))
                    best = j;
            changed = changed || a[p] != best;
            a[p] = best;
        }
        // Leaving before the update is sound because the centers already are the means of this
        // same assignment, formed at the end of the previous pass.
        if (!changed)
            break;
        std::vector<double> sum(centers.size(), 0.0), weight(k, 0.0);
        for (unsigned p = 0; p < n; ++p) {
            weight[a[p]] += w[p];
            for (unsigned d = 0; d < dims; ++d)
                sum[std::size_t(a[p]) * dims + d] += w[p] * X[std::size_t(p) * dims + d];
        }
        // Without the test, a cluster of weight 0 would divide 0 by 0 and its center would become
        // NaN.
        for (unsigned j = 0; j < k; ++j)
            if (weight[j] > 0.0)
                for (unsigned d = 0; d < dims; ++d)
                    centers[std::size_t(j) * dims + d] = sum[std::size_t(j) * dims + d] / weight[j];
    }
    // Points of weight 0 have an assignment like the others but add nothing here.
    double sse = 0.0;
    for (unsigned p = 0; p < n; ++p)
        sse += w[p] * squared(&X[std::size_t(p) * dims], &centers[std::size_t(a[p]) * dims], dims);
    return {centers, a, sse};
}

// The sets cover one coordinate up to 40, with and without zero weights. With k = 1 the first pass
// assigns everything to cluster 0 and the second finds no change.
const problem problems[] = {
    {"one_dimension", 60, 1, 3, 1, false},
    {"two_dimensions", 200, 2, 5, 2, false},
    {"zero_weights", 150, 3, 4, 3, true},
    {"many_dimensions", 90, 40, 3, 4, true},
    {"one_cluster", 30, 2, 1, 5, true},
};

// The difference is absolute while both values are below 1 in size and relative above that: 200
// against 200.1 gives about 0.0005. A NaN in either argument makes the result NaN, which fails the
// EXPECT_LT checks.
double relative(double a, double b)
{
    return std::fabs(a - b) / std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

TEST(WeightedRun, MatchesBruteForceLloyd)
{
    for (const problem& c : problems) {
        SCOPED_TRACE(c.name);
        std::vector<double> X, w, initial;
        make(c, X, w, initial);
        const lloyd_result want = brute_force_lloyd(X, w, initial, c.dims, c.k);
        for (unsigned threads : {1u, 3u}) {
            // The call overwrites CX with the final centers, so each thread count needs a fresh
            // copy of the start.
            std::vector<double> CX = initial;
            std::vector<unsigned> a(c.n);
            run_options options;
            options.weights = w.data();
            options.threads = threads;
            // Small chunks and no minimum of work leave room for several threads even in the
            // smallest problem: 30 points make four chunks of 8 or fewer.
            options.chunk_points = 8;
            options.min_thread_work = 0;
            const double sse = kmeans_options(CX.data(), X.data(), a.data(), c.dims, c.n, c.k, 0, 0, options);
            EXPECT_EQ(a, want.assignment);
            for (std::size_t v = 0; v < CX.size(); ++v)
                EXPECT_LT(relative(CX[v], want.centers[v]), 1e-12) << "value " << v;
            EXPECT_LT(relative(sse, want.sse), 1e-12);
            // Exact equality, unlike the check above: the returned sse must be what the returned
            // centers and assignment give, with no rounding drift from the run.
            EXPECT_EQ(sse, compute_weighted_sserror(CX.data(), X.data(), a.data(), w.data(), c.dims, c.n));
        }
    }
}

/* Points of integer weight w against the same points repeated w times: the same clusters, and means and sse
 * equal up to rounding (a weight moves a point's w copies in one update, the repeated points in w). */
TEST(WeightedRun, IntegerWeightsAsRepeatedPoints)
{
    for (const problem& c : problems) {
        SCOPED_TRACE(c.name);
        std::vector<double> X, w, initial;
        make(c, X, w, initial);
        std::vector<double> repeated, ones;
        std::vector<unsigned> owner;
        for (unsigned p = 0; p < c.n; ++p) {
            // Rounding down gives the number of copies: 2.5 becomes two copies, while 0.75 becomes
            // none, so that point stays in the weighted run with weight 0 and is absent from the
            // repeated data.
            w[p] = std::floor(w[p]);
            for (unsigned r = 0; r < unsigned(w[p]); ++r) {
                repeated.insert(repeated.end(), &X[std::size_t(p) * c.dims], &X[std::size_t(p + 1) * c.dims]);
                // owner maps each copy back to its source point, so that the two assignments can
                // be compared although they differ in length.
                owner.push_back(p);
            }
        }
        const unsigned m = unsigned(owner.size());
        std::vector<double> CX = initial, CR = initial;
        std::vector<unsigned> a(c.n), ar(m);
        run_options options;
        options.weights = w.data();
        const double sse = kmeans_options(CX.data(), X.data(), a.data(), c.dims, c.n, c.k, 0, 0, options);
        const double sse_repeated = kmeans_options(CR.data(), repeated.data(), ar.data(), c.dims, m, c.k, 0, 0,
                                                   run_options());
        // Points without copies are not compared here; they have no counterpart in the repeated
        // run.
        for (unsigned q = 0; q < m; ++q)
            EXPECT_EQ(ar[q], a[owner[q]]) << "copy " << q;
        for (std::size_t v = 0; v < CX.size(); ++v)
            EXPECT_LT(relative(CX[v], CR[v]), 1e-12) << "value " << v;
        EXPECT_LT(relative(sse, sse_repeated), 1e-12);
    }
}

/* Data with duplicate points, so that runs merge centers and re-seed clusters on the way. */
std::vector<double> duplicated(unsigned n, unsigned dims, unsigned seed)
{
    std::mt19937_64 g(seed);
    std::vector<double> X(std::size_t(n) * dims);
    // Coordinates are whole numbers from 0 to 5, so 80 points in two dimensions share 36 places
    // and must repeat. In one dimension there are only 6 places, fewer than the 9 clusters asked
    // for below.
    for (double& v : X)
        v = double(g() % 6);
    return X;
}

/* The fast run and the plain steps, given the same weights, bit for bit on 1, 3 and 8 threads; weights of 1
 * give the run without weights, bit for bit. */
TEST(WeightedRun, FastEqualsPlainAndOnesEqualNone)
{
    struct shape {
        unsigned n, dims, k, maxiter;
    };
    // A maxiter of 0 sets no limit on the passes; the shape with 4 compares runs that may be cut
    // off before they settle.
    for (const shape s : {shape{80, 2, 6, 0}, shape{300, 3, 12, 0}, shape{200, 5, 7, 4}, shape{64, 1, 9, 0}}) {
        SCOPED_TRACE("n " + std::to_string(s.n) + " k " + std::to_string(s.k));
        const std::vector<double> X = duplicated(s.n, s.dims, s.n + s.k);
        std::vector<double> w(s.n), ones(s.n, 1.0);
        // Every seventh point weighs 0 and the rest from 0.5 to 1.7: point 7 gets 0, point 8 gets
        // 0.5 + 3 * 0.3 = 1.4. Most of these are not exact in binary, so a different order of
        // summation can show in the results.
        for (unsigned p = 0; p < s.n; ++p)
            w[p] = p % 7 == 0 ? 0.0 : 0.5 + double(p % 5) * 0.3;
        // Each call clears its outputs and seeds a new generator with 5, so all runs see the same
        // random draws. A generator shared between calls would make the runs differ for reasons
        // unrelated to weights or threads.
        auto run = [&](const double* weights, bool fast, unsigned threads, std::vector<double>& CX,
                       std::vector<unsigned>& a) {
            CX.assign(std::size_t(s.k) * s.dims, 0.0);
            a.assign(s.n, 0u);
            additive_random g;
            additive_random_seed(&g, 5);
            run_options options;
            options.random = {additive_random_next, &g};
            options.weights = weights;
            options.fast = fast;
            options.threads = threads;
            options.chunk_points = 8;
            options.min_thread_work = 0;
            return kmeans_options(CX.data(), X.data(), a.data(), s.dims, s.n, s.k, s.maxiter, 2, options);
        };
        std::vector<double> plain_c, none_c;
        std::vector<unsigned> plain_a, none_a;
        // Two references on one thread: the plain steps with the varied weights, and the fast run
        // without weights.
        const double plain = run(w.data(), false, 1, plain_c, plain_a);
        const double none = run(nullptr, true, 1, none_c, none_a);
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            std::vector<double> c;
            std::vector<unsigned> a;
            EXPECT_EQ(run(w.data(), true, threads, c, a), plain);
            EXPECT_EQ(c, plain_c);
            EXPECT_EQ(a, plain_a);
            EXPECT_EQ(run(ones.data(), true, threads, c, a), none);
            EXPECT_EQ(c, none_c);
            EXPECT_EQ(a, none_a);
            // Comparing the plain steps with weights of 1 to the fast run without weights ties the
            // two references together.
            EXPECT_EQ(run(ones.data(), false, 1, c, a), none);
            EXPECT_EQ(c, none_c);
        }
    }
}

/* Through the public call, every start: weights of 1 give the call without weights, bit for bit, on 1, 3 and
 * 8 threads; k-means++ never starts from a point of weight 0. */
TEST(WeightedRun, PublicCallOnesEqualNone)
{
    const unsigned n = 240, dims = 3;
    const std::vector<double> X = duplicated(n, dims, 11);
    const std::vector<double> ones(n, 1.0);
    for (vexo::start init : {vexo::start::origin, vexo::start::random, vexo::start::kmeanspp}) {
        vexo::kmeans_parameters p;
        p.clusters = 10;
        p.init = init;
        p.restarts = 2;
        p.seed = 7;
        p.threads = 1;
        // The reference is taken before p.weights is set; every later call in this round passes
        // the ones.
        const vexo::kmeans_result none = vexo::kmeans(X.data(), dims, n, p);
        p.weights = ones.data();
        for (unsigned threads : {1u, 3u, 8u}) {
            p.threads = threads;
            const vexo::kmeans_result r = vexo::kmeans(X.data(), dims, n, p);
            EXPECT_EQ(r.centers, none.centers);
            EXPECT_EQ(r.assignment, none.assignment);
            EXPECT_EQ(r.sse, none.sse);
            // With restarts, equal centers alone would not show that the same run was kept after
            // the same number of passes.
            EXPECT_EQ(r.passes, none.passes);
            EXPECT_EQ(r.kept_run, none.kept_run);
        }
    }
}

TEST(WeightedRun, KmeansppDrawsNoPointOfWeightZero)
{
    const unsigned n = 50, dims = 2;
    std::vector<double> X(std::size_t(n) * dims), w(n, 0.0);
    // The first coordinate is the point's index, so no two points coincide and each center can be
    // told apart.
    for (unsigned p = 0; p < n; ++p) {
        X[2 * p] = double(p);
        X[2 * p + 1] = double(p % 3);
    }
    // Only 4 of the 50 points have weight, as many as there are clusters, so a valid start must
    // use each of them exactly once.
    for (unsigned p : {3u, 17u, 30u, 44u})
        w[p] = 1.0 + p;
    for (std::uint32_t seed = 1; seed < 20; ++seed) {
        vexo::kmeans_parameters p;
        p.clusters = 4;
        p.init = vexo::start::kmeanspp;
        p.seed = seed;
        // A single pass leaves little iteration that could hide a start from a point of weight 0.
        p.max_passes = 1;
        p.weights = w.data();
        const vexo::kmeans_result r = vexo::kmeans(X.data(), dims, n, p);
        /* The four points of weight are four clusters of their own: the centers are those points. */
        std::vector<double> got = r.centers, want;
        for (unsigned q : {3u, 17u, 30u, 44u})
            want.insert(want.end(), &X[2 * q], &X[2 * q + 2]);
        // The order of the clusters depends on the draws, so both lists of coordinates are sorted
        // first; want becomes 0, 0, 2, 2, 3, 17, 30, 44.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "seed " << seed;
        EXPECT_EQ(r.sse, 0.0);
    }
}

TEST(WeightedRun, RefusedWeights)
{
    const unsigned n = 4, dims = 1;
    const double X[n] = {0.0, 1.0, 5.0, 6.0};
    struct refused {
        std::vector<double> w;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Rows in the messages count from 0. In the last case each weight is finite, but 1e308 + 1e308
    // exceeds the largest double, about 1.8e308.
    const refused cases[] = {
        {{1.0, -0.5, 1.0, 1.0}, "vexo::kmeans: weights: negative weights are not allowed (-0.5 in row 1)"},
        {{1.0, 1.0, std::nan(""), 1.0}, "vexo::kmeans: weights: a weight is not finite (nan in row 2)"},
        {{1.0, 1.0, 1.0, inf}, "vexo::kmeans: weights: a weight is not finite (inf in row 3)"},
        {{0.0, 0.0, 0.0, 0.0}, "vexo::kmeans: weights: no weight is above 0"},
        {{1e308, 1e308, 1.0, 1.0}, "vexo::kmeans: weights: the weights' total is too large for the data (the "
                                   "weighted means would overflow)"},
    };
    for (const refused& c : cases) {
        vexo::kmeans_parameters p;
        p.clusters = 2;
        p.weights = c.w.data();
        // Reaching ADD_FAILURE means the weights were accepted. An exception of an unrelated type
        // is not caught here, and GoogleTest reports it as a failure.
        try {
            vexo::kmeans(X, dims, n, p);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const vexo::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
