/* vexo clustering core: distances, incremental means, the exhaustive search, random permutations,
 * the bound-accelerated k-means run and the public entry with restarts. */
#include "vexo_kmeans.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

/* Every buffer the core obtains is owned by one of these, so that it is released on every path, including
 * an exception thrown by a host's kmeans_error. */
struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using buffer = std::unique_ptr<T[], free_deleter>;

/* count elements of T from calloc (zero) or malloc; null when the size does not fit the address space or the
 * system refuses. A request for no elements still yields a valid (one-element) block, so that null always
 * means failure. */
template <class T>
T* obtain(std::size_t count, bool zero)
{
    if (count == 0)
        count = 1;
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

/* a*b elements, or SIZE_MAX (which obtain() refuses) when the product does not fit a size_t. */
[[maybe_unused]] std::size_t elements(std::size_t a, std::size_t b)
{
    if (a != 0 && b > SIZE_MAX / a)
        return SIZE_MAX;
    return a * b;
}

template <class T>
buffer<T> obtain_or_fail(std::size_t count, bool zero, const char* message)
{
    buffer<T> b(obtain<T>(count, zero));
    if (!b)
        kmeans_error(message);
    return b;
}

const double slack = 1e-6;

/* A distance stored as a bound. Beyond the float range the largest float is kept: still a valid lower bound,
 * where infinity would rule the center out for good. */
inline float bound_of(double d)
{
    return d < static_cast<double>(FLT_MAX) ? static_cast<float>(d) : FLT_MAX;
}

inline const double* row(const double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}
inline double* row(double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}

struct permutation_record {
    double key;
    double index;
};
static_assert(sizeof(permutation_record) == 16, "permutation records are two doubles");

} // namespace

double compute_distance(const double* first, const double* second, unsigned dims)
{
    if (dims == 0)
        return 0.0;
    double d = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double diff = first[i] - second[i];
        d += diff * diff;
    }
    assert(d>=0.0);
    return std::sqrt(d);
}

double compute_sserror(const double* CX, const double* X, const unsigned* assignment, unsigned dims,
                       unsigned nof_points)
{
    if (nof_points == 0)
        return 0.0;
    double sse = 0.0;
    for (unsigned p = 0; p < nof_points; ++p) {
        const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
        sse += d * d;
    }
    assert(sse>=0.0);
    return sse;
}

void add_point_to_cluster(unsigned cluster, double* means, const double* point, unsigned* counts, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n == 0) {
        counts[cluster] = 1;
        std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    counts[cluster] = n + 1;
    const double r = 1.0 / (static_cast<double>(n) + 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] + point[d]) * r;
}

void remove_point_from_cluster(unsigned cluster, double* means, const double* point, unsigned* counts,
                               unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[cluster] = 0;
        return;
    }
    counts[cluster] = n - 1;
    const double r = 1.0 / (static_cast<double>(n) - 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] - point[d]) * r;
}

unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus)
{
    double best = DBL_MAX;
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

int comp_randperm(const void* first, const void* second)
{
    const double a = static_cast<const permutation_record*>(first)->key;
    const double b = static_cast<const permutation_record*>(second)->key;
    return static_cast<int>(a - b);
}

void randperm(unsigned* out, unsigned n)
{
    if (n == 0)
        return;
    buffer<permutation_record> records =
        obtain_or_fail<permutation_record>(n, false, "Failed to allocate mem for random permutation");
    for (unsigned i = 0; i < n; ++i) {
        records[i].key = static_cast<double>(std::rand());
        records[i].index = static_cast<double>(i);
    }
    std::qsort(records.get(), n, sizeof(permutation_record), comp_randperm);
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(records[i].index);
}

double max_coordinate_magnitude(unsigned dims)
{
    if (dims == 0)
        return DBL_MAX;
    /* A hair below 0.5*sqrt(DBL_MAX/dims): the rounding of the squares and of their running sum (at most
     * dims*DBL_EPSILON relative, dims < 2^32) must not carry a sum at the limit past DBL_MAX. */
    return 0.5 * std::sqrt(DBL_MAX / static_cast<double>(dims)) * (1.0 - 1.0 / 1048576.0);
}
