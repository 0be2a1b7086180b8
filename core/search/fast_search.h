/* The fast later search and center distances of the run: they return and write what assign_point_to_cluster
 * and compute_cluster_distances return and write, bit for bit. */
#ifndef VEXO_FAST_SEARCH_H
#define VEXO_FAST_SEARCH_H

#include "kernels.h"
#include "lazy_lower_bounds.h"

namespace vexo {

class thread_pool;

/* assign_point_to_cluster for point p, with the candidate masks of `kernels` and distances computed ahead; with
 * `lazy`, the point's lower-bound row first gets the bound updates it has missed (the first test reads no lower
 * bound, so a search that ends there may leave them pending). The search asks the questions of the sequential
 * search in the same order; only centers whose bounds rule them out are passed over in blocks. */
unsigned assign_point_fast(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus, unsigned m,
                           double* upper_bound, const float* cluster_separation, const float* half_cluster_distance,
                           float* lower_bound, lazy_lower_bounds* lazy, const kernel_table& kernels);

/* compute_cluster_distances with the distances of each center to eight others computed together; with a pool
 * of several threads, the rows of centers side by side, then the mirror halves and separations row by row,
 * each separation over its pairs in the plain order. */
void compute_cluster_distances_fast(float* half_cluster_distance, float* cluster_separation, const double* CX,
                                    unsigned dims, unsigned nclus, const bool* cluster_changed,
                                    thread_pool* pool = nullptr);

} // namespace vexo

#endif
