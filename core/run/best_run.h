/* The choice among the runs of a call (restarts, n_init): the run with the least sse is kept, of equal ones the
 * earlier.
 *
 * Coordinates within max_coordinate_magnitude(dims) bound each term of the sse, not their sum: on many points
 * near the limit the sse of every run is inf, and a plain comparison would keep the first run whatever the
 * others found. Two runs whose sse both overflow are therefore compared on their sse summed again in the same
 * order with every term scaled by overflow_scale(nof_points). The scaled sums stay finite, and scaling by a
 * power of two is exact bar terms that fall into the subnormals, so they rank the runs as sums free of the
 * exponent limit would. The sse a call returns stays the one its run computed (inf); finite sums compare as
 * they always have, and the scaled sums are formed only when both sides overflow. */
#ifndef VEXO_BEST_RUN_H
#define VEXO_BEST_RUN_H

#include <cmath>
#include <cstddef>

#include "exact.h"
#include "kmeans_steps.h"

namespace vexo {

/* 2^-s with 2^s the least power of two above 2 nof_points: the sum of nof_points finite squared distances each
 * scaled by it stays below DBL_MAX / 2, rounding included. A power of two scales every term and every sum
 * exactly (bar the terms that fall into the subnormals, far too small to weigh beside a sum near DBL_MAX), so
 * the scaled sums rank and split the points as the sums would without an exponent limit. (k-means++ scales its
 * potentials by it too.) */
inline double overflow_scale(unsigned nof_points)
{
    return std::ldexp(1.0, -(std::ilogb(static_cast<double>(nof_points)) + 2));
}

/* sum plus the terms of points 0 to count - 1 (point p's squared distance to its center CX[assignment[p]],
 * squared from compute_distance as compute_sserror forms it) each scaled by `scale`, added in index order: a
 * running sum that points before these may have begun. */
inline double scaled_sse_onward(double sum, const double* CX, const double* X, const unsigned* assignment,
                                unsigned dims, unsigned count, double scale)
{
    for (unsigned p = 0; p < count; ++p) {
        const double d = compute_distance(X + static_cast<std::size_t>(p) * dims,
                                          CX + static_cast<std::size_t>(assignment[p]) * dims, dims);
        sum += product(product(d, d), scale);
    }
    return sum;
}

/* The kept run so far, by its sse. */
class best_run_sse {
public:
    explicit best_run_sse(double first_sse) : sse_(first_sse) {}

    double sse() const { return sse_; }

    /* Whether a run whose sse is `sse` replaces the kept one, which it then becomes: a lower sse does, and when
     * both are inf a lower scaled sse. scaled_run() and scaled_kept() give the two scaled sums (of the run and
     * of the kept result); they are called only when both sse overflow, scaled_kept() once per kept run. */
    template <class RunSum, class KeptSum>
    bool replaced_by(double sse, RunSum&& scaled_run, KeptSum&& scaled_kept)
    {
        if (sse < sse_) {
            sse_ = sse;
            scaled_ = -1.0;
            return true;
        }
        if (!(std::isinf(sse) && std::isinf(sse_)))
            return false;
        if (scaled_ < 0.0)
            scaled_ = scaled_kept();
        const double run = scaled_run();
        if (!(run < scaled_))
            return false;
        scaled_ = run;
        return true;
    }

    /* replaced_by for results held in one process: the run's centers and assignment, the kept ones, over the
     * nof_points points of X. */
    bool replaced_by(double sse, const double* X, unsigned dims, unsigned nof_points, const double* run_centers,
                     const unsigned* run_assignment, const double* kept_centers, const unsigned* kept_assignment)
    {
        const double scale = overflow_scale(nof_points);
        return replaced_by(
            sse, [&] { return scaled_sse_onward(0.0, run_centers, X, run_assignment, dims, nof_points, scale); },
            [&] { return scaled_sse_onward(0.0, kept_centers, X, kept_assignment, dims, nof_points, scale); });
    }

private:
    double sse_;
    double scaled_ = -1.0; /* the kept run's scaled sse; negative until it is needed */
};

} // namespace vexo

#endif
