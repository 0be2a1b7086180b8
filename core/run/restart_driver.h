/* The runs of one kmeans call: the degenerate problems, random initial centers, 1 + restarts runs and the
 * choice of the one kept (best_run.h), written once for a process that holds every point and for the ranks of
 * a distributed job, each rank holding its own points. What crosses ranks (the draw of the initial centers,
 * the blocks, the sums of the choice) goes through the run's seam (rank_seam.h); what a front end notes of
 * each run (status lines, a run ended by a measured rule) through options.progress. */
#ifndef VEXO_RESTART_DRIVER_H
#define VEXO_RESTART_DRIVER_H

#include "rank_seam.h"
#include "run.h"
#include "run_options.h"

namespace vexo {

/* kmeans(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts) with every run made with `options`
 * (their run and runs fields set per run) on `threads`, over this rank's `points` of X and assignment, all
 * ranks' through `seam`. CX holds the first run's centers; null asks for random ones in a matrix of the
 * call's own, whose result only the assignment tells. On return CX (replicated) and the assignment hold the
 * kept run's result, and options.kept_run, options.ended and options.passes tell which run it was, how it
 * ended and its passes. The random start of every restart is the seam's draw_centers; on the plain one-process
 * seam a weighted run's points are drawn in proportion to their weights. */
double run_with_restarts(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned points,
                         unsigned nclus, unsigned maxiter, unsigned restarts, const run_options& options,
                         call_threads& threads, rank_seam& seam = one_process());

} // namespace vexo

#endif
