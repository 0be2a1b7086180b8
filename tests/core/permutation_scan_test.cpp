/* Re-seed choices and random starts from one pass over the keys, against randperm's permutation on the real C
 * library, and against a stable sort where keys repeat. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "additive_random.h"
#include "permutation_scan.h"
#include "random_keys.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

/* The 40 values rand() gives next: where the generator stands. */
std::vector<int> next_values()
{
    std::vector<int> v(40);
    for (int& x : v)
        x = std::rand();
    return v;
}

/* The plain step: the first entry of randperm's permutation whose cluster has at least two members. */
unsigned reseed_by_permutation(const std::vector<unsigned>& assignment, const std::vector<unsigned>& counts)
{
    const unsigned n = static_cast<unsigned>(assignment.size());
    std::vector<unsigned> perm(n);
    randperm(perm.data(), n);
    for (unsigned i = 0; i < n; ++i)
        if (counts[assignment[perm[i]]] >= 2)
            return perm[i];
    return n;
}

/* Assignments with counts to match: every point in one cluster; clusters of sizes drawn so that many points
 * sit alone and do not qualify; a single qualifying pair; no qualifying point at all. */
struct clustering {
    const char* name;
    std::vector<unsigned> assignment, counts;
};

std::vector<clustering> clusterings(unsigned n)
{
    std::vector<clustering> out;
    out.push_back({"one cluster", std::vector<unsigned>(n, 0), {n}});
    {
        /* cluster 0 gathers about one point in eight, every other point is alone */
        clustering c{"mostly singletons", {}, {}};
        std::mt19937 g(n);
        unsigned clusters = 0;
        for (unsigned p = 0; p < n; ++p)
            c.assignment.push_back(p == 0 || g() % 8 != 0 ? clusters++ : 0u);
        c.counts.assign(clusters, 0u);
        for (unsigned a : c.assignment)
            ++c.counts[a];
        out.push_back(c);
    }
    if (n >= 2) {
        clustering c{"one pair at the end", {}, std::vector<unsigned>(n - 1, 1)};
        for (unsigned p = 0; p < n; ++p)
            c.assignment.push_back(p < n - 1 ? p : n - 2);
        c.counts[n - 2] = 2;
        out.push_back(c);
    }
    {
        clustering c{"all alone", {}, std::vector<unsigned>(n, 1)};
        for (unsigned p = 0; p < n; ++p)
            c.assignment.push_back(p);
        out.push_back(c);
    }
    return out;
}

const unsigned point_counts[] = {1, 2, 5, 63, 64, 2047, 2048, 2049, 100000};

TEST(ReseedPoint, ChoosesWhatThePermutationChoosesAndLeavesTheGeneratorAlike)
{
    for (unsigned n : point_counts)
        for (const clustering& c : clusterings(n))
            for (unsigned seed : {1u, 3u, 2024u}) {
                std::srand(seed);
                const unsigned expected = reseed_by_permutation(c.assignment, c.counts);
                const std::vector<int> after_expected = next_values();
                std::srand(seed);
                const unsigned got = reseed_point(c.assignment.data(), c.counts.data(), n);
                EXPECT_EQ(got, expected) << c.name << ", n " << n << ", seed " << seed;
                EXPECT_EQ(next_values(), after_expected) << c.name << ", n " << n << ", seed " << seed;
            }
}

TEST(ReseedPoint, OneEmptyClusterAfterAnother)
{
    /* As in the first pass from coinciding centers: every point in cluster 0, clusters 1..k-1 seeded in turn,
     * each seed leaving cluster 0 before the next is chosen. */
    const unsigned n = 5000, k = 64;
    std::vector<unsigned> a1(n, 0), c1(k, 0), a2(n, 0), c2(k, 0);
    c1[0] = c2[0] = n;
    std::srand(11);
    for (unsigned j = 1; j < k; ++j) {
        const unsigned d = reseed_by_permutation(a1, c1);
        --c1[a1[d]];
        a1[d] = j;
        ++c1[j];
    }
    const std::vector<int> after_expected = next_values();
    std::srand(11);
    for (unsigned j = 1; j < k; ++j) {
        const unsigned d = reseed_point(a2.data(), c2.data(), n);
        ASSERT_LT(d, n);
        --c2[a2[d]];
        a2[d] = j;
        ++c2[j];
    }
    EXPECT_EQ(a2, a1);
    EXPECT_EQ(next_values(), after_expected);
}

TEST(PermutationPrefix, FirstEntriesOfThePermutationAndTheGeneratorAlike)
{
    for (unsigned n : point_counts)
        for (unsigned count : {0u, 1u, 3u, n / 2, n - 1, n}) {
            if (count > n)
                continue;
            std::srand(n + count);
            std::vector<unsigned> perm(n);
            randperm(perm.data(), n);
            const std::vector<int> after_expected = next_values();
            std::srand(n + count);
            std::vector<unsigned> first(count + 1, 12345u);
            permutation_prefix(first.data(), count, n);
            EXPECT_TRUE(std::equal(first.begin(), first.begin() + count, perm.begin())) << n << " " << count;
            EXPECT_EQ(first[count], 12345u) << "wrote past the prefix";
            EXPECT_EQ(next_values(), after_expected) << n << " " << count;
        }
}

/* Keys from a small range, so that most keys repeat: the order must be that of a stable sort by key. */
struct small_key_source {
    std::mt19937 g;
    unsigned range;
};
void small_keys(void* state, unsigned* out, unsigned n)
{
    small_key_source& s = *static_cast<small_key_source*>(state);
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(s.g() % s.range);
}

std::vector<unsigned> stable_order(const std::vector<unsigned>& keys)
{
    std::vector<unsigned> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&](unsigned a, unsigned b) { return keys[a] < keys[b]; });
    return idx;
}

TEST(PermutationScan, RepeatedKeysKeepTheOrderOfTheirPoints)
{
    for (unsigned range : {1u, 2u, 5u, 1000u})
        for (unsigned n : {1u, 10u, 2049u, 20000u}) {
            small_key_source source{std::mt19937(range * 7 + n), range};
            std::vector<unsigned> keys(n);
            small_keys(&source, keys.data(), n);
            const std::vector<unsigned> order = stable_order(keys);

            for (unsigned count : {1u, 7u, n}) {
                if (count > n)
                    continue;
                source.g.seed(range * 7 + n);
                std::vector<unsigned> first(count);
                permutation_prefix(first.data(), count, n, small_keys, &source);
                EXPECT_TRUE(std::equal(first.begin(), first.end(), order.begin())) << range << " " << n;
            }
            for (const clustering& c : clusterings(n)) {
                unsigned expected = n;
                for (unsigned p : order)
                    if (c.counts[c.assignment[p]] >= 2) {
                        expected = p;
                        break;
                    }
                source.g.seed(range * 7 + n);
                EXPECT_EQ(reseed_point(c.assignment.data(), c.counts.data(), n, small_keys, &source), expected)
                    << c.name << ", range " << range << ", n " << n;
            }
        }
}

/* Weighted draws without replacement, one point at a time by brute force: the weights left summed from scratch
 * in index order for every draw, the first point whose sum exceeds u times the total taken (the last point left
 * of positive weight when rounding lets none), and once no weight is left, the r-th point left. u is 53 bits
 * from two values of the generator. */
std::vector<unsigned> successive_draws(const std::vector<double>& w, unsigned count, additive_random g)
{
    const unsigned n = static_cast<unsigned>(w.size());
    std::vector<bool> taken(n, false);
    std::vector<unsigned> out;
    for (unsigned j = 0; j < count; ++j) {
        const unsigned long long high = additive_random_draw(&g), low = additive_random_draw(&g) >> 9;
        const double u = static_cast<double>(high << 22 | low) * 0x1p-53;
        double total = 0.0;
        unsigned last_positive = n;
        for (unsigned p = 0; p < n; ++p)
            if (!taken[p]) {
                total += w[p];
                if (w[p] > 0.0)
                    last_positive = p;
            }
        unsigned pick = n;
        if (total > 0.0) {
            const double target = u * total;
            double sum = 0.0;
            for (unsigned p = 0; p < n && pick == n; ++p)
                if (!taken[p] && (sum += w[p]) > target)
                    pick = p;
            if (pick == n)
                pick = last_positive;
        } else {
            unsigned r = std::min(static_cast<unsigned>(u * (n - j)), n - j - 1);
            for (unsigned p = 0; p < n && pick == n; ++p)
                if (!taken[p] && r-- == 0)
                    pick = p;
        }
        taken[pick] = true;
        out.push_back(pick);
    }
    return out;
}

TEST(WeightedSample, DrawsAsSuccessiveWeightedDrawsAndNoPointOfWeightZeroWhileOthersAreLeft)
{
    struct weighting {
        const char* name;
        std::vector<double> w;
    };
    std::vector<weighting> cases;
    {
        std::mt19937 g(4);
        std::vector<double> mixed(700), sparse(300, 0.0), spread(500);
        for (double& v : mixed)
            v = g() % 4 == 0 ? 0.0 : std::ldexp(1.0 + g() % 1000, -static_cast<int>(g() % 9));
        for (unsigned p = 0; p < sparse.size(); p += 37)
            sparse[p] = 0.1 * (p + 1);
        for (double& v : spread)
            v = std::ldexp(1.0 + g() % 7, static_cast<int>(g() % 120) - 60);
        cases.push_back({"mixed with zeros", mixed});
        cases.push_back({"few of positive weight", sparse});
        cases.push_back({"weights 2^-60 to 2^62", spread});
        std::vector<double> one_off(257, 1.0);
        one_off[100] = 1.5;
        cases.push_back({"all 1 but one", one_off});
        cases.push_back({"a single positive weight", {0.0, 0.0, 3.0, 0.0, 0.0}});
    }
    for (const weighting& c : cases) {
        const unsigned n = static_cast<unsigned>(c.w.size());
        const unsigned positive = static_cast<unsigned>(std::count_if(c.w.begin(), c.w.end(), [](double v) {
            return v > 0.0;
        }));
        for (unsigned count : {1u, 5u, positive, n}) {
            for (unsigned seed : {1u, 77u}) {
                additive_random g;
                additive_random_seed(&g, seed);
                const std::vector<unsigned> expected = successive_draws(c.w, count, g);
                std::vector<unsigned> chosen(count);
                weighted_sample(chosen.data(), count, n, c.w.data(), {additive_random_next, &g});
                EXPECT_EQ(chosen, expected) << c.name << ", " << count << " of " << n << ", seed " << seed;
                /* Two values per draw. */
                additive_random after;
                additive_random_seed(&after, seed);
                for (unsigned i = 0; i < 2 * count; ++i)
                    additive_random_draw(&after);
                EXPECT_EQ(additive_random_draw(&g), additive_random_draw(&after)) << c.name;
                std::vector<unsigned> sorted = chosen;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << c.name;
                for (unsigned j = 0; j < count; ++j)
                    EXPECT_EQ(c.w[chosen[j]] > 0.0, j < positive) << c.name << ", draw " << j;
            }
        }
    }
}

/* The first two points drawn, over many seeds, against their probabilities w_i / W * w_j / (W - w_i). */
TEST(WeightedSample, FrequenciesFollowTheWeightsLeft)
{
    const std::vector<double> w = {1.0, 0.0, 2.0, 3.0, 4.0};
    const double W = 10.0;
    const unsigned draws = 60000;
    std::vector<unsigned> seen(25, 0);
    for (unsigned seed = 1; seed <= draws; ++seed) {
        additive_random g;
        additive_random_seed(&g, seed);
        unsigned chosen[2];
        weighted_sample(chosen, 2, 5, w.data(), {additive_random_next, &g});
        ++seen[chosen[0] * 5 + chosen[1]];
    }
    for (unsigned i = 0; i < 5; ++i)
        for (unsigned j = 0; j < 5; ++j) {
            const double p = i == j ? 0.0 : w[i] / W * w[j] / (W - w[i]);
            /* Five standard deviations of a count with probability p. */
            EXPECT_NEAR(seen[i * 5 + j], p * draws, 5.0 * std::sqrt(p * (1 - p) * draws) + 1e-9)
                << "first " << i << ", second " << j;
        }
}

/* Weights of one common value take the unweighted draw: the points of permutation_prefix, the generator left
 * where it leaves it. */
TEST(WeightedSample, CommonWeightDrawsTheUnweightedStart)
{
    for (double common : {1.0, 0.25, 3.0}) {
        const std::vector<double> w(1000, common);
        additive_random a, b;
        additive_random_seed(&a, 9);
        additive_random_seed(&b, 9);
        std::vector<unsigned> weighted(12), plain(12);
        weighted_sample(weighted.data(), 12, 1000, w.data(), {additive_random_next, &a});
        permutation_prefix(plain.data(), 12, 1000, random_source{additive_random_next, &b});
        EXPECT_EQ(weighted, plain) << common;
        EXPECT_EQ(additive_random_draw(&a), additive_random_draw(&b)) << common;
    }
}

} // namespace
