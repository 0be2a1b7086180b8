/* The k-means run of the core, with the points spread over the ranks of an MPI job.
 *
 * Every rank owns a contiguous range of the points (rank 0 the first ones) with everything that belongs to a
 * point: its coordinates, its cluster, its upper bound and its row of lower bounds. What belongs to the
 * clusters (centers, running means and member counts, half distances between centers, separations, drifts)
 * is replicated: every rank computes it alike from the same values. Each run is the core's own run (core/run/run.h)
 * on the rank's points, which asks its seam (core/run/rank_seam.h) for what crosses ranks; the steps whose
 * arithmetic depends on the order of the points run in that order across the ranks:
 *
 * - the running means after an assignment step, and the merge of coinciding centers: the state is handed from
 *   rank to rank (in_rank_order), each rank applying its own points' moves in index order;
 * - re-seeding an empty cluster and drawing random centers: every rank draws from rand only the keys randperm
 *   would give its own points, the generator jumped ahead to its first point and, afterwards, to where all n
 *   draws leave it; the point taken is the one with the smallest (key, index) over all ranks that qualifies,
 *   and its owner broadcasts its coordinates;
 * - the sum of squared errors: a running double handed from rank to rank.
 *
 * Within a rank, the per-point steps go to the rank's threads in the chunks of kmeans_run, and the moves of
 * its points into the running means cluster by cluster, as in one process. So the centers, the sse and the
 * random generator's state end exactly as in kmeans() on all points, for any number of ranks and threads.
 */
#ifndef VEXO_MPI_DISTRIBUTED_KMEANS_H
#define VEXO_MPI_DISTRIBUTED_KMEANS_H

#include "collective.h"
#include "lower_bound_rows.h"
#include "run_options.h"

#include <vector>

/* The points of one rank, and where every rank's points lie. */
struct point_share {
    const double* X = nullptr; /* this rank's points, point after point */
    unsigned dims = 0;
    unsigned nof_points = 0;   /* of all ranks */
    std::vector<unsigned> starts; /* size + 1 entries: rank k owns the points starts[k] to starts[k+1] - 1 */

    unsigned first(const ranks& r) const { return starts[static_cast<std::size_t>(r.rank)]; }
    unsigned count(const ranks& r) const { return starts[static_cast<std::size_t>(r.rank) + 1] - first(r); }
    int owner(unsigned point) const;
};

/* Told on every rank, alike, when run `run` (0-based) of `runs` ends by a measured rule (run_options.h,
 * measured_end): how, after how many passes. */
using measured_end_report = std::function<void(unsigned run, unsigned runs, vexo::run_ending how, unsigned passes)>;

/* kmeans(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts) on the points of all ranks: CX (nclus
 * centers, the initial ones of the first run) is replicated and ends equal to kmeans's result on every rank;
 * `assignment` holds this rank's points' clusters. This rank uses up to `threads` threads (1: none is started).
 * Collective. Failures end every rank as the core's do: its message on standard output from rank 0, status
 * 255. A run that goes without lower bounds (on every rank: obtain_lower_bound_rows and
 * obtain_lower_bound_bookkeeping) tells `without_lower_bounds`, on every rank, why; a run that ends by a
 * measured rule tells `measured_end`. */
double distributed_kmeans(const ranks& r, const point_share& points, double* CX, unsigned* assignment,
                          unsigned nclus, unsigned maxiter, unsigned restarts, unsigned threads,
                          const lower_bounds_report& without_lower_bounds = {},
                          const measured_end_report& measured_end = {});

#endif
