/* The rules every bound test of the run shares: the slack of the comparisons and how a distance is stored as
 * a float bound. */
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
