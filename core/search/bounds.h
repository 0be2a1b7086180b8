/* The rules every bound test of the run shares: the slack of the comparisons and how a distance is stored as
 * a float bound; and the rows of the matrices the bounds are kept for. */
#ifndef VEXO_BOUNDS_H
#define VEXO_BOUNDS_H

#include <cfloat>
#include <cstddef>

namespace vexo {

/* Bounds are compared with this slack (a double); two centers within twice of it count as one. */
const double slack = 1e-6;

/* A distance stored as a bound. Beyond the float range the largest float is kept: still a valid lower bound,
 * where infinity would rule the center out for good. */
inline float bound_of(double d)
{
    return d < static_cast<double>(FLT_MAX) ? static_cast<float>(d) : FLT_MAX;
}

/* After a merge moved centers (moved[j] for each): a point whose own center moved searches afresh, and no lower
 * bound to a moved center stands. `lower` is the point's row of lower bounds, null without them. */
inline void forget_moved_centers(const bool* moved, unsigned own, double& upper, float* lower, unsigned nclus)
{
    if (moved[own])
        upper = DBL_MAX;
    if (lower)
        for (unsigned j = 0; j < nclus; ++j)
            if (moved[j])
                lower[j] = 0.0f;
}

/* Row i of a matrix of rows of dims doubles: point i of X, center i of CX. */
inline const double* row(const double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}
inline double* row(double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}

} // namespace vexo

#endif
