// Differential tests of the clustering core against brute force over many random small problems:
// the bound-accelerated run from given centers, with and without the lower-bound matrix, against the Lloyd
// oracle of lloyd_oracle.h, and the exhaustive nearest-center search of vexo_assign against a plain loop.
#include "lloyd_oracle.h"
#include "run_options.h"
#include "kmeans_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace vexo;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// How the coordinates of a random problem are drawn.
enum class shape {
    uniform,    // continuous, no ties
    grid,       // small integers: duplicates and exact ties
    duplicated, // continuous, every point present two or three times
};

struct problem {
    std::vector<double> X;
    std::vector<double> CX;
    unsigned dims, nof_points, nclus, maxiter;
    std::string label;
};

problem random_problem(std::mt19937_64& rng, shape kind, double scale) {
    problem pr;
    auto uniform_int = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    pr.dims = uniform_int(1, 5);
    pr.nof_points = uniform_int(2, 60);
    // Mostly few clusters, sometimes as many as one less than the points.
    pr.nclus = uniform_int(0, 3) == 0 ? uniform_int(1, pr.nof_points - 1) : uniform_int(1, std::min(8u, pr.nof_points - 1));
    pr.maxiter = uniform_int(0, 2) == 0 ? uniform_int(1, 3) : 0;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    pr.X.resize(std::size_t(pr.nof_points) * pr.dims);
    for (unsigned p = 0; p < pr.nof_points; ++p) {
        for (unsigned d = 0; d < pr.dims; ++d) {
            double& x = pr.X[std::size_t(p) * pr.dims + d];
            if (kind == shape::grid)
                x = double(int(uniform_int(0, 6)) - 3) * scale;
            else if (kind == shape::duplicated && p > 0 && uniform_int(0, 1))
                x = pr.X[std::size_t(uniform_int(0, p - 1)) * pr.dims + d];
            else
                x = unit(rng) * scale;
        }
        if (kind == shape::duplicated && p > 0 && uniform_int(0, 1)) {
            unsigned q = uniform_int(0, p - 1);
            std::copy_n(&pr.X[std::size_t(q) * pr.dims], pr.dims, &pr.X[std::size_t(p) * pr.dims]);
        }
    }
    // Initial centers: distinct data points drawn at random, as a restart takes them.
    std::vector<unsigned> order(pr.nof_points);
    for (unsigned p = 0; p < pr.nof_points; ++p)
        order[p] = p;
    std::shuffle(order.begin(), order.end(), rng);
    pr.CX.resize(std::size_t(pr.nclus) * pr.dims);
    for (unsigned j = 0; j < pr.nclus; ++j)
        std::copy_n(&pr.X[std::size_t(order[j]) * pr.dims], pr.dims, &pr.CX[std::size_t(j) * pr.dims]);
    pr.label = "n=" + std::to_string(pr.nof_points) + " d=" + std::to_string(pr.dims) +
               " k=" + std::to_string(pr.nclus) + " maxiter=" + std::to_string(pr.maxiter);
    return pr;
}

struct family {
    const char* name;
    shape kind;
    double scale;
    int cases;
    double least_comparable; // share of cases the oracle must be able to compare exactly
};

// Scales up to 1e100 keep squared distances far from overflow but carry bounds and half distances beyond
// the range of a float.
const family families[] = {
    {"uniform", shape::uniform, 1.0, 3000, 0.5},
    {"uniform small", shape::uniform, 1e-2, 600, 0.2},
    {"uniform large", shape::uniform, 1e6, 600, 0.5},
    {"uniform beyond float range", shape::uniform, 1e100, 600, 0.5},
    {"grid with ties", shape::grid, 1.0, 1500, 0.1},
    {"duplicated points", shape::duplicated, 1.0, 1500, 0.1},
};

void PrintTo(const family& f, std::ostream* os) { *os << f.name; }

class accelerated_run_matches_lloyd : public ::testing::TestWithParam<family> {};

TEST_P(accelerated_run_matches_lloyd, with_and_without_lower_bounds) {
    const family& f = GetParam();
    std::mt19937_64 rng(20261220);
    int compared = 0;
    for (int c = 0; c < f.cases; ++c) {
        problem pr = random_problem(rng, f.kind, f.scale);
        oracle::incremental_result expected = oracle::lloyd_incremental(pr.CX, pr.X, pr.dims, pr.nclus, pr.maxiter);
        // The sse of the nearest-center assignment to the initial centers: a run never ends above it (up to
        // the merge of centers closer than 2e-6 and the slack of the bound tests).
        std::vector<unsigned> nearest(pr.nof_points);
        for (unsigned p = 0; p < pr.nof_points; ++p)
            nearest[p] = oracle::nearest(&pr.X[std::size_t(p) * pr.dims], pr.CX.data(), pr.dims, pr.nclus, 0);
        const double initial_sse = oracle::sse(pr.X, pr.CX, nearest, pr.dims);
        compared += expected.comparable;
        for (bool use_lower_bounds : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + " case " + std::to_string(c) + ": " + pr.label +
                         (use_lower_bounds ? " with" : " without") + " lower bounds" +
                         (expected.comparable ? "" : std::string(" (oracle: ") + expected.why + ")"));
            std::vector<double> CX = pr.CX;
            std::vector<unsigned> assignment(pr.nof_points, 0);
            double sse = kmeans_run_bounds(CX.data(), pr.X.data(), assignment.data(), pr.dims, pr.nof_points,
                                           pr.nclus, pr.maxiter, use_lower_bounds);
            for (unsigned a : assignment)
                ASSERT_LT(a, pr.nclus);
            ASSERT_TRUE(std::isfinite(sse));
            ASSERT_TRUE(same_bits(sse, oracle::sse(pr.X, CX, assignment, pr.dims)))
                << "sse " << sse << " is not the sse of the returned centers and assignment";
            ASSERT_LE(sse, initial_sse * (1.0 + 1e-6) + 1e-9);
            if (expected.comparable) {
                ASSERT_EQ(assignment, expected.assignment);
                ASSERT_TRUE(same_bits(CX, expected.CX)) << "centers differ from the oracle's";
                ASSERT_TRUE(same_bits(sse, expected.sse)) << sse << " vs " << expected.sse;
            }
        }
    }
    EXPECT_GE(compared, int(f.least_comparable * f.cases))
        << "too few problems were free of empty clusters, coinciding centers and near-ties";
    std::printf("[ %s ] %d of %d problems compared exactly\n", f.name, compared, f.cases);
}

INSTANTIATE_TEST_SUITE_P(families, accelerated_run_matches_lloyd, ::testing::ValuesIn(families),
                         [](const ::testing::TestParamInfo<family>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Without near-ties the choice of the lower-bound matrix never shows in the result; with ties and
// duplicates it may decide a tie differently, but both runs end in a valid clustering.
TEST(accelerated_run, lower_bounds_never_change_a_tie_free_result) {
    std::mt19937_64 rng(7);
    for (int c = 0; c < 500; ++c) {
        problem pr = random_problem(rng, shape::uniform, 1.0);
        std::vector<double> with_cx = pr.CX, without_cx = pr.CX;
        std::vector<unsigned> with_a(pr.nof_points, 0), without_a(pr.nof_points, 0);
        double with_sse = kmeans_run_bounds(with_cx.data(), pr.X.data(), with_a.data(), pr.dims, pr.nof_points,
                                            pr.nclus, pr.maxiter, true);
        double without_sse = kmeans_run_bounds(without_cx.data(), pr.X.data(), without_a.data(), pr.dims,
                                               pr.nof_points, pr.nclus, pr.maxiter, false);
        if (!oracle::lloyd_incremental(pr.CX, pr.X, pr.dims, pr.nclus, pr.maxiter).comparable)
            continue; // re-seeding draws from rand(), which the first run has advanced
        SCOPED_TRACE("case " + std::to_string(c) + ": " + pr.label);
        ASSERT_EQ(with_a, without_a);
        ASSERT_TRUE(same_bits(with_cx, without_cx));
        ASSERT_TRUE(same_bits(with_sse, without_sse));
    }
}

// The nearest-center search of vexo_assign against a loop over all centers, lowest index on ties:
// duplicate centers, exact ties on a grid, a single center, and coordinates up to the front ends' limit.
TEST(nearest_center_search, matches_exhaustive_search) {
    std::mt19937_64 rng(11);
    auto uniform_int = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    for (int c = 0; c < 4000; ++c) {
        const unsigned dims = uniform_int(1, 6), nclus = uniform_int(1, 40);
        const int kind = c % 4;
        const double limit = max_coordinate_magnitude(dims);
        const double scale = kind == 3 ? limit : kind == 2 ? 1e-3 : 1.0;
        auto coordinate = [&]() {
            if (kind == 0)
                return double(int(uniform_int(0, 4)) - 2); // a grid: many exact ties
            return std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * scale;
        };
        std::vector<double> CX(std::size_t(nclus) * dims), point(dims);
        for (double& x : CX)
            x = coordinate();
        if (nclus > 1 && uniform_int(0, 1)) // a duplicate center
            std::copy_n(&CX[std::size_t(uniform_int(0, nclus - 2)) * dims], dims, &CX[std::size_t(nclus - 1) * dims]);
        for (double& x : point)
            x = coordinate();
        if (uniform_int(0, 3) == 0) // a point on a center
            std::copy_n(&CX[std::size_t(uniform_int(0, nclus - 1)) * dims], dims, point.data());

        unsigned expected = 0;
        double best = DBL_MAX;
        for (unsigned j = 0; j < nclus; ++j) {
            double d = oracle::distance(point.data(), &CX[std::size_t(j) * dims], dims);
            if (d < best) {
                best = d;
                expected = j;
            }
        }
        ASSERT_EQ(assign_point_to_cluster_ordinary(point.data(), CX.data(), dims, nclus), expected)
            << "case " << c << " dims " << dims << " nclus " << nclus << " scale " << scale;
    }
}

} // namespace
