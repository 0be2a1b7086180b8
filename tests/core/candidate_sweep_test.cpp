/* The k-means++ candidate sweep against the scalar loop it stands for, at every kernel level the processor
 * has: potentials and terms must be equal bit for bit, on data where the current distances tie with the
 * candidates' or miss them by one unit in the last place, and where a fused multiply-add or a reordered sum
 * would show. The point counts are not multiples of the points a kernel handles at once. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "candidate_sweep.h"
#include "exact.h"
#include "kernels.h"

namespace {

struct SweepCase {
    const char* name;
    unsigned n, dims, count;
    unsigned seed;
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.name;
}

/* Point p's squared distance to c as the plain arithmetic sums it: coordinate by coordinate, each product
 * rounded before it is added. */
double plain_squared(const double* x, const double* c, unsigned dims)
{
    double sum = 0.0;
    for (unsigned k = 0; k < dims; ++k) {
        const double diff = x[k] - c[k];
        sum += vexo::product(diff, diff);
    }
    return sum;
}

struct Problem {
    std::vector<double> X;
    std::vector<unsigned> ids; /* the candidates: rows of X */
    std::vector<double> nearest;
};

/* Points with many significant bits (so that a fused or reordered sum would round differently), some exact
 * copies of candidates and some -0 coordinates; the current distances are the squared distance to one of the
 * candidates, one unit in the last place either side of it, zero, or unrelated. */
Problem make(const SweepCase& c)
{
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    Problem pb;
    pb.X.resize(static_cast<std::size_t>(c.n) * c.dims);
    for (double& x : pb.X)
        x = rng() % 11 == 0 ? -0.0 : u(rng);
    for (unsigned t = 0; t < c.count; ++t)
        pb.ids.push_back(static_cast<unsigned>(rng() % c.n));
    for (unsigned p = 0; p < c.n; ++p)
        if (rng() % 5 == 0) /* a copy of a candidate: distance zero to it */
            std::memcpy(&pb.X[static_cast<std::size_t>(p) * c.dims],
                        &pb.X[static_cast<std::size_t>(pb.ids[rng() % c.count]) * c.dims], sizeof(double) * c.dims);
    pb.nearest.resize(c.n);
    for (unsigned p = 0; p < c.n; ++p) {
        const double* x = &pb.X[static_cast<std::size_t>(p) * c.dims];
        const double* other = &pb.X[static_cast<std::size_t>(pb.ids[rng() % c.count]) * c.dims];
        const double d = plain_squared(x, other, c.dims);
        switch (rng() % 5) {
        case 0: pb.nearest[p] = d; break;
        case 1: pb.nearest[p] = std::nextafter(d, 0.0); break;
        case 2: pb.nearest[p] = std::nextafter(d, INFINITY); break;
        case 3: pb.nearest[p] = 0.0; break;
        default: pb.nearest[p] = std::fabs(u(rng)) * 10.0; break;
        }
    }
    return pb;
}

/* The counts cross the group boundaries (8, 16) and reach the most a step tries (24); the point counts leave
 * every remainder of the points handled at once, and dims 1 the shortest chain. */
const SweepCase sweep_cases[] = {
    {"one_candidate_1d", 37, 1, 1, 1},     {"two_candidates_3d", 41, 3, 2, 2},
    {"seven_8d", 203, 8, 7, 3},           {"eight_16d", 198, 16, 8, 4},
    {"nine_5d", 99, 5, 9, 5},             {"sixteen_17d", 66, 17, 16, 6},
    {"seventeen_2d", 130, 2, 17, 7},      {"twenty_four_11d", 77, 11, 24, 8},
    {"few_points_6d", 3, 6, 7, 9},
};

class CandidateSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(CandidateSweep, EqualsThePlainLoopAtEveryKernelLevel)
{
    const SweepCase& c = GetParam();
    const Problem pb = make(c);
    std::vector<const double*> candidates;
    for (unsigned id : pb.ids)
        candidates.push_back(&pb.X[static_cast<std::size_t>(id) * c.dims]);
    std::vector<double> grouped(vexo::sweep_layout_size(c.dims, c.count));
    vexo::sweep_layout(candidates.data(), c.dims, c.count, grouped.data());

    std::vector<double> plain_terms(static_cast<std::size_t>(c.n) * c.count);
    std::vector<double> plain_potentials(c.count, 0.0);
    std::vector<unsigned> plain_closer(c.n, 0);
    for (unsigned p = 0; p < c.n; ++p)
        for (unsigned t = 0; t < c.count; ++t) {
            const double d = plain_squared(&pb.X[static_cast<std::size_t>(p) * c.dims], candidates[t], c.dims);
            const double term = d < pb.nearest[p] ? d : pb.nearest[p];
            plain_terms[static_cast<std::size_t>(p) * c.count + t] = term;
            plain_potentials[t] += term;
            if (d < pb.nearest[p])
                plain_closer[p] |= 1u << t;
        }

    const unsigned lanes = vexo::sweep_groups_of(c.count) * vexo::sweep_group;
    for (unsigned level = 0; level < 3; ++level) {
        if (!vexo::kernels_of_level(level))
            continue;
        SCOPED_TRACE("kernel level " + std::to_string(level));
        std::vector<double> potentials(lanes, 0.0);
        std::vector<unsigned> closer(c.n, ~0u);
        vexo::sweep_potentials(pb.X.data(), c.dims, 0, c.n, grouped.data(), c.count, pb.nearest.data(),
                               potentials.data(), closer.data(), level);
        EXPECT_EQ(0, std::memcmp(potentials.data(), plain_potentials.data(), sizeof(double) * c.count));
        EXPECT_EQ(plain_closer, closer);

        /* In three uneven pieces: the sums carry over from one call to the next. */
        std::vector<double> pieces(lanes, 0.0);
        const std::size_t cut1 = c.n / 3, cut2 = c.n - c.n / 5;
        const std::size_t bounds[] = {0, cut1, cut2, c.n};
        for (unsigned r = 0; r < 3; ++r)
            vexo::sweep_potentials(pb.X.data(), c.dims, bounds[r], bounds[r + 1], grouped.data(), c.count,
                                   pb.nearest.data(), pieces.data(), closer.data(), level);
        EXPECT_EQ(0, std::memcmp(pieces.data(), plain_potentials.data(), sizeof(double) * c.count));

        /* Terms of a middle range into a block of their own, which they fill exactly, and the range's
         * closer bits: not a value outside them is written. */
        const double sentinel = -1.5;
        std::vector<double> terms((cut2 - cut1 + 1) * lanes, sentinel);
        std::vector<unsigned> range_closer(c.n, 77u);
        vexo::sweep_terms(pb.X.data(), c.dims, cut1, cut2, grouped.data(), c.count, pb.nearest.data(), terms.data(),
                          range_closer.data(), level);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const std::size_t row = i / lanes, t = i % lanes;
            if (row < cut2 - cut1 && t >= c.count)
                continue; /* a lane beyond the candidates */
            const double expected = row < cut2 - cut1 ? plain_terms[(cut1 + row) * c.count + t] : sentinel;
            ASSERT_EQ(0, std::memcmp(&terms[i], &expected, sizeof(double))) << "term " << i;
        }
        /* The stored rows summed: the potentials of the range again. */
        std::vector<double> from_terms(lanes, 0.0);
        vexo::sweep_add_terms(terms.data(), cut2 - cut1, c.count, from_terms.data());
        std::vector<double> range_potentials(c.count, 0.0);
        for (std::size_t p = cut1; p < cut2; ++p)
            for (unsigned t = 0; t < c.count; ++t)
                range_potentials[t] += plain_terms[p * c.count + t];
        EXPECT_EQ(0, std::memcmp(from_terms.data(), range_potentials.data(), sizeof(double) * c.count));
        /* And scaled by a power of two, term by term, onto sums already begun. */
        std::vector<double> scaled(lanes, 0.5), range_scaled(c.count, 0.5);
        vexo::sweep_add_scaled_terms(terms.data(), cut2 - cut1, c.count, 0x1p-40, scaled.data());
        for (std::size_t p = cut1; p < cut2; ++p)
            for (unsigned t = 0; t < c.count; ++t)
                range_scaled[t] += vexo::product(plain_terms[p * c.count + t], 0x1p-40);
        EXPECT_EQ(0, std::memcmp(scaled.data(), range_scaled.data(), sizeof(double) * c.count));
        for (std::size_t p = 0; p < c.n; ++p)
            ASSERT_EQ(p >= cut1 && p < cut2 ? plain_closer[p] : 77u, range_closer[p]) << "point " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CandidateSweep, testing::ValuesIn(sweep_cases),
                         [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

} // namespace
