/* Greedy k-means++ against a plain rendering of the algorithm (one candidate at a time, every potential and
 * running sum in point order), under the kernels this program's core is capped to, on one thread and on
 * several: the chosen points, and the random values consumed, must be the same. Also on points near the
 * coordinate limit, whose potentials overflow: there against the plain rendering with every term scaled down
 * from the start, which draws and ranks as sums without an exponent limit would. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "exact.h"
#include "kernels.h"
#include "kmeanspp.h"
#include "kmeans_steps.h"

using namespace vexo;

#ifndef VEXO_KERNEL_CEILING
#define VEXO_KERNEL_CEILING 2
#endif

namespace {

/* A 31-bit generator for the test (the values of rand(), not its algorithm). */
unsigned next_value(void* state)
{
    auto& s = *static_cast<std::uint64_t*>(state);
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(s >> 33);
}

double uniform(std::uint64_t& state)
{
    const unsigned long long high = next_value(&state);
    const unsigned long long low = next_value(&state) >> 9;
    return static_cast<double>(high << 22 | low) * 0x1p-53;
}

double squared(const double* x, const double* c, unsigned dims)
{
    double sum = 0.0;
    for (unsigned k = 0; k < dims; ++k)
        sum += vexo::product(x[k] - c[k], x[k] - c[k]);
    return sum;
}

/* The steps of a plain run whose sums overflowed: the potential of the centers so far, every candidate's
 * potential, or some candidates' but not all. */
struct Overflows {
    unsigned totals = 0, all_candidates = 0, some_candidates = 0;
};

/* The chosen rows, one candidate's distances at a time; every term of every sum (running sums, potentials)
 * multiplied by scale, a power of two, and the steps whose unscaled sums overflow counted in overflows. */
std::vector<unsigned> plain_kmeanspp(const std::vector<double>& X, unsigned dims, unsigned k, std::uint64_t& state,
                                     double scale = 1.0, Overflows* overflows = nullptr)
{
    const unsigned n = static_cast<unsigned>(X.size() / dims);
    const unsigned trials = 2 + static_cast<unsigned>(std::floor(std::log(static_cast<double>(k))));
    auto row = [&](unsigned p) { return &X[static_cast<std::size_t>(p) * dims]; };
    std::vector<unsigned> chosen{std::min(static_cast<unsigned>(uniform(state) * n), n - 1)};
    std::vector<double> nearest(n), running(n), best_terms, terms(n);
    for (unsigned p = 0; p < n; ++p)
        nearest[p] = squared(row(p), row(chosen[0]), dims);
    while (chosen.size() < k) {
        double sum = 0.0, unscaled_total = 0.0;
        for (unsigned p = 0; p < n; ++p) {
            running[p] = sum += vexo::product(nearest[p], scale);
            unscaled_total += nearest[p];
        }
        unsigned best_id = 0, infinite = 0;
        double best_potential = 0.0;
        for (unsigned t = 0; t < trials; ++t) {
            const double target = uniform(state) * running[n - 1];
            const unsigned id = std::min(
                static_cast<unsigned>(std::upper_bound(running.begin(), running.end(), target) - running.begin()),
                n - 1);
            double potential = 0.0, unscaled = 0.0;
            for (unsigned p = 0; p < n; ++p) {
                const double d = squared(row(p), row(id), dims);
                terms[p] = d < nearest[p] ? d : nearest[p];
                potential += vexo::product(terms[p], scale);
                unscaled += terms[p];
            }
            infinite += std::isinf(unscaled);
            if (t == 0 || potential < best_potential) {
                best_id = id;
                best_potential = potential;
                best_terms = terms;
            }
        }
        chosen.push_back(best_id);
        nearest = best_terms;
        if (overflows) {
            overflows->totals += std::isinf(unscaled_total);
            overflows->all_candidates += infinite == trials;
            overflows->some_candidates += infinite > 0 && infinite < trials;
        }
    }
    return chosen;
}

struct StartCase {
    const char* name;
    unsigned n, dims, k;
    int grid; /* coordinates drawn from 0..grid-1 (exact ties, duplicates); 0: uniform doubles */
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

/* Enough points for two or three chunks of the threaded pass; k = 1100 tries 9 candidates (two groups). */
const StartCase start_cases[] = {
    {"grid_duplicates_3d", 9000, 3, 40, 3},
    {"uniform_8d", 13000, 8, 256, 0},
    {"uniform_6d_two_groups", 9000, 6, 1100, 0},
    {"grid_1d_all_distinct_values_taken", 5000, 1, 9, 9},
};

class ThreadKMeansPlusPlus : public testing::TestWithParam<StartCase> {};

TEST_P(ThreadKMeansPlusPlus, ChoosesThePlainRenderingsPointsOnAnyThreadCount)
{
    if (vexo::active_kernels().level != VEXO_KERNEL_CEILING)
        GTEST_SKIP() << "the processor lacks the kernels of level " << VEXO_KERNEL_CEILING;
    const StartCase& c = GetParam();
    std::mt19937_64 rng(c.n + c.k);
    std::vector<double> X(static_cast<std::size_t>(c.n) * c.dims);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : X)
        x = c.grid ? static_cast<double>(rng() % c.grid) : u(rng);

    std::uint64_t plain_state = 42;
    const std::vector<unsigned> expected = plain_kmeanspp(X, c.dims, c.k, plain_state);
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        std::uint64_t state = 42;
        std::vector<unsigned> chosen(c.k);
        std::vector<double> CX(static_cast<std::size_t>(c.k) * c.dims);
        kmeanspp_centers(CX.data(), chosen.data(), X.data(), c.dims, c.n, c.k, next_value, &state, threads);
        EXPECT_EQ(expected, chosen);
        EXPECT_EQ(plain_state, state); /* the same number of random values */
        for (unsigned j = 0; j < c.k; ++j)
            ASSERT_TRUE(std::equal(CX.begin() + j * c.dims, CX.begin() + (j + 1) * c.dims,
                                   X.begin() + static_cast<std::size_t>(chosen[j]) * c.dims));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadKMeansPlusPlus, testing::ValuesIn(start_cases),
                         [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

/* Points whose squared distances are finite (coordinates within max_coordinate_magnitude) but whose potentials
 * overflow: the sum of a few of those distances passes DBL_MAX. */
enum class Near { example, grid, half_at_origin };

struct OverflowCase {
    const char* name;
    Near data;
    unsigned n, dims, k, seeds;
    /* Paths the case reaches (every case overflows the potential of the centers so far): a step whose every
     * candidate's potential overflows, a step with candidates whose potentials overflow beside others. */
    bool all_overflow, some_overflow;
};

void PrintTo(const OverflowCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<double> overflow_points(const OverflowCase& c)
{
    const double L = max_coordinate_magnitude(c.dims);
    if (c.data == Near::example)
        return {-L, -L, L, L, 0.0, L / 2, -L / 2};
    std::mt19937_64 rng(c.n * 31 + c.k);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> X(static_cast<std::size_t>(c.n) * c.dims);
    for (std::size_t i = 0; i < X.size(); ++i) {
        if (c.data == Near::grid) /* -L, -L/2, 0, L/2, L: many exact copies */
            X[i] = static_cast<double>(static_cast<int>(rng() % 5) - 2) * (L / 2);
        else /* every other point at the limit's corners, the rest near the origin */
            X[i] = i / c.dims % 2 ? u(rng) : (rng() % 2 ? L : -L);
    }
    return X;
}

std::size_t distinct_rows(const std::vector<double>& X, unsigned dims, const std::vector<unsigned>& rows)
{
    std::vector<std::vector<double>> values;
    for (unsigned r : rows)
        values.emplace_back(X.begin() + static_cast<std::size_t>(r) * dims,
                            X.begin() + static_cast<std::size_t>(r + 1) * dims);
    std::sort(values.begin(), values.end());
    return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

/* The example holds 5 distinct points, the 1-D grid 5 and the 3-D grid 125, the latter over enough points
 * for three chunks. */
const OverflowCase overflow_cases[] = {
    {"example_1d_four_centers", Near::example, 7, 1, 4, 40, false, true},
    {"example_1d_every_point", Near::example, 7, 1, 7, 40, false, true},
    {"grid_1d_every_value", Near::grid, 300, 1, 5, 20, true, false},
    {"grid_3d_threaded_chunks", Near::grid, 9000, 3, 40, 2, true, false},
    {"corners_and_origin_2d_threaded", Near::half_at_origin, 9000, 2, 30, 2, true, false},
};

class ThreadKMeansPlusPlusOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(ThreadKMeansPlusPlusOverflow, DrawsAndRanksAsWithoutTheExponentLimitOnAnyThreadCount)
{
    if (vexo::active_kernels().level != VEXO_KERNEL_CEILING)
        GTEST_SKIP() << "the processor lacks the kernels of level " << VEXO_KERNEL_CEILING;
    const OverflowCase& c = GetParam();
    const std::vector<double> X = overflow_points(c);
    std::vector<unsigned> all(c.n);
    for (unsigned p = 0; p < c.n; ++p)
        all[p] = p;
    const std::size_t distinct = std::min<std::size_t>(c.k, distinct_rows(X, c.dims, all));
    Overflows overflows;
    for (std::uint64_t seed = 1; seed <= c.seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::uint64_t plain_state = seed;
        const std::vector<unsigned> expected = plain_kmeanspp(X, c.dims, c.k, plain_state, 0x1p-64, &overflows);
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            std::uint64_t state = seed;
            std::vector<unsigned> chosen(c.k);
            std::vector<double> CX(static_cast<std::size_t>(c.k) * c.dims);
            kmeanspp_centers(CX.data(), chosen.data(), X.data(), c.dims, c.n, c.k, next_value, &state, threads);
            EXPECT_EQ(expected, chosen);
            EXPECT_EQ(plain_state, state);
            EXPECT_EQ(distinct, distinct_rows(X, c.dims, chosen)) << "a point chosen twice";
        }
    }
    /* The fixture reaches the overflowing paths. */
    EXPECT_GT(overflows.totals, 0u);
    EXPECT_EQ(c.all_overflow, overflows.all_candidates > 0);
    EXPECT_EQ(c.some_overflow, overflows.some_candidates > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadKMeansPlusPlusOverflow, testing::ValuesIn(overflow_cases),
                         [](const testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

} // namespace
