/* Greedy k-means++ against a plain rendering of the algorithm (one candidate at a time, every potential and
 * running sum in point order), under the kernels this program's core is capped to, on one thread and on
 * several: the chosen points, and the random values consumed, must be the same. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "exact.h"
#include "kernels.h"
#include "kmeanspp.h"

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

/* The chosen rows, one candidate's distances at a time. */
std::vector<unsigned> plain_kmeanspp(const std::vector<double>& X, unsigned dims, unsigned k, std::uint64_t& state)
{
    const unsigned n = static_cast<unsigned>(X.size() / dims);
    const unsigned trials = 2 + static_cast<unsigned>(std::floor(std::log(static_cast<double>(k))));
    auto row = [&](unsigned p) { return &X[static_cast<std::size_t>(p) * dims]; };
    std::vector<unsigned> chosen{std::min(static_cast<unsigned>(uniform(state) * n), n - 1)};
    std::vector<double> nearest(n), running(n), best_terms, terms(n);
    for (unsigned p = 0; p < n; ++p)
        nearest[p] = squared(row(p), row(chosen[0]), dims);
    while (chosen.size() < k) {
        double sum = 0.0;
        for (unsigned p = 0; p < n; ++p)
            running[p] = sum += nearest[p];
        unsigned best_id = 0;
        double best_potential = 0.0;
        for (unsigned t = 0; t < trials; ++t) {
            const double target = uniform(state) * running[n - 1];
            const unsigned id = std::min(
                static_cast<unsigned>(std::upper_bound(running.begin(), running.end(), target) - running.begin()),
                n - 1);
            double potential = 0.0;
            for (unsigned p = 0; p < n; ++p) {
                const double d = squared(row(p), row(id), dims);
                terms[p] = d < nearest[p] ? d : nearest[p];
                potential += terms[p];
            }
            if (t == 0 || potential < best_potential) {
                best_id = id;
                best_potential = potential;
                best_terms = terms;
            }
        }
        chosen.push_back(best_id);
        nearest = best_terms;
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

} // namespace
