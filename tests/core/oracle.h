/* Independent references for the core's tests: brute-force Lloyd, exhaustive nearest centers, test data. */
#ifndef VEXO_TESTS_CORE_ORACLE_H
#define VEXO_TESTS_CORE_ORACLE_H

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace oracle {

// Sums the terms in dimension order; zero dims gives 0, and a sum past the double range becomes
// infinity.
inline double squared_distance(const double* a, const double* b, unsigned dims)
{
    double s = 0.0;
    for (unsigned d = 0; d < dims; ++d)
        s += (a[d] - b[d]) * (a[d] - b[d]);
    return s;
}

/* Index of a nearest center; the lowest index among equals. */
inline unsigned nearest(const double* x, const std::vector<double>& C, unsigned dims, unsigned k)
{
    unsigned best = 0;
    // Center 0 is measured before the loop, so k must be at least 1. The strict comparison below
    // leaves the earlier center in place on a tie.
    double bd = squared_distance(x, C.data(), dims);
    for (unsigned j = 1; j < k; ++j) {
        const double d = squared_distance(x, C.data() + static_cast<std::size_t>(j) * dims, dims);
        if (d < bd) {
            bd = d;
            best = j;
        }
    }
    return best;
}

inline std::vector<unsigned> nearest_all(const std::vector<double>& X, const std::vector<double>& C, unsigned dims,
                                         unsigned k)
{
    // Points lie row after row in X. Zero dims yields an empty assignment instead of a division by
    // zero.
    const std::size_t n = dims ? X.size() / dims : 0;
    std::vector<unsigned> a(n);
    for (std::size_t p = 0; p < n; ++p)
        a[p] = nearest(X.data() + p * dims, C, dims, k);
    return a;
}

/* Batch means of the members of every cluster; false if a cluster has no member. */
inline bool batch_means(const std::vector<double>& X, const std::vector<unsigned>& a, unsigned dims, unsigned k,
                        std::vector<double>& C)
{
    std::vector<double> sum(static_cast<std::size_t>(k) * dims, 0.0);
    std::vector<std::size_t> cnt(k, 0);
    for (std::size_t p = 0; p < a.size(); ++p) {
        ++cnt[a[p]];
        for (unsigned d = 0; d < dims; ++d)
            sum[a[p] * dims + d] += X[p * dims + d];
    }
    // C is overwritten cluster by cluster, so on a false return the clusters before the empty one
    // already hold new means and the rest keep their old centers.
    for (unsigned j = 0; j < k; ++j) {
        if (cnt[j] == 0)
            return false;
        for (unsigned d = 0; d < dims; ++d)
            C[j * dims + d] = sum[j * dims + d] / static_cast<double>(cnt[j]);
    }
    return true;
}

// With no_empty_cluster false, assignment is the one that left a cluster without members, and
// centers may be only partly updated.
struct lloyd_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    bool no_empty_cluster = true;
};

/* Plain Lloyd from the given centers until the assignment no longer changes. */
inline lloyd_result lloyd(const std::vector<double>& X, std::vector<double> C, unsigned dims, unsigned k)
{
    lloyd_result r;
    std::vector<unsigned> a = nearest_all(X, C, dims, k);
    // Points 0, 2, 9 from centers 0 and 1: assignment 0,1,1 gives means 0 and 5.5, then 0,0,1
    // gives 1 and 9, which repeats and ends the loop.
    for (int pass = 0; pass < 10000; ++pass) {
        if (!batch_means(X, a, dims, k, C)) {
            r.no_empty_cluster = false;
            break;
        }
        std::vector<unsigned> next = nearest_all(X, C, dims, k);
        // Stopping here means the centers are the means of a and a is nearest to those centers.
        // Running out of passes guarantees only the latter.
        if (next == a)
            break;
        a = next;
    }
    r.centers = C;
    r.assignment = a;
    return r;
}

inline double sse(const std::vector<double>& X, const std::vector<double>& C, const std::vector<unsigned>& a,
                  unsigned dims)
{
    double s = 0.0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        // Squaring the rounded root can differ from the squared distance in the last bits: 2 comes
        // back as about 2.0000000000000004.
        const double d = std::sqrt(squared_distance(X.data() + p * dims, C.data() + a[p] * dims, dims));
        s += d * d;
    }
    return s;
}

/* n points in `blobs` Gaussian blobs (spread sd) with centers uniform in the unit cube. */
inline std::vector<double> blobs(unsigned n, unsigned dims, unsigned blobs, double sd, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, sd);
    std::vector<double> centers(static_cast<std::size_t>(blobs) * dims);
    for (double& c : centers)
        c = unit(rng);
    std::vector<double> X(static_cast<std::size_t>(n) * dims);
    for (unsigned p = 0; p < n; ++p) {
        // Points are dealt out in turn, so blob sizes differ by at most one: 7 points in 3 blobs
        // give 3, 2 and 2.
        const unsigned b = p % blobs;
        for (unsigned d = 0; d < dims; ++d)
            X[p * dims + d] = centers[b * dims + d] + noise(rng);
    }
    return X;
}

} // namespace oracle

#endif
