/* The steps in which a fast run and a plain run differ, as two policies over which the run (run.cpp) is written
 * once: every other step is one code for both. The steps are static functions, the per-point search an inline
 * one, so the passes carry no branch on the choice and no call through a pointer per point. */
#ifndef VEXO_RUN_STEPS_H
#define VEXO_RUN_STEPS_H

#include "fast_search.h"
#include "kmeans_steps.h"
#include "run.h"
#include "vexo_kmeans.h"

namespace vexo {

/* The reference steps of core/reference/ (one distance at a time, the bounds updated as the centers move, every
 * draw from a whole permutation), for a process that holds every point: the fast run's oracle. */
struct plain_steps {
    /* The random starts are randperm's whole permutation, sorted. */
    static constexpr bool whole_permutation = true;

    /* The blocks of these steps, at their places among the run's: the merge's copy of the assignment; no lazy
     * bounds; no blocks for the searches. */
    static void obtain_merge_blocks(run_state& run);
    static void obtain_bound_blocks(run_state&) {}
    static void obtain_search_blocks(run_state&) {}

    /* compute_cluster_distances. */
    static void center_distances(run_state& run, const bool* flags);
    /* remove_identical_clusters; true when it moved a point. */
    static bool merge_points(run_state& run) { return run.merge_as_reference(); }
    /* init_point_to_cluster of every point. */
    static void first_search(run_state& run);
    /* assign_point_to_cluster of point p, from its cluster m. */
    static unsigned later_search(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned m, double* upper_bound, float* separation, float* half_distance,
                                 float* lower_bound, lazy_lower_bounds*, const kernel_table&)
    {
        return assign_point_to_cluster(p, x, CX, dims, nclus, m, upper_bound, separation, half_distance,
                                       lower_bound);
    }
    /* The first point of randperm's permutation whose cluster has two or more members (false: none). */
    static bool reseed(run_state& run, unsigned& seed, const double*& x, unsigned& from);
    /* assign_point_to_cluster_ordinary of every point. */
    static void nearest_search(run_state& run);
};

/* The run's devices: each step gives what the same step of plain_steps gives, bit for bit, over the points of
 * all ranks. */
struct fast_steps {
    /* The first entries of randperm's permutation, selected without drawing it whole (permutation_prefix). */
    static constexpr bool whole_permutation = false;

    /* The merge's own counts of every cluster; the lazy bounds' bookkeeping, when there are lower bounds; the
     * products or blocked centers of the searches over every center, and the moves' scratch for the threads. */
    static void obtain_merge_blocks(run_state& run);
    static void obtain_bound_blocks(run_state& run) { run.obtain_lazy_bounds(); }
    static void obtain_search_blocks(run_state& run) { run.obtain_search_blocks(); }

    /* compute_cluster_distances_fast, the rows on the run's threads. */
    static void center_distances(run_state& run, const bool* flags);
    /* The merged pairs in index order, each moving its points rank by rank. */
    static bool merge_points(run_state& run) { return run.merge_in_index_order(); }
    /* The products or blocked distances where the run has them (else one distance at a time). */
    static void first_search(run_state& run);
    /* assign_point_fast, with the lazy bounds where the run has them. */
    static unsigned later_search(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned m, double* upper_bound, float* separation, float* half_distance,
                                 float* lower_bound, lazy_lower_bounds* lazy, const kernel_table& kernels)
    {
        return assign_point_fast(p, x, CX, dims, nclus, m, upper_bound, separation, half_distance, lower_bound,
                                 lazy, kernels);
    }
    /* The seam's draw: one pass over the permutation's keys (reseed_point), across ranks. */
    static bool reseed(run_state& run, unsigned& seed, const double*& x, unsigned& from);
    /* The products or blocked distances where the run has them (else one distance at a time). */
    static void nearest_search(run_state& run) { run.nearest_by_devices(); }
};

/* f(fast_steps()) or, when options.fast is false (the tests' oracle), f(plain_steps()): the one place where the
 * steps of a run, and of the random starts of a call's runs, are chosen. */
template <class F>
auto with_steps(const run_options& options, F&& f) -> decltype(f(fast_steps()))
{
    if (options.fast)
        return f(fast_steps());
    return f(plain_steps());
}

} // namespace vexo

#endif
