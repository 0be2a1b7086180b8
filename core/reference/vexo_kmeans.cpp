/* The plain reference layer of the core, one distance at a time: distances, the sse, incremental means, the
 * exhaustive search, the four steps of a run, random permutations. Every fast device of the run returns what
 * these return, bit for bit. */
#undef NDEBUG
#include <cassert>

#include "kmeans_steps.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "exact.h"
#include "memory.h"
#include "random_source.h"
#include "run.h"

namespace vexo {

// Supplies the steps of a bounded k-means pass on the caller's arrays. compute_cluster_distances
// fills the half distances between centers, which the two bounded searches read to skip centers
// and remove_identical_clusters reads to find pairs to merge. The searches leave distances in
// upper_bound and lower_bound for a later pass to prune with. Means are updated one point at a
// time, so means, counts and weights must change together. Distances come from this function,
// whose assertion stays active in every build and fails on a NaN sum.
double compute_distance(const double* first, const double* second, unsigned dims)
{
    if (dims == 0)
        return 0.0;
    double d = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double diff = first[i] - second[i];
        d += product(diff, diff);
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
        // Squares the rounded root instead of the sum under it: for a sum of 2 this adds
        // 2.0000000000000004. Another implementation must take the same detour to match the bits.
        sse += product(d, d);
    }
    assert(sse>=0.0);
    return sse;
}

// Turns the mean back into a sum, adds the point and rescales: 3 members with mean 2 joined by 6
// give (3*2 + 6) * 0.25 = 3. Multiplying by the rounded reciprocal can differ from a division in
// the last bit, so the form matters.
void add_point_to_cluster(unsigned cluster, double* means, const double* point, unsigned* counts, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n == 0) {
        counts[cluster] = 1;
        // The first member is copied, so whatever the empty cluster's mean held before has no
        // influence.
        std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    counts[cluster] = n + 1;
    const double r = 1.0 / (static_cast<double>(n) + 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (product(nd, mean[d]) + point[d]) * r;
}

void remove_point_from_cluster(unsigned cluster, double* means, const double* point, unsigned* counts,
                               unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    // Covers a count of 0 as well as 1, so the unsigned count cannot wrap and the reciprocal of n
    // - 1 is not taken at n = 1.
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
        mean[d] = (product(nd, mean[d]) - point[d]) * r;
}

void add_point_to_cluster(unsigned cluster, double* means, const double* point, double weight, unsigned* counts,
                          const cluster_weights& clusters, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    // A weightless point changes neither sum nor weighed, so both still describe the members of
    // positive weight alone.
    if (!(weight > 0.0)) {
        /* An empty cluster's first member places it, whatever it weighs. */
        if (counts[cluster]++ == 0)
            std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    ++counts[cluster];
    const double W = clusters.sum[cluster];
    // The test is on weighed, not on the member count: a mean placed by weightless members is
    // replaced by the first point that weighs something, and sum is set afresh instead of added
    // to.
    if (clusters.weighed[cluster]++ == 0) {
        clusters.sum[cluster] = weight;
        std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    const double total = W + weight;
    clusters.sum[cluster] = total;
    const double r = 1.0 / total;
    // With W = 3, mean 2, weight 1 and point 6 this gives (3*2 + 1*6) * 0.25 = 3.
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (product(W, mean[d]) + product(weight, point[d])) * r;
}

void remove_point_from_cluster(unsigned cluster, double* means, const double* point, double weight,
                               unsigned* counts, const cluster_weights& clusters, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[cluster] = 0;
        clusters.sum[cluster] = 0.0;
        clusters.weighed[cluster] = 0;
        return;
    }
    // The count drops for a weightless point too, since it alone tells whether the cluster is
    // empty.
    counts[cluster] = n - 1;
    if (!(weight > 0.0))
        return;
    const double W = clusters.sum[cluster];
    const double total = W - weight;
    /* The members left weigh nothing, or less than the rounding of the sum could tell: the mean stays. */
    if (--clusters.weighed[cluster] == 0 || !(total > 0.0)) {
        // Weights 1e16 and 1 sum to 1e16 in doubles, so removing the heavy one leaves a total of 0
        // although one weighed member remains. With sum at 0, the next weighted point to join then
        // takes the mean over, up to rounding.
        clusters.sum[cluster] = 0.0;
        return;
    }
    clusters.sum[cluster] = total;
    const double r = 1.0 / total;
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (product(W, mean[d]) - product(weight, point[d])) * r;
}

double compute_weighted_sserror(const double* CX, const double* X, const unsigned* assignment,
                                const double* weights, unsigned dims, unsigned nof_points)
{
    if (!weights)
        return compute_sserror(CX, X, assignment, dims, nof_points);
    double sse = 0.0;
    for (unsigned p = 0; p < nof_points; ++p) {
        const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
        // The square is rounded before the weight is applied, so a weight of 1 gives exactly the
        // term of compute_sserror.
        sse += product(weights[p], product(d, d));
    }
    assert(sse>=0.0);
    return sse;
}

// Returns a string literal, so there is nothing to free. The index is written only when a single
// weight is at fault; with n = 0 the answer is that no weight is above 0.
const char* refused_weights(const double* weights, unsigned n, unsigned dims, const double* X, unsigned& at)
{
    double total = 0.0;
    for (unsigned p = 0; p < n; ++p) {
        // Must come before the sign test, which a NaN would pass because NaN < 0 is false.
        if (!std::isfinite(weights[p])) {
            at = p;
            return "a weight is not finite";
        }
        if (weights[p] < 0.0) {
            at = p;
            return "negative weights are not allowed";
        }
        total += weights[p];
    }
    if (!(total > 0.0))
        return "no weight is above 0";
    double largest = 0.0;
    for (std::size_t v = 0; v < static_cast<std::size_t>(n) * dims; ++v)
        largest = std::fmax(largest, std::fabs(X[v]));
    /* W*mean + w*point, with W + w at most the total and the mean within the points' range, stays finite. */
    if (!std::isfinite(total) || largest * total > 0.25 * DBL_MAX)
        return "the weights' total is too large for the data (the weighted means would overflow)";
    return nullptr;
}

} // namespace vexo

unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus)
{
    double best = DBL_MAX;
    // nclus marks that no center was found; the assertion below fires on it when nclus is 0 or no
    // distance is below DBL_MAX.
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        const double d = vexo::compute_distance(point, vexo::row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

namespace vexo {

// Starts from center 0, so nclus must be at least 1. Skipped centers leave their lower_bound
// entries unwritten, so the row must already hold valid lower bounds.
unsigned init_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                               double* upper_bound, float* lower_bound, const float* half_cluster_distance)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = compute_distance(point, CX, dims);
    if (lb)
        lb[0] = bound_of(u);
    unsigned best = 0;
    for (unsigned j = 1; j < nclus; ++j) {
        // By the triangle inequality a center at least 2u from the best one cannot be nearer than
        // u. With u = 3 and centers 10 apart, h is 5 and the other center is at least 10 - 3 = 7
        // away.
        if (!(u + slack > static_cast<double>(half_cluster_distance[best * k + j])))
            continue;
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (lb)
            lb[j] = bound_of(d);
        if (d < u) {
            u = d;
            best = j;
        }
    }
    upper_bound[p] = u;
    return best;
}

// Tries the cheap tests first and computes distances only when they fail. upper_bound[p] may be
// loose on entry, but must not lie below the true distance to the current center.
unsigned assign_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned cluster, double* upper_bound, float* cluster_separation,
                                 float* half_cluster_distance, float* lower_bound)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = upper_bound[p];
    // One test against the smallest recorded half distance stands for the whole loop; the upper
    // bound is left as it was.
    if (u + slack <= static_cast<double>(cluster_separation[cluster]))
        return cluster;
    unsigned best = cluster;
    bool tight = false;
    for (unsigned j = 0; j < nclus; ++j) {
        if (j == cluster)
            continue;
        if (lb && u + slack <= static_cast<double>(lb[j]))
            continue;
        const double h = static_cast<double>(half_cluster_distance[best * k + j]);
        if (h >= u + slack)
            continue;
        // Done at most once per call: after it u is exact, and stays so because a better center
        // brings its own computed distance. Until then best is still the starting cluster.
        if (!tight) {
            u = compute_distance(point, row(CX, best, dims), dims);
            if (lb)
                lb[best] = bound_of(u);
            tight = true;
        }
        // Repeats the tests with the exact u: a loose 5 against h = 4 and lb = 3.5 gets this far,
        // but a true distance of 3 ends it. Both bounds must hold, and slack now favors skipping.
        if (lb && u <= static_cast<double>(lb[j]) + slack && u <= h + slack)
            continue;
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (lb)
            lb[j] = bound_of(d);
        if (d < u) {
            u = d;
            best = j;
        }
    }
    upper_bound[p] = u;
    return best;
}

void compute_cluster_distances(float* half_cluster_distance, float* cluster_separation, const double* CX,
                               unsigned dims, unsigned nclus, const bool* cluster_changed)
{
    const std::size_t k = nclus;
    for (unsigned j = 0; j < nclus; ++j)
        cluster_separation[j] = FLT_MAX;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            // The stored half distance of two unchanged centers still holds, but it does not enter
            // cluster_separation, which is the minimum over pairs recomputed in this call, or
            // FLT_MAX if there are none. The first call needs the flags set so that every pair
            // gets written.
            if (!cluster_changed[i] && !cluster_changed[j])
                continue;
            const float h = bound_of(0.5 * compute_distance(row(CX, i, dims), row(CX, j, dims), dims));
            half_cluster_distance[i * k + j] = h;
            half_cluster_distance[j * k + i] = h;
            if (h < cluster_separation[i])
                cluster_separation[i] = h;
            if (h < cluster_separation[j])
                cluster_separation[j] = h;
        }
    }
}

bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points)
{
    // The default cluster_weights has a null point array, which makes join_cluster and
    // leave_cluster take the unweighted steps.
    return remove_identical_clusters(means, half_cluster_distance, X, counts, cluster_weights{}, assignment, dims,
                                     nclus, nof_points);
}

bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               const cluster_weights& clusters, unsigned* assignment, unsigned dims,
                               unsigned nclus, unsigned nof_points)
{
    const std::size_t k = nclus;
    bool found = false;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            // The half distances are not refreshed while means move, so pairs are judged by the
            // centers as they were. If 0 and 1 are close, and 1 and 2, but not 0 and 2, cluster 1
            // empties into 0 and then receives the points of 2.
            if (static_cast<double>(half_cluster_distance[i * k + j]) > slack)
                continue;
            // Set even when cluster j holds no points and nothing moves.
            found = true;
            for (unsigned q = 0; q < nof_points; ++q) {
                if (assignment[q] != j)
                    continue;
                leave_cluster(j, means, X, q, counts, clusters, dims);
                assignment[q] = i;
                join_cluster(i, means, X, q, counts, clusters, dims);
            }
        }
    }
    return found;
}

namespace {

struct permutation_record {
    double key;
    double index;
};
// randperm_from relies on this size: n records give room for exactly 2n 64-bit values.
static_assert(sizeof(permutation_record) == 16, "permutation records are two doubles");

unsigned next_rand(void*)
{
    return static_cast<unsigned>(std::rand());
}

} // namespace

int comp_randperm(const void* first, const void* second)
{
    const double a = static_cast<const permutation_record*>(first)->key;
    const double b = static_cast<const permutation_record*>(second)->key;
    return static_cast<int>(a - b);
}

random_source process_rand()
{
    return {next_rand, nullptr};
}

} // namespace vexo

void randperm(unsigned* out, unsigned n)
{
    vexo::randperm_from(out, n, vexo::process_rand());
}

namespace vexo {

/* The records in key order, equal keys in the order they were drawn: the order a stable sort of the records
 * gives (glibc's merge sort, and so qsort with comp_randperm), on every platform alike. The records' space holds
 * two arrays of n values (key << 32 | index), sorted by a radix sort over the key bits, which is stable and far
 * cheaper than n log n comparisons. */
void randperm_from(unsigned* out, unsigned n, const random_source& random)
{
    static_assert(RAND_MAX <= 0xFFFFFFFF, "keys of std::rand() fit 32 bits");
    if (n == 0)
        return;
    vexo::buffer<permutation_record> records(vexo::obtain<permutation_record>(n, false));
    if (!records)
        vexo::kmeans_error("Failed to allocate mem for random permutation");
    std::uint64_t* a = reinterpret_cast<std::uint64_t*>(records.get());
    std::uint64_t* b = a + n;
    // One draw per element in index order, with the key in the high half. Comparing whole values
    // thus orders by key and then by draw: keys 7, 3, 7 give the permutation 1, 0, 2.
    for (unsigned i = 0; i < n; ++i)
        a[i] = static_cast<std::uint64_t>(random.next(random.state)) << 32 | i;
    if (n < 64) {
        for (unsigned i = 1; i < n; ++i) {
            const std::uint64_t v = a[i];
            unsigned j = i;
            for (; j > 0 && a[j - 1] > v; --j)
                a[j] = a[j - 1];
            a[j] = v;
        }
    } else {
        const unsigned digit_bits = 11, buckets = 1u << digit_bits;
        unsigned start[buckets];
        // Three passes, at shifts 32, 43 and 54, cover the 32 key bits as 11 + 11 + 10. The index
        // bits need no pass, because the values start in index order and each pass is stable.
        for (unsigned shift = 32; shift < 64; shift += digit_bits) {
            std::memset(start, 0, sizeof start);
            for (unsigned i = 0; i < n; ++i)
                ++start[(a[i] >> shift) & (buckets - 1)];
            unsigned sum = 0;
            // Turns counts into first positions: counts 2, 0, 3 become 0, 2, 2.
            for (unsigned d = 0; d < buckets; ++d) {
                const unsigned c = start[d];
                start[d] = sum;
                sum += c;
            }
            for (unsigned i = 0; i < n; ++i)
                b[start[(a[i] >> shift) & (buckets - 1)]++] = a[i];
            // After the swap a names the newest order, so the final loop reads the right half
            // whatever the number of passes.
            std::uint64_t* t = a;
            a = b;
            b = t;
        }
    }
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(a[i] & 0xFFFFFFFFu);
}

// The terms must already be squared, and weighted if need be. They are added in index order, since
// another order could round differently.
double sum_of_squared_errors(const double* terms, unsigned nof_points)
{
    double sse = 0.0;
    for (unsigned p = 0; p < nof_points; ++p)
        sse += terms[p];
    assert(sse>=0.0);
    return sse;
}

// Never returns null, as kmeans_error does not return. The pointer comes back without a guard, so
// the caller must take ownership.
double* obtain_own_centers(std::size_t count)
{
    double* CX = obtain<double>(count, true);
    if (CX == nullptr)
        vexo::kmeans_error("Failed to allocate mem for cluster centers");
    return CX;
}

// Two points at opposite limits differ by twice this value, hence the 0.5. The factor 1 - 2^-20
// enters the squares twice, leaving about 2^-19 of room for a rounding error of at most 2^32 *
// 2^-52 = 2^-20.
double max_coordinate_magnitude(unsigned dims)
{
    if (dims == 0)
        return DBL_MAX;
    /* A hair below 0.5*sqrt(DBL_MAX/dims): the rounding of the squares and of their running sum (at most
     * dims*DBL_EPSILON relative, dims < 2^32) must not carry a sum at the limit past DBL_MAX. */
    return 0.5 * std::sqrt(DBL_MAX / static_cast<double>(dims)) * (1.0 - 1.0 / 1048576.0);
}

double max_center_magnitude(unsigned dims)
{
    // dims of 0 is handled apart because DBL_MAX times 1 + 2^-30 would overflow to infinity.
    return dims == 0 ? DBL_MAX : max_coordinate_magnitude(dims) * (1.0 + 1.0 / 1073741824.0);
}

} // namespace vexo
