/* Blocked centers: the searches that need (nearly) every distance of a point get them from one kernel call,
 * and return what init_point_to_cluster and assign_point_to_cluster_ordinary return, bit for bit. */
#undef NDEBUG
#include <cassert>

#include "blocked_centers.h"

#include <cfloat>

#include "bounds.h"
#include "first_pass_gemm.h"
#include "thread_count.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

/* A distance computed ahead, once it is asked for: a NaN fails compute_distance's assertion as it would have
 * had it been computed there. */
inline double checked_distance(double d, const double* x, const double* c, unsigned dims)
{
    // Written as d >= 0.0 because a comparison with NaN is false: a NaN takes the call, while an
    // ordinary distance, zero included, is returned as it is.
    return d >= 0.0 ? d : compute_distance(x, c, dims);
}

} // namespace

// The two buffers are held together or not at all, which lets nearest_of_range test `blocked`
// alone before it uses the distances too.
bool blocked_centers::obtain(unsigned dims_, unsigned nclus_, unsigned workers)
{
    dims = dims_;
    nclus = nclus_;
    nblocks = blocks_of(nclus);
    const std::size_t slots = elements(nblocks, block_width);
    /* Each worker's distances start on a line of their own: whole multiples of two cache lines apart. */
    const std::size_t span = false_sharing_span / sizeof(double);
    // Rounds slots up to a whole number of spans. With a span of 16 doubles, 24 slots give a
    // stride of 32, and 32 slots stay at 32.
    stride = slots / span * span + (slots % span != 0 ? span : 0);
    blocked.reset(obtain_aligned<double>(elements(slots, dims), 64));
    // A single worker is worker 0, whose offset is zero whatever the stride, so slots doubles are
    // enough without the padding.
    distances.reset(workers <= 1 ? vexo::obtain<double>(slots, false)
                                 : obtain_aligned<double>(elements(stride, workers), false_sharing_span));
    if (blocked && distances)
        return true;
    blocked.reset();
    distances.reset();
    return false;
}

void blocked_centers::load(const double* CX)
{
    double* out = blocked.get();
    for (unsigned b = 0; b < nblocks; ++b)
        for (unsigned i = 0; i < dims; ++i)
            for (unsigned l = 0; l < block_width; ++l) {
                const unsigned j = b * block_width + l;
                // With dims 3, coordinate 1 of center 9 (block 1, lane 1) goes to (1 * 3 + 1) * 8
                // + 1 = 33. The cast to size_t comes first so that the index is not computed in 32
                // bits.
                out[(static_cast<std::size_t>(b) * dims + i) * block_width + l] = j < nclus ? row(CX, j, dims)[i] : 0.0;
            }
}

unsigned init_point_with_distances(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                   const double* dist, double* upper_bound, float* lower_bound,
                                   const float* half_cluster_distance)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    // Center 0 is the starting best without any test, so nclus must be at least 1.
    double u = checked_distance(dist[0], x, CX, dims);
    if (lb)
        lb[0] = bound_of(u);
    unsigned best = 0;
    const float* hrow = half_cluster_distance;
    for (unsigned j = 1; j < nclus; ++j) {
        // By the triangle inequality, a center whose half distance from the best one is at least u
        // cannot be nearer. With u = 2 and a half distance of 3 the centers lie 6 apart, so j is
        // at least 4 away. The lower bound of a skipped center is left as the caller set it.
        if (!(u + slack > static_cast<double>(hrow[j])))
            continue;
        const double d = checked_distance(dist[j], x, row(CX, j, dims), dims);
        if (lb)
            lb[j] = bound_of(d);
        // Strictly less, so of equally near centers the one met first stays.
        if (d < u) {
            u = d;
            best = j;
            // The half distances must be measured from the center that u belongs to, so the row
            // changes together with best.
            hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
        }
    }
    upper_bound[p] = u;
    return best;
}

unsigned nearest_with_distances(const double* x, const double* CX, unsigned dims, unsigned nclus, const double* dist)
{
    double best = DBL_MAX;
    // nclus means no center found yet. It survives the loop when nclus is 0 or no distance is
    // below DBL_MAX, and the assertion below then stops the run.
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        const double d = checked_distance(dist[j], x, row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

void nearest_of_range(const double* X, const double* CX, unsigned dims, unsigned nclus, unsigned* assignment,
                      std::size_t begin, std::size_t end, blocked_centers& centers, unsigned worker,
                      const kernel_table& kernels)
{
    if (!centers.blocked) {
        for (unsigned p = static_cast<unsigned>(begin); p < end; ++p)
            assignment[p] = assign_point_to_cluster_ordinary(row(X, p, dims), CX, dims, nclus);
        return;
    }
    const double* dist = centers.distances_for(worker);
    for (unsigned p = static_cast<unsigned>(begin); p < end; ++p) {
        const double* x = row(X, p, dims);
        // Overwrites the same worker's distances for each point, so dist stays valid as a pointer
        // but holds only the current point's values.
        centers.distances_of(x, kernels, worker);
        assignment[p] = nearest_with_distances(x, CX, dims, nclus, dist);
    }
}

void nearest_centers(const double* X, const double* CX, unsigned dims, unsigned nof_points, unsigned nclus,
                     unsigned* assignment, unsigned threads, std::size_t chunk_points)
{
    thread_pool pool(threads_for_items(threads, nof_points, chunk_points));
#if VEXO_PRODUCT_SEARCH
    product_search products;
    // obtain comes last in the condition, so nothing is allocated for problems the product search
    // does not take; if it fails, control goes on to the blocked search below.
    if (nclus != 0 && dims >= product_search_min_dims && products.obtain(dims, nclus, pool.size())) {
        products.load(CX);
        pool.parallel_for(nof_points, chunk_points, [&](std::size_t begin, std::size_t end, unsigned worker) {
            products.nearest_range(X, static_cast<unsigned>(begin), static_cast<unsigned>(end), CX, assignment,
                                   worker);
        });
        return;
    }
#endif
    blocked_centers centers;
    /* Without room for the blocked copy the search goes one distance at a time, with the same result. */
    if (nclus != 0 && centers.obtain(dims, nclus, pool.size()))
        centers.load(CX);
    const kernel_table& kernels = active_kernels();
    // Chunks write separate ranges of assignment and each worker has its own distances, so the
    // shared centers are only read here and need no lock.
    pool.parallel_for(nof_points, chunk_points, [&](std::size_t begin, std::size_t end, unsigned worker) {
        nearest_of_range(X, CX, dims, nclus, assignment, begin, end, centers, worker, kernels);
    });
}

void assign_points_to_clusters_ordinary(const double* X, const double* CX, unsigned dims, unsigned nof_points,
                                        unsigned nclus, unsigned* assignment, unsigned threads)
{
    nearest_centers(X, CX, dims, nof_points, nclus, assignment, threads, search_chunk_points);
}

} // namespace vexo
