/* The public entry: the runs of a call (restart_driver.h) on the threads of the call, in one process. */
#undef NDEBUG
#include <cassert>

#include "restart_driver.h"
#include "run.h"
#include "run_options.h"
#include "kmeans_steps.h"

namespace vexo {

double kmeans_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned maxiter, unsigned restarts, const run_options& options)
{
    /* The threads of the call: started once, shared by every run. */
    call_threads threads(pool_threads(options, nof_points));
    return run_with_restarts(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts, options, threads);
}

} // namespace vexo

extern "C" double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, unsigned restarts)
{
    return vexo::kmeans_options(CX, X, assignment, dims, nof_points, nclus, maxiter, restarts, vexo::run_options());
}
