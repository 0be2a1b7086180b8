/* Re-seed choices and random starts from one pass over the keys, against randperm's permutation on the real C
 * library, and against a stable sort where keys repeat. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "permutation_scan.h"
#include "random_keys.h"
#include "kmeans_steps.h"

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

} // namespace
