/* The runs of one kmeans call (restart_driver.h), and the one-process seam's draw of random initial centers. */
#undef NDEBUG
#include <cassert>

#include "restart_driver.h"

#include <cstring>

#include "best_run.h"
#include "bounds.h"
#include "memory.h"
#include "permutation_scan.h"
#include "run_steps.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

/* A rank may hold no points and then no array of them: memcpy takes no null pointer, even for no bytes. */
void copy_assignment(unsigned* to, const unsigned* from, unsigned points)
{
    if (points != 0)
        std::memcpy(to, from, sizeof(unsigned) * points);
}

} // namespace

/* Random data points: the first nclus entries of a fresh permutation, selected without sorting it (the plain
 * steps sort it). */
void rank_seam::draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                             const random_source& random, bool whole_permutation)
{
    const unsigned entries = whole_permutation ? points : nclus;
    buffer<unsigned> perm(obtain<unsigned>(entries, false));
    obtained(perm != nullptr, "Failed to allocate mem for permutation");
    if (whole_permutation)
        randperm_from(perm.get(), points, random);
    else
        permutation_prefix(perm.get(), nclus, points, random);
    for (unsigned i = 0; i < nclus; ++i)
        std::memcpy(row(CX, i, dims), row(X, perm[i], dims), sizeof(double) * dims);
}

void rank_seam::points_as_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus)
{
    const std::size_t point_values = static_cast<std::size_t>(points) * dims;
    if (point_values != 0)
        std::memcpy(CX, X, sizeof(double) * point_values);
    std::memset(CX + point_values, 0, sizeof(double) * (elements(nclus, dims) - point_values));
}

double run_with_restarts(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned points,
                         unsigned nclus, unsigned maxiter, unsigned restarts, const run_options& options,
                         call_threads& threads, rank_seam& seam)
{
    const std::size_t center_values = elements(nclus, dims);
    if (options.kept_run)
        *options.kept_run = 0;
    if (seam.all_points(points) <= nclus) {
        /* Every point is a center of its own. Without a center matrix only the assignment can say so. */
        if (CX == NULL) {
            for (unsigned i = 0; i < points; ++i)
                assignment[i] = i;
            return 0.0;
        }
        seam.points_as_centers(CX, X, dims, points, nclus);
        return 0.0;
    }
    if (nclus == 0)
        seam.obtained(false, "Error: Number of clusters is 0\n");

    const auto draw_centers = [&] {
        if (!options.weights || &seam != &one_process()) {
            with_steps(options, [&](auto steps) {
                seam.draw_centers(CX, X, dims, points, nclus, options.random, decltype(steps)::whole_permutation);
            });
            return;
        }
        /* Points drawn in proportion to their weights (a weighted run is one process's). The plain seam knows
         * no weights; a seam of its own (the Python package's) draws every start itself, weighted or not. */
        buffer<unsigned> chosen(obtain<unsigned>(nclus, false));
        seam.obtained(chosen != nullptr, "Failed to allocate mem for permutation");
        weighted_sample(chosen.get(), nclus, points, options.weights, options.random);
        for (unsigned i = 0; i < nclus; ++i)
            std::memcpy(row(CX, i, dims), row(X, chosen[i], dims), sizeof(double) * dims);
    };
    buffer<double> own_centers;
    if (CX == NULL) {
        own_centers.reset(obtain_own_centers(center_values));
        CX = own_centers.get();
        draw_centers();
    }

    run_options each = options;
    each.runs = restarts == 0xFFFFFFFFu ? restarts : restarts + 1;
    each.run = 0;
    double sse = run_on_threads(CX, X, assignment, dims, points, nclus, maxiter, each, threads, seam);
    if (restarts == 0)
        return sse;

    buffer<double> best_centers(obtain<double>(center_values, false));
    seam.obtained(best_centers != nullptr, "Failed to allocate mem for best cluster centers");
    buffer<unsigned> best_assignment(obtain<unsigned>(points, false));
    seam.obtained(best_assignment != nullptr, "Failed to allocate mem for best assignment");
    std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
    copy_assignment(best_assignment.get(), assignment, points);
    /* Every rank holds the same sse and centers, so all of them take part in a scaled sum or none does. */
    best_run_sse best(sse);
    const double scale = overflow_scale(seam.all_points(points));
    const auto scaled_sse = [&](const double* centers, const unsigned* clusters) {
        double sum = 0.0;
        seam.in_index_order({{&sum, sizeof sum}},
                            [&] { sum = scaled_sse_onward(sum, centers, X, clusters, dims, points, scale); });
        return sum;
    };
    /* How each restart ended and its passes, kept for the caller only when its run is kept. */
    run_ending ended = run_ending::converged;
    unsigned passes = 0;
    if (options.ended)
        each.ended = &ended;
    if (options.passes)
        each.passes = &passes;
    for (unsigned r = 0; r < restarts; ++r) {
        draw_centers();
        each.run = r + 1;
        sse = run_on_threads(CX, X, assignment, dims, points, nclus, maxiter, each, threads, seam);
        if (best.replaced_by(sse, [&] { return scaled_sse(CX, assignment); },
                             [&] { return scaled_sse(best_centers.get(), best_assignment.get()); })) {
            std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
            copy_assignment(best_assignment.get(), assignment, points);
            if (options.kept_run)
                *options.kept_run = r + 1;
            if (options.ended)
                *options.ended = ended;
            if (options.passes)
                *options.passes = passes;
        }
    }
    std::memcpy(CX, best_centers.get(), sizeof(double) * center_values);
    copy_assignment(assignment, best_assignment.get(), points);
    return best.sse();
}

} // namespace vexo
