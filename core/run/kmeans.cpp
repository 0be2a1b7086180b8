/* The public entry: degenerate cases, random initial centers when none are given, 1 + restarts runs, the best
 * kept. */
#undef NDEBUG
#include <cassert>

#include <cstring>

#include "best_run.h"
#include "bounds.h"
#include "memory.h"
#include "permutation_scan.h"
#include "run.h"
#include "run_options.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

using vexo::buffer;
using vexo::row;

double kmeans_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned maxiter, unsigned restarts, const run_options& options)
{
    const std::size_t center_values = vexo::elements(nclus, dims);
    if (options.kept_run)
        *options.kept_run = 0;
    if (nof_points <= nclus) {
        /* Every point is a center of its own. Without a center matrix only the assignment can say so. */
        if (CX == NULL) {
            for (unsigned i = 0; i < nof_points; ++i)
                assignment[i] = i;
            return 0.0;
        }
        const std::size_t point_values = static_cast<std::size_t>(nof_points) * dims;
        std::memcpy(CX, X, sizeof(double) * point_values);
        for (std::size_t v = point_values; v < center_values; ++v)
            CX[v] = 0.0;
        return 0.0;
    }
    if (nclus == 0)
        vexo::kmeans_error("Error: Number of clusters is 0\n");

    /* Random data points: the first nclus entries of a fresh permutation, selected without sorting it (the plain
     * steps sort it). */
    buffer<unsigned> perm;
    auto draw_centers = [&] {
        const unsigned entries = options.fast ? nclus : nof_points;
        if (!perm) {
            perm.reset(vexo::obtain<unsigned>(entries, false));
            if (!perm)
                vexo::kmeans_error("Failed to allocate mem for permutation");
        }
        if (options.weights)
            weighted_sample(perm.get(), nclus, nof_points, options.weights, options.random);
        else if (options.fast)
            permutation_prefix(perm.get(), nclus, nof_points, options.random);
        else
            randperm_from(perm.get(), nof_points, options.random);
        for (unsigned i = 0; i < nclus; ++i)
            std::memcpy(row(CX, i, dims), row(X, perm[i], dims), sizeof(double) * dims);
    };

    buffer<double> own_centers;
    if (CX == NULL) {
        own_centers.reset(vexo::obtain_own_centers(center_values));
        CX = own_centers.get();
        draw_centers();
    }

    /* The threads of the call: started once, shared by every run. */
    vexo::call_threads threads(vexo::pool_threads(options, nof_points));
    run_options each = options;
    each.runs = restarts == 0xFFFFFFFFu ? restarts : restarts + 1;
    each.run = 0;
    double sse = vexo::run_on_threads(CX, X, assignment, dims, nof_points, nclus, maxiter, each, threads);
    if (restarts == 0)
        return sse;

    buffer<double> best_centers(vexo::obtain<double>(center_values, false));
    if (!best_centers)
        vexo::kmeans_error("Failed to allocate mem for best cluster centers");
    buffer<unsigned> best_assignment(vexo::obtain<unsigned>(nof_points, false));
    if (!best_assignment)
        vexo::kmeans_error("Failed to allocate mem for best assignment");
    std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
    std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
    vexo::best_run_sse best(sse);
    /* How each restart ended and its passes, kept for the caller only when its run is kept. */
    run_end ended = run_end::converged;
    unsigned passes = 0;
    if (options.ended)
        each.ended = &ended;
    if (options.passes)
        each.passes = &passes;
    for (unsigned r = 0; r < restarts; ++r) {
        draw_centers();
        each.run = r + 1;
        sse = vexo::run_on_threads(CX, X, assignment, dims, nof_points, nclus, maxiter, each, threads);
        if (best.replaced_by(sse, X, dims, nof_points, CX, assignment, best_centers.get(), best_assignment.get())) {
            std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
            std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
            if (options.kept_run)
                *options.kept_run = r + 1;
            if (options.ended)
                *options.ended = ended;
            if (options.passes)
                *options.passes = passes;
        }
    }
    std::memcpy(CX, best_centers.get(), sizeof(double) * center_values);
    std::memcpy(assignment, best_assignment.get(), sizeof(unsigned) * nof_points);
    return best.sse();
}

extern "C" double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, unsigned restarts)
{
    return kmeans_options(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts, run_options());
}
