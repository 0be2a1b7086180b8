/* The core's internal steps and limits, for the callers inside the project (the programs, the gateways, the
 * Python package, the tests, the benchmarks). Not installed: a program outside the project uses <vexo/vexo.h>
 * or the C entry points of <vexo/vexo_kmeans.h>, which this header includes. */
#ifndef VEXO_KMEANS_STEPS_H
#define VEXO_KMEANS_STEPS_H

#include <cstddef>

#include "memory.h"
#include "vexo_kmeans.h"

namespace vexo {

/* The core's failure path: inside a call of the public interface (vexo.h) it throws vexo::memory_error with the
 * message, so that a host never exits or aborts through it, whatever ::kmeans_error the program linked;
 * elsewhere it hands the message to ::kmeans_error. Code inside namespace vexo that names kmeans_error gets this
 * one. Never returns. */
[[noreturn]] void kmeans_error(const char* message);

/* count elements of T (uninitialised), or the core's failure with `message` when they cannot be had. */
template <class T>
buffer<T> obtain_or_fail(std::size_t count, const char* message)
{
    buffer<T> b(obtain<T>(count, false));
    if (!b)
        kmeans_error(message);
    return b;
}

/* While one lives, the core's failures on this thread are thrown (see above). Set by the public functions. */
class thrown_core_errors {
public:
    thrown_core_errors();
    ~thrown_core_errors();
    thrown_core_errors(const thrown_core_errors&) = delete;
    thrown_core_errors& operator=(const thrown_core_errors&) = delete;

private:
    bool before_;
};

/* assignment[p] = assign_point_to_cluster_ordinary(point p of X, CX, dims, nclus) for every point, bit for bit,
 * with the centers laid out once for wide kernels that compute many distances at a time (each still summed in
 * index order). Falls back to the one-point search when that layout cannot be allocated. The points are
 * searched on up to `threads` threads (1: none is started); the result is the same for any number. */
void assign_points_to_clusters_ordinary(const double* X, const double* CX, unsigned dims, unsigned nof_points,
                                        unsigned nclus, unsigned* assignment, unsigned threads = 1);

/* qsort comparator of randperm's 16-byte records {key, index}: compares the keys. */
int comp_randperm(const void* first, const void* second);

/* Largest coordinate magnitude for which every squared distance between two points of dims coordinates, and
 * its sum, stays finite: 0.5*sqrt(DBL_MAX/dims), lowered by a factor 1 - 2^-20 so that the rounding of the
 * sum cannot reach infinity (DBL_MAX when dims is 0). Front ends refuse data beyond it, so that no assertion
 * of the core can fire on user input. */
double max_coordinate_magnitude(unsigned dims);

/* Largest center coordinate the front ends take beside points within max_coordinate_magnitude(dims): 2^-30 of
 * it beyond, since the means of points at that limit round past it by a unit in the last place or so, and
 * centers printed with 12 digits by 5e-13 of their size; every squared distance between such a point and such
 * a center, and its sum, still stays finite (the points' limit keeps 2^-20 in reserve). DBL_MAX when dims is 0. */
double max_center_magnitude(unsigned dims);

/* The exported steps: the plain reference, one distance at a time. A run built from them (core/run/run.h) gives
 * what the fast run gives, bit for bit. */

/* Euclidean distance between two vectors of dims doubles: squared differences summed in index order, one sqrt. */
double compute_distance(const double* first, const double* second, unsigned dims);

/* Sum over all points of the squared distance to center assignment[p] of CX. */
double compute_sserror(const double* CX, const double* X, const unsigned* assignment, unsigned dims,
                       unsigned nof_points);

/* Incremental mean update of cluster `cluster` when `point` joins it (counts[cluster] goes up by one). */
void add_point_to_cluster(unsigned cluster, double* means, const double* point, unsigned* counts, unsigned dims);

/* Incremental mean update of cluster `cluster` when `point` leaves it; the last member leaves a zero mean. */
void remove_point_from_cluster(unsigned cluster, double* means, const double* point, unsigned* counts,
                               unsigned dims);

/* The weights of a run's points and what its clusters hold of them; a null `point` is an unweighted run, in
 * which a point's weight is 1 and a cluster's weight its member count. A weighted mean is kept beside the
 * member count (which alone says whether a cluster is empty): `sum` is the weight of the cluster's members,
 * `weighed` how many of them weigh more than 0. A cluster whose members all weigh 0 has no mean: it keeps its
 * center, as a point of weight 0 counts for nothing in the means and the sse. */
struct cluster_weights {
    const double* point = nullptr; /* one non-negative, finite weight per point */
    double* sum = nullptr;         /* one per cluster */
    unsigned* weighed = nullptr;   /* one per cluster */
};

/* add_point_to_cluster with the point's weight w: the mean becomes (W*mean + w*point) / (W + w), W the
 * cluster's weight, as (W*mean[d] + w*point[d]) * (1 / (W + w)); with every weight 1 (W then the count, summed
 * exactly) these are add_point_to_cluster's operations and values. A point of weight 0 only joins the count,
 * or, the first member of an empty cluster, places its mean. */
void add_point_to_cluster(unsigned cluster, double* means, const double* point, double weight, unsigned* counts,
                          const cluster_weights& clusters, unsigned dims);

/* remove_point_from_cluster with the point's weight: (W*mean - w*point) * (1 / (W - w)); the last member leaves
 * a zero mean and weight, the last member of positive weight leaves the mean where it was and the weight 0. */
void remove_point_from_cluster(unsigned cluster, double* means, const double* point, double weight,
                               unsigned* counts, const cluster_weights& clusters, unsigned dims);

/* The weighted step of point p, or the unweighted one when clusters.point is null. */
inline void join_cluster(unsigned cluster, double* means, const double* X, unsigned p, unsigned* counts,
                         const cluster_weights& clusters, unsigned dims)
{
    const double* x = X + static_cast<std::size_t>(p) * dims;
    if (clusters.point)
        add_point_to_cluster(cluster, means, x, clusters.point[p], counts, clusters, dims);
    else
        add_point_to_cluster(cluster, means, x, counts, dims);
}

inline void leave_cluster(unsigned cluster, double* means, const double* X, unsigned p, unsigned* counts,
                          const cluster_weights& clusters, unsigned dims)
{
    const double* x = X + static_cast<std::size_t>(p) * dims;
    if (clusters.point)
        remove_point_from_cluster(cluster, means, x, clusters.point[p], counts, clusters, dims);
    else
        remove_point_from_cluster(cluster, means, x, counts, dims);
}

/* compute_sserror with every term times its point's weight (weights may be null: compute_sserror), the terms
 * summed in index order. */
double compute_weighted_sserror(const double* CX, const double* X, const unsigned* assignment,
                                const double* weights, unsigned dims, unsigned nof_points);

/* Why these weights cannot weigh the n points of X (dims coordinates each, within max_coordinate_magnitude):
 * a weight negative or not finite (its index in `row`), no weight above 0, or a total so large that a
 * weighted mean of such points could overflow; null when they can. */
const char* refused_weights(const double* weights, unsigned n, unsigned dims, const double* X, unsigned& row);

/* remove_identical_clusters with the points' weights (clusters.point null: the unweighted steps). */
bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               const cluster_weights& clusters, unsigned* assignment, unsigned dims,
                               unsigned nclus, unsigned nof_points);

/* One bound-accelerated k-means run from the centers in CX; returns the sse of the final assignment. A run ends
 * when a pass changes nothing or at the pass limit maxiter (0: none). Without a limit it also ends when it
 * provably cannot end by itself (end_rule.h): when the state deciding the next pass repeats an earlier one
 * with no re-seeding in between (it keeps the centers and assignment it has); when a cluster is empty and
 * re-seeding could only duplicate a center, or the data are too tight for any nclus centers to stay apart, or
 * the clusters have kept collapsing onto their points near the origin and no sequence of re-seeding draws can
 * end the run (an empty center then takes the position of the center that took its points over). A run that
 * ends by itself is never changed by these. Two ends are measured rather than proven: where such a collapse
 * is proven neither by its clumps nor by exploring its draws and has lasted a wait of 2^33 operations of
 * collapsed passes (at most 2^20 of them), and where the passes go round
 * the same decisions 64 times in a row with nothing drawn while the running means drift by rounding (and the
 * bounds rise and fall), the run ends all the same. */
double kmeans_run(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                  unsigned nclus, unsigned maxiter);

/* The first search of a point (pass 0): the nearest center as far as the half distances between centers let it
 * be told, its distance in upper_bound[p], the distances computed in row p of lower_bound (may be null). */
unsigned init_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                               double* upper_bound, float* lower_bound, const float* half_cluster_distance);

/* The bound-pruned search of a point in a later pass, from its current cluster. */
unsigned assign_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned cluster, double* upper_bound, float* cluster_separation,
                                 float* half_cluster_distance, float* lower_bound);

/* Half distances between centers (for pairs with a changed center) and every center's separation. */
void compute_cluster_distances(float* half_cluster_distance, float* cluster_separation, const double* CX,
                               unsigned dims, unsigned nclus, const bool* cluster_changed);

/* Moves the points of every center that lies within 2e-6 of a lower-indexed one into that one; tells whether
 * any such pair was found. */
bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points);

} // namespace vexo

#endif
