/* Blocked centers: the searches that need (nearly) every distance of a point get them from one kernel call,
 * and return what init_point_to_cluster and assign_point_to_cluster_ordinary return, bit for bit. */
#ifndef VEXO_BLOCKED_CENTERS_H
#define VEXO_BLOCKED_CENTERS_H

#include <cstddef>

#include "kernels.h"
#include "memory.h"

namespace vexo {

/* Centers in blocks of eight: block b holds centers 8b..8b+7 dimension by dimension, so that one load brings
 * the same coordinate of eight centers. The missing centers of the last block are zeros; their distances are
 * computed and never read. The copy is exact, and every distance is still one chain of additions in index
 * order per center, so each equals compute_distance's. */
const unsigned block_width = 8;

inline unsigned blocks_of(unsigned nclus)
{
    return nclus / block_width + (nclus % block_width != 0);
}

/* The blocked copy of nclus centers (64 * ceil(nclus/8) * dims bytes, 64-byte aligned) and, for each of
 * `workers` threads, the distances of one point to all of them (copies that share no cache line). */
struct blocked_centers {
    buffer<double> blocked;
    buffer<double> distances; /* the distances of worker 0 first, then those of the other workers */
    unsigned dims = 0, nclus = 0, nblocks = 0;
    std::size_t stride = 0; /* doubles from one worker's distances to the next one's */

    /* Obtains both blocks; false (and nothing held) when either cannot be had: the caller then searches one
     * distance at a time. */
    bool obtain(unsigned dims, unsigned nclus, unsigned workers = 1);
    /* Lays CX out in blocks. */
    void load(const double* CX);
    /* The distances of x to every center, as computed by distances_of(x, kernels, worker). */
    double* distances_for(unsigned worker) { return distances.get() + worker * stride; }
    /* The distances of x to every center, distances_for(worker)[j]. */
    void distances_of(const double* x, const kernel_table& kernels, unsigned worker = 0)
    {
        kernels.block_distances(x, blocked.get(), dims, nblocks, distances_for(worker));
    }
};

/* init_point_to_cluster with every distance at hand (dist[j] the distance to center j, as compute_distance
 * computes it): the same result, upper bound and lower bounds, bit for bit. */
unsigned init_point_with_distances(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                   const double* dist, double* upper_bound, float* lower_bound,
                                   const float* half_cluster_distance);

/* assign_point_to_cluster_ordinary with every distance at hand: the same center, bit for bit. */
unsigned nearest_with_distances(const double* x, const double* CX, unsigned dims, unsigned nclus, const double* dist);

/* assignment[p] = assign_point_to_cluster_ordinary(point p of X, ...) for p in [begin, end), bit for bit: from
 * the blocked copy when `centers` holds one (loaded, with distances for `worker`), one distance at a time
 * otherwise. Writes nothing but assignment[begin..end-1] and the worker's distances. */
void nearest_of_range(const double* X, const double* CX, unsigned dims, unsigned nclus, unsigned* assignment,
                      std::size_t begin, std::size_t end, blocked_centers& centers, unsigned worker,
                      const kernel_table& kernels);

/* Points per chunk of the batched search: every point costs nclus distances, so a few hundred make a chunk
 * worth handing to a thread. */
const std::size_t search_chunk_points = 256;

/* assign_points_to_clusters_ordinary on up to `threads` threads, the points in chunks of chunk_points (tests
 * make them small, so that small problems are split too); the same result for any thread count and chunk. */
void nearest_centers(const double* X, const double* CX, unsigned dims, unsigned nof_points, unsigned nclus,
                     unsigned* assignment, unsigned threads, std::size_t chunk_points);

} // namespace vexo

#endif
