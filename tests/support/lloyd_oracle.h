/* Independent references for the tests of the core: exhaustive nearest centers, two brute-force Lloyd
 * iterations (batch means; incremental means with the run's tie rules), the sse, and test data. Written from
 * the definitions, sharing no code with the core. */
#ifndef VEXO_TESTS_SUPPORT_LLOYD_ORACLE_H
#define VEXO_TESTS_SUPPORT_LLOYD_ORACLE_H

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace oracle {

/* a*b rounded to double before anything is added to it: the arithmetic of the definitions, even in a build
 * whose flags let the compiler fuse a product and a sum. */
inline double product(double a, double b)
{
    double p = a * b;
    __asm__("" : "+x"(p));
    return p;
}

inline double squared_distance(const double* a, const double* b, unsigned dims)
{
    double s = 0.0;
    for (unsigned d = 0; d < dims; ++d) {
        const double diff = a[d] - b[d];
        s += product(diff, diff);
    }
    return s;
}

inline double distance(const double* a, const double* b, unsigned dims)
{
    return std::sqrt(squared_distance(a, b, dims));
}

/* Index of a nearest center by squared distance; the lowest index among equals. */
inline unsigned nearest(const double* x, const std::vector<double>& C, unsigned dims, unsigned k)
{
    unsigned best = 0;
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

/* Nearest of the nclus centers by distance; of equally near centers the first met wins, starting from `first`
 * (the current cluster of a point, or center 0), then in index order. With near_tie, tells whether another
 * center lies closer or farther than the best by less than the margin within which float bounds with a slack
 * may decide either way. */
inline unsigned nearest(const double* point, const double* CX, unsigned dims, unsigned nclus, unsigned first,
                        bool* near_tie = nullptr)
{
    unsigned best = first;
    double best_distance = distance(point, CX + std::size_t(first) * dims, dims);
    std::vector<double> all(nclus);
    for (unsigned j = 0; j < nclus; ++j) {
        all[j] = distance(point, CX + std::size_t(j) * dims, dims);
        if (j != first && all[j] < best_distance) {
            best_distance = all[j];
            best = j;
        }
    }
    if (near_tie) {
        const double margin = 1e-5 * (1.0 + best_distance);
        for (unsigned j = 0; j < nclus; ++j)
            if (j != best && all[j] != best_distance && std::fabs(all[j] - best_distance) < margin)
                *near_tie = true;
    }
    return best;
}

inline std::vector<unsigned> nearest_all(const std::vector<double>& X, const std::vector<double>& C, unsigned dims,
                                         unsigned k)
{
    const std::size_t n = dims ? X.size() / dims : 0;
    std::vector<unsigned> a(n);
    for (std::size_t p = 0; p < n; ++p)
        a[p] = nearest(X.data() + p * dims, C, dims, k);
    return a;
}

/* Sum over the points of X of the squared (rounded) distance to center a[p] of C. */
inline double sse(const std::vector<double>& X, const std::vector<double>& C, const std::vector<unsigned>& a,
                  unsigned dims)
{
    double s = 0.0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        const double d = distance(X.data() + p * dims, C.data() + std::size_t(a[p]) * dims, dims);
        s += product(d, d);
    }
    return s;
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
    for (unsigned j = 0; j < k; ++j) {
        if (cnt[j] == 0)
            return false;
        for (unsigned d = 0; d < dims; ++d)
            C[j * dims + d] = sum[j * dims + d] / static_cast<double>(cnt[j]);
    }
    return true;
}

struct batch_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    bool no_empty_cluster = true;
};

/* Plain Lloyd with batch means from the given centers until the assignment no longer changes. */
inline batch_result lloyd_batch(const std::vector<double>& X, std::vector<double> C, unsigned dims, unsigned k)
{
    batch_result r;
    std::vector<unsigned> a = nearest_all(X, C, dims, k);
    for (int pass = 0; pass < 10000; ++pass) {
        if (!batch_means(X, a, dims, k, C)) {
            r.no_empty_cluster = false;
            break;
        }
        std::vector<unsigned> next = nearest_all(X, C, dims, k);
        if (next == a)
            break;
        a = next;
    }
    r.centers = C;
    r.assignment = a;
    return r;
}

/* The incremental mean updates, written out from their definition. */
inline void add_point(std::vector<double>& means, std::vector<unsigned>& counts, unsigned j, const double* x,
                      unsigned dims)
{
    double* mean = means.data() + std::size_t(j) * dims;
    const unsigned n = counts[j];
    if (n == 0) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = x[d];
    } else {
        const double r = 1.0 / (double(n) + 1.0);
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = (product(double(n), mean[d]) + x[d]) * r;
    }
    counts[j] = n + 1;
}

inline void remove_point(std::vector<double>& means, std::vector<unsigned>& counts, unsigned j, const double* x,
                         unsigned dims)
{
    double* mean = means.data() + std::size_t(j) * dims;
    const unsigned n = counts[j];
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[j] = 0;
    } else {
        const double r = 1.0 / (double(n) - 1.0);
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = (product(double(n), mean[d]) - x[d]) * r;
        counts[j] = n - 1;
    }
}

struct incremental_result {
    std::vector<double> CX;
    std::vector<unsigned> assignment;
    double sse = 0.0;
    bool comparable = true; /* false: a cluster emptied, centers coincided, a near-tie, or no convergence */
    const char* why = "";
};

inline bool centers_coincide(const std::vector<double>& CX, unsigned dims, unsigned nclus)
{
    for (unsigned i = 0; i < nclus; ++i)
        for (unsigned j = i + 1; j < nclus; ++j)
            if (distance(&CX[std::size_t(i) * dims], &CX[std::size_t(j) * dims], dims) < 1e-4)
                return true;
    return false;
}

/* Brute-force Lloyd with incremental means, every distance computed, in the order and with the tie rules of
 * the bound-accelerated run, so that on a problem without near-ties the two agree bit for bit: from the centers
 * CX until a pass moves no point, or for maxiter passes (0: no limit) followed by an exhaustive assignment to
 * the last centers. It does not re-seed empty clusters, merge coinciding centers or break near-ties the way
 * bounds with a slack do; it reports when a problem needs any of these (comparable false). */
inline incremental_result lloyd_incremental(std::vector<double> CX, const std::vector<double>& X, unsigned dims,
                                            unsigned nclus, unsigned maxiter)
{
    const unsigned n = unsigned(X.size() / dims);
    incremental_result r;
    std::vector<double> means(CX.size(), 0.0);
    std::vector<unsigned> counts(nclus, 0), a(n, 0);
    auto give_up = [&](const char* why) {
        r.comparable = false;
        r.why = why;
    };
    for (unsigned pass = 0;; ++pass) {
        if (centers_coincide(CX, dims, nclus)) {
            give_up("centers coincide");
            break;
        }
        bool near_tie = false;
        unsigned changes = 0;
        for (unsigned p = 0; p < n; ++p) {
            const double* x = &X[std::size_t(p) * dims];
            const unsigned j = nearest(x, CX.data(), dims, nclus, pass == 0 ? 0 : a[p], &near_tie);
            if (pass == 0) {
                add_point(means, counts, j, x, dims);
                ++changes;
            } else if (j != a[p]) {
                remove_point(means, counts, a[p], x, dims);
                add_point(means, counts, j, x, dims);
                ++changes;
            }
            a[p] = j;
        }
        if (near_tie) {
            give_up("near-tie");
            break;
        }
        for (unsigned j = 0; j < nclus; ++j)
            if (counts[j] == 0)
                give_up("a cluster emptied");
        if (!r.comparable || changes == 0)
            break;
        CX = means; /* an unchanged cluster's mean is still its center */
        if (maxiter != 0 && pass + 1 == maxiter) {
            for (unsigned p = 0; p < n; ++p)
                a[p] = nearest(&X[std::size_t(p) * dims], CX.data(), dims, nclus, 0, &near_tie);
            if (near_tie)
                give_up("near-tie");
            break;
        }
        if (pass == 10000) {
            give_up("no convergence");
            break;
        }
    }
    r.CX = CX;
    r.assignment = a;
    r.sse = sse(X, CX, a, dims);
    return r;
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
        const unsigned b = p % blobs;
        for (unsigned d = 0; d < dims; ++d)
            X[p * dims + d] = centers[b * dims + d] + noise(rng);
    }
    return X;
}

} // namespace oracle

#endif
