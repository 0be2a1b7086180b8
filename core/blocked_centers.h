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

/* The blocked copy of nclus centers (64 * ceil(nclus/8) * dims bytes, 64-byte aligned) and the distances of one
 * point to all of them. */
struct blocked_centers {
    buffer<double> blocked;
    buffer<double> distances;
    unsigned dims = 0, nclus = 0, nblocks = 0;

    /* Obtains both blocks; false (and nothing held) when either cannot be had: the caller then searches one
     * distance at a time. */
    bool obtain(unsigned dims, unsigned nclus);
    /* Lays CX out in blocks. */
    void load(const double* CX);
    /* The distances of x to every center, distances[j]. */
    void distances_of(const double* x, const kernel_table& kernels) { kernels.block_distances(x, blocked.get(), dims, nblocks, distances.get()); }
};

/* init_point_to_cluster with every distance at hand (dist[j] the distance to center j, as compute_distance
 * computes it): the same result, upper bound and lower bounds, bit for bit. */
unsigned init_point_with_distances(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                   const double* dist, double* upper_bound, float* lower_bound,
                                   const float* half_cluster_distance);

/* assign_point_to_cluster_ordinary with every distance at hand: the same center, bit for bit. */
unsigned nearest_with_distances(const double* x, const double* CX, unsigned dims, unsigned nclus, const double* dist);

} // namespace vexo

#endif
