// A brute-force Lloyd iteration for the differential tests: every distance computed, every center the
// incrementally updated mean of its members, in the same order and with the same tie rules as the
// bound-accelerated run, so that on a problem without near-ties the two agree bit for bit.
//
// The oracle does not re-seed empty clusters, merge coinciding centers or break near-ties the way bounds with
// a slack do; it reports when a problem needs any of these, and such problems are compared only loosely.
#ifndef VEXO_LLOYD_ORACLE_H
#define VEXO_LLOYD_ORACLE_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace oracle {

inline double distance(const double* a, const double* b, unsigned dims) {
    double sum = 0.0;
    for (unsigned d = 0; d < dims; ++d) {
        double diff = a[d] - b[d];
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

// Nearest of the nclus centers; of equally near centers the first met wins, starting from `first`
// (the current cluster of a point, or center 0), then in index order.
inline unsigned nearest(const double* point, const double* CX, unsigned dims, unsigned nclus, unsigned first,
                        bool* near_tie = nullptr) {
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
        // Bounds are kept in float and tested with a slack of 1e-6: a center that is closer or farther than
        // the best by less than that margin, but not at exactly the same distance, may be decided either way.
        const double margin = 1e-5 * (1.0 + best_distance);
        for (unsigned j = 0; j < nclus; ++j)
            if (j != best && all[j] != best_distance && std::fabs(all[j] - best_distance) < margin)
                *near_tie = true;
    }
    return best;
}

inline void add_point(std::vector<double>& means, std::vector<unsigned>& counts, unsigned j, const double* x,
                      unsigned dims) {
    double* mean = means.data() + std::size_t(j) * dims;
    unsigned n = counts[j];
    if (n == 0) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = x[d];
    } else {
        double r = 1.0 / (double(n) + 1.0);
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = (double(n) * mean[d] + x[d]) * r;
    }
    counts[j] = n + 1;
}

inline void remove_point(std::vector<double>& means, std::vector<unsigned>& counts, unsigned j, const double* x,
                         unsigned dims) {
    double* mean = means.data() + std::size_t(j) * dims;
    unsigned n = counts[j];
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[j] = 0;
    } else {
        double r = 1.0 / (double(n) - 1.0);
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = (double(n) * mean[d] - x[d]) * r;
        counts[j] = n - 1;
    }
}

inline double sse(const std::vector<double>& CX, const std::vector<double>& X, const std::vector<unsigned>& a,
                  unsigned dims) {
    double sum = 0.0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        double dist = distance(X.data() + p * dims, CX.data() + std::size_t(a[p]) * dims, dims);
        sum += dist * dist;
    }
    return sum;
}

struct result {
    std::vector<double> CX;
    std::vector<unsigned> assignment;
    double sse = 0.0;
    bool comparable = true; // false: a cluster emptied, centers coincided, a near-tie, or no convergence
    const char* why = "";
};

inline bool centers_coincide(const std::vector<double>& CX, unsigned dims, unsigned nclus) {
    for (unsigned i = 0; i < nclus; ++i)
        for (unsigned j = i + 1; j < nclus; ++j)
            if (distance(&CX[std::size_t(i) * dims], &CX[std::size_t(j) * dims], dims) < 1e-4)
                return true;
    return false;
}

// Lloyd from the centers CX until a pass moves no point, or for maxiter passes (0: no limit) followed by an
// exhaustive assignment to the last centers.
inline result lloyd(std::vector<double> CX, const std::vector<double>& X, unsigned dims, unsigned nclus,
                    unsigned maxiter) {
    const unsigned n = unsigned(X.size() / dims);
    result r;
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
            unsigned j = nearest(x, CX.data(), dims, nclus, pass == 0 ? 0 : a[p], &near_tie);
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
        CX = means; // an unchanged cluster's mean is still its center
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
    r.sse = sse(CX, X, a, dims);
    return r;
}

} // namespace oracle

#endif
