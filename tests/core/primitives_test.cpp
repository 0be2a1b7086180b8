/* Distances, sse, incremental means, the exhaustive search and random permutations. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmeans_steps.h"

using namespace vexo;

namespace {

// Exact equality is fair here because the nonempty cases have sums that are perfect squares: 9 +
// 16 gives 5, and four differences of 2 give 16, hence 4. The empty vectors call the function with
// dims 0, where nothing may be read and the distance is 0.
TEST(ComputeDistance, Cases)
{
    struct Case {
        std::vector<double> a, b;
        double expected;
    };
    const Case cases[] = {
        {{}, {}, 0.0},
        {{3.0}, {0.0}, 3.0},
        {{0.0, 0.0}, {3.0, 4.0}, 5.0},
        {{1.5, -2.0, 7.0}, {1.5, -2.0, 7.0}, 0.0},
        {{-1.0, -1.0, -1.0, -1.0}, {1.0, 1.0, 1.0, 1.0}, 4.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_distance(c.a.data(), c.b.data(), static_cast<unsigned>(c.a.size())), c.expected);
}

TEST(ComputeDistance, SumsInIndexOrderThenOneSqrt)
{
    const double a[3] = {1e-3, 2.5, -7.25}, b[3] = {0.1, -0.3, 1.0 / 3.0};
    double sum = 0.0;
    for (int i = 0; i < 3; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    // Compared without tolerance, so adding the squares in another order, or taking roots of
    // partial sums, could fail in the last bit.
    EXPECT_EQ(compute_distance(a, b, 3), std::sqrt(sum));
}

// Every ordered comparison with NaN is false, so `d>=0.0` fails once one coordinate makes the sum
// NaN. The pattern holds the assertion's exact text and source file name, so rewording either
// breaks this test.
TEST(ComputeDistanceDeath, NanSumFailsTheAssertion)
{
    const double a[2] = {NAN, 0.0}, b[2] = {0.0, 0.0};
    EXPECT_DEATH(compute_distance(a, b, 2), "vexo_kmeans\\.cpp:[0-9]+: .*Assertion `d>=0.0' failed");
}

TEST(ComputeSserror, AddsTheSquaredRoundedDistances)
{
    // With no points the sum is 0 and none of the null arrays is read.
    EXPECT_EQ(compute_sserror(nullptr, nullptr, nullptr, 2, 0), 0.0);
    const double X[6] = {0.0, 0.0, 1.0, 1.0, 3.0, 4.0};
    const double CX[4] = {0.0, 0.0, 0.1, 0.7};
    const unsigned assignment[3] = {0, 1, 0};
    double expected = 0.0;
    for (int p = 0; p < 3; ++p) {
        // The distance is rounded by its square root before being squared again, which can differ
        // in the last bit from the plain sum of squares. Point 1 against center 1 has differences
        // 0.9 and 0.3, a sum near 0.9 with an inexact root.
        const double d = compute_distance(X + 2 * p, CX + 2 * assignment[p], 2);
        expected += d * d;
    }
    EXPECT_EQ(compute_sserror(CX, X, assignment, 2, 3), expected);
}

// Each add updates the mean from the old mean and count alone: (1 * 1 + 2) / 2 = 1.5, then (2 *
// 1.5 + 3) / 3 = 2. Removing 3 reverses the last step: (3 * 2 - 3) / 2 = 1.5.
TEST(ClusterMeans, IncrementalMeanAndRemoval)
{
    double mean[1] = {0.0};
    unsigned count[1] = {0};
    const double points[3] = {1.0, 2.0, 3.0};
    const double means[3] = {1.0, 1.5, 2.0};
    for (int i = 0; i < 3; ++i) {
        add_point_to_cluster(0, mean, &points[i], count, 1);
        EXPECT_EQ(mean[0], means[i]);
        EXPECT_EQ(count[0], static_cast<unsigned>(i + 1));
    }
    remove_point_from_cluster(0, mean, &points[2], count, 1);
    EXPECT_EQ(mean[0], 1.5);
    EXPECT_EQ(count[0], 2u);
}

TEST(ClusterMeans, FirstMemberIsCopiedBitForBitIntoItsOwnRow)
{
    double means[6] = {7.0, 7.0, 0.0, 0.0, 9.0, 9.0};
    unsigned counts[3] = {4, 0, 2};
    const double point[2] = {0.1 + 0.2, -1.0 / 3.0};
    // Cluster 1 of two coordinates occupies means[2] and means[3]; the 7s and 9s around it reveal
    // a write into a neighbouring row.
    add_point_to_cluster(1, means, point, counts, 2);
    EXPECT_EQ(std::memcmp(means + 2, point, sizeof point), 0);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(means[0], 7.0);
    EXPECT_EQ(means[5], 9.0);
    EXPECT_EQ(counts[0], 4u);
    EXPECT_EQ(counts[2], 2u);
}

TEST(ClusterMeans, LastMemberOrEmptyClusterLeavesZeroMean)
{
    // From count 1 the removal formula would divide by n - 1 = 0, so the mean must be set to zero
    // instead. From count 0 the unsigned count must stay 0 and not wrap around.
    for (unsigned start : {1u, 0u}) {
        double means[2] = {5.5, -2.0};
        unsigned counts[1] = {start};
        const double point[2] = {5.5, -2.0};
        remove_point_from_cluster(0, means, point, counts, 2);
        EXPECT_EQ(means[0], 0.0);
        EXPECT_EQ(means[1], 0.0);
        EXPECT_EQ(counts[0], 0u);
    }
}

TEST(ClusterMeans, UpdateFormula)
{
    /* (n*mean + x) * (1/(n+1)) and (n*mean - x) * (1/(n-1)), the reciprocal formed once. */
    double mean[1] = {0.7};
    unsigned count[1] = {3};
    const double x = 0.1;
    add_point_to_cluster(0, mean, &x, count, 1);
    EXPECT_EQ(mean[0], (3.0 * 0.7 + 0.1) * (1.0 / 4.0));
    // The removal overwrites the mean, so its input is saved first. The factor 4.0 below is the
    // count after the add; rounding means the result need not be 0.7 again.
    const double before = mean[0];
    remove_point_from_cluster(0, mean, &x, count, 1);
    EXPECT_EQ(mean[0], (4.0 * before - 0.1) * (1.0 / 3.0));
    EXPECT_EQ(count[0], 3u);
}

TEST(AssignOrdinary, NearestCenterAndTiesToTheLowerIndex)
{
    const double CX[8] = {0.0, 0.0, 2.0, 0.0, -2.0, 0.0, 1.0, 1.0};
    struct Case {
        double x, y;
        unsigned expected;
    };
    const Case cases[] = {
        {0.1, 0.0, 0}, {1.9, 0.0, 1}, {-5.0, 0.0, 2}, {1.0, 0.9, 3},
        {1.0, 0.0, 0},  /* centers 0, 1 and 3 all at distance 1 */
        {0.0, 5.0, 3},
        {-1.0, 0.0, 0}, /* centers 0 and 2 tie */
    };
    for (const Case& c : cases) {
        const double p[2] = {c.x, c.y};
        EXPECT_EQ(assign_point_to_cluster_ordinary(p, CX, 2, 4), c.expected) << c.x << "," << c.y;
    }
    // Coinciding centers tie for every point, and with dims 0 all distances are 0, so both calls
    // must give index 0.
    const double dup[4] = {1.0, 1.0, 1.0, 1.0};
    const double p[2] = {0.0, 0.0};
    EXPECT_EQ(assign_point_to_cluster_ordinary(p, dup, 2, 2), 0u);
    EXPECT_EQ(assign_point_to_cluster_ordinary(p, dup, 0, 2), 0u);
}

// No unsigned index is below an nclus of 0, so the check on the result must fail whatever the
// search started from.
TEST(AssignOrdinaryDeath, NoCenterFailsTheAssertion)
{
    const double p[1] = {0.0};
    EXPECT_DEATH(assign_point_to_cluster_ordinary(p, p, 1, 0),
                 "vexo_kmeans\\.cpp:[0-9]+: .*Assertion `assignment < nclus' failed");
}

/* kmeans given no centers obtains its own; 2^31 x 2^31 of them are more than the address space can hold, so
 * the block is refused before any allocator is asked, and the failure goes to kmeans_error (here the
 * programs': the message on standard output, sent to standard error for the check, and status 255) rather
 * than to an assertion that would abort a host. */
void kmeans_without_room_for_its_centers()
{
    dup2(2, 1);
    const double X[1] = {0.0};
    unsigned assignment[1] = {0};
    // 2^62 doubles take 2^65 bytes, which a 64-bit size computation would wrap to 0. One-element
    // arrays suffice because the failure comes before the points are read.
    const unsigned huge = 1u << 31;
    kmeans(nullptr, X, assignment, huge, huge + 1, huge, 0, 0);
}

TEST(KmeansDeath, OwnCentersThatCannotBeHadGoToKmeansError)
{
    EXPECT_EXIT(kmeans_without_room_for_its_centers(), ::testing::ExitedWithCode(255),
                "^Failed to allocate mem for cluster centers$");
}

TEST(Randperm, EmptyAndSingle)
{
    // Drawing a value, then seeding again, tells what the generator would give next if randperm
    // took nothing from it.
    srand(7);
    const int expected_first = rand();
    srand(7);
    unsigned out[2] = {42, 42};
    randperm(out, 0);
    EXPECT_EQ(out[0], 42u);
    EXPECT_EQ(rand(), expected_first) << "n 0 must consume no random value";

    srand(7);
    rand();
    const int expected_second = rand();
    srand(7);
    randperm(out, 1);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 42u);
    EXPECT_EQ(rand(), expected_second) << "n 1 must consume exactly one value";
}

TEST(Randperm, SortsIndicesByTheirDrawnKeys)
{
    const unsigned n = 1000;
    srand(12345);
    // The keys randperm will draw are recorded by replaying the same seed, one per index in index
    // order.
    std::vector<int> keys(n);
    for (unsigned i = 0; i < n; ++i)
        keys[i] = rand();
    const int next = rand();
    srand(12345);
    std::vector<unsigned> perm(n);
    randperm(perm.data(), n);
    EXPECT_EQ(rand(), next) << "exactly n values consumed";
    std::vector<bool> seen(n, false);
    for (unsigned i = 0; i < n; ++i) {
        // Entries in range and without repeats, n of them, make a full permutation. Equal keys are
        // allowed, so neighbours are compared with LE.
        ASSERT_LT(perm[i], n);
        EXPECT_FALSE(seen[perm[i]]);
        seen[perm[i]] = true;
        if (i > 0) {
            EXPECT_LE(keys[perm[i - 1]], keys[perm[i]]);
        }
    }
}

TEST(Randperm, ComparatorComparesKeysOnly)
{
    // Element 0 is the key and element 1 the index: a and c differ only in the index and must
    // compare equal.
    const double a[2] = {5.0, 1.0}, b[2] = {3.0, 0.0}, c[2] = {5.0, 9.0};
    EXPECT_GT(comp_randperm(a, b), 0);
    EXPECT_LT(comp_randperm(b, a), 0);
    EXPECT_EQ(comp_randperm(a, c), 0);
    // The result is the key difference itself, so the widest gap between nonnegative int keys must
    // still fit an int with either sign.
    const double big[2] = {2147483647.0, 0.0}, zero[2] = {0.0, 0.0};
    EXPECT_EQ(comp_randperm(big, zero), 2147483647);
    EXPECT_EQ(comp_randperm(zero, big), -2147483647);
}

// Collects all that the probe program prints for an argument of 50. RANDPERM_PROBE must be a
// string literal, since it is joined to " 50" at compile time. A failed popen gives an empty
// string.
std::string run_probe()
{
    std::string out;
    FILE* f = popen(RANDPERM_PROBE " 50", "r");
    if (!f)
        return out;
    char buf[256];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    pclose(f);
    return out;
}

TEST(Randperm, FreshProcessesDrawTheSamePermutation)
{
    const std::string first = run_probe(), second = run_probe();
    // Two failed probes would give equal empty strings and pass the comparison.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    /* The unseeded generator is the one seeded with 1. */
    srand(1);
    std::vector<unsigned> perm(50);
    randperm(perm.data(), 50);
    std::string here;
    for (unsigned v : perm)
        here += std::to_string(v) + "\n";
    EXPECT_EQ(first, here);
}

TEST(MaxCoordinateMagnitude, DistancesAtTheLimitStayFinite)
{
    for (unsigned dims : {1u, 2u, 3u, 7u, 16u, 100u, 1000u, 65537u, 1000003u}) {
        const double m = max_coordinate_magnitude(dims);
        // Opposite corners at the limit give the largest difference, 2m, in every coordinate, so
        // the sum is about dims * 4m^2. The limit must therefore shrink as dims grows, and the
        // large dims also accumulate rounding over long sums.
        std::vector<double> a(dims, m), b(dims, -m);
        const double d = compute_distance(a.data(), b.data(), dims);
        EXPECT_TRUE(std::isfinite(d)) << dims;
        // compute_sserror squares the distance again, and the rounded root squared can exceed the
        // sum it came from.
        EXPECT_TRUE(std::isfinite(d * d)) << dims;
    }
}

} // namespace
