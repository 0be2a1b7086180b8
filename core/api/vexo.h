/* vexo: exact k-means clustering (Lloyd's iteration accelerated by Elkan's bounds) for C++17 programs.
 *
 *     #include <vexo/vexo.h>
 *
 *     vexo::kmeans_parameters p;
 *     p.clusters = 8;
 *     p.init = vexo::start::kmeanspp;
 *     p.restarts = 4;                       // 5 runs, the one of the lowest sse kept
 *     vexo::kmeans_result r = vexo::kmeans(X, dims, n, p);
 *     // r.centers: clusters x dims, r.assignment: n cluster indices, r.sse
 *
 * Matrices are stored point after point: point p of X occupies X[p*dims] to X[p*dims + dims - 1], and so does
 * center j of the centers. Clusters are numbered from 0.
 *
 * Exactness. The results are the same bits whatever the number of threads and on every x86 machine, in 32 and
 * 64 bits. With the same start, seed and restarts they are those of the Python package's vexo.kmeans.
 *
 * Errors are thrown, never reported by exiting or aborting the process: vexo::invalid_argument for arguments
 * the call cannot take (the message names the argument and, for data, the row), vexo::memory_error when memory
 * for the call cannot be had (the message names the block). Both are vexo::error, a std::runtime_error. An
 * exception thrown by the observer passes through the call unchanged. Either way the call releases everything
 * it obtained.
 *
 * Threads. A call may use several threads; it starts them and ends them before it returns. Calls on different
 * threads are independent.
 */
#ifndef VEXO_VEXO_H
#define VEXO_VEXO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo {

/* Every failure of a call of this interface. */
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* Memory for the call could not be had. */
class memory_error : public error {
public:
    using error::error;
};

/* An argument the call cannot take: the message says which and why. */
class invalid_argument : public error {
public:
    using error::error;
};

/* Where the first run's centers come from; every restart starts from points drawn at random, or from a k-means++
 * draw when init is kmeanspp. */
enum class start {
    origin,   /* every center at the origin (the programs' start) */
    random,   /* `clusters` distinct points of X, drawn with the seed (with weights: each in proportion to its
               * weight among the points left, never one of weight 0 while another is left) */
    kmeanspp, /* greedy k-means++ from the seed: 2 + floor(ln clusters) candidates a step */
    given     /* the centers passed as `initial` */
};

/* How the kept run ended. */
enum class run_end {
    converged,        /* a pass moved no point and re-seeded no cluster */
    pass_limit,       /* max_passes passes, then every point assigned to its nearest center */
    repeated_state,   /* the state deciding the next pass repeated an earlier one, with no re-seeding between */
    duplicate_seeds,  /* a cluster was empty and re-seeding could only duplicate a center */
    endless_collapse, /* the data are so tight that centers always coincide (proven) */
    lasting_collapse, /* clusters kept collapsing onto their points for a long wait (measured, not proven) */
    no_draw_ends,     /* clusters kept collapsing and no sequence of re-seeding draws ends the run (explored) */
    drifting_means    /* the passes repeated every decision while the means drifted by rounding (measured) */
};

/* Whether a run that ended so ended by a measured rule: it might have ended by itself later. */
inline bool measured(run_end how)
{
    return how == run_end::lasting_collapse || how == run_end::drifting_means;
}

struct kmeans_parameters {
    unsigned clusters = 1;
    unsigned max_passes = 0; /* passes per run; 0: none, the run ends by itself or by a rule of run_end */
    unsigned restarts = 0;   /* runs besides the first */
    start init = start::origin;
    /* The seed of the call's own random numbers (the process-wide rand() is neither read nor advanced).
     * 1 gives the draws of the programs, whose rand() is never seeded, and of the Python package's
     * random_state=1; 0 gives those of 1 from the second on. */
    std::uint32_t seed = 1;
    unsigned threads = 0;      /* 0: VEXO_THREADS, or else the CPUs the process may use */
    bool lower_bounds = true;  /* false: the runs go without the n x clusters lower-bound matrix (less memory) */
    /* n weights, one per point, or null: every point weighs 1. A point's weight scales its part in the means,
     * the sse and the k-means++ draws; a point of weight 0 counts for nothing there (a cluster whose members
     * all weigh 0 keeps its center). Weights of 1 give the results of none, bit for bit. Read during the call
     * only. */
    const double* weights = nullptr;
    /* Called on the calling thread after every pass of every run: the run (0-based), the pass (0-based) and
     * the points that changed cluster in it (every point in pass 0). May be empty. */
    std::function<void(unsigned run, unsigned pass, unsigned changes)> observer;
};

struct kmeans_result {
    std::vector<double> centers;           /* clusters x dims, point after point */
    std::vector<std::uint32_t> assignment; /* the cluster of every point */
    double sse = 0.0;                      /* sum of squared distances of the points to their centers (each
                                            * times its point's weight) */
    unsigned passes = 0;                   /* passes of the kept run (0: none needed, clusters == n) */
    bool used_lower_bounds = true;         /* false when the kept run went without the lower-bound matrix */
    run_end ended = run_end::converged;    /* how the kept run ended */
    unsigned kept_run = 0;                 /* which run was kept, 0-based */
};

/* Clusters the n points of X (dims coordinates each) into p.clusters clusters: 1 + p.restarts runs, the one of
 * the lowest sse kept (of equal ones the earliest). `initial` holds p.clusters centers when p.init is
 * start::given and is otherwise ignored. Throws invalid_argument when X is null, dims or n is 0, clusters is 0
 * or above n, a coordinate is not finite or too large for its squared distances to be summed (about
 * 0.5 * sqrt(DBL_MAX / dims)), a weight is negative or not finite, no weight is above 0, the weights' total is
 * so large that a weighted mean could overflow, or VEXO_THREADS is unusable. */
kmeans_result kmeans(const double* X, unsigned dims, unsigned n, const kmeans_parameters& p,
                     const double* initial = nullptr);

/* The nearest of the k centers to each of the n points of X, by exhaustive search (of equally near centers the
 * lowest index), on `threads` threads (0: as kmeans_parameters::threads). */
std::vector<std::uint32_t> assign(const double* X, unsigned dims, unsigned n, const double* centers, unsigned k,
                                  unsigned threads = 0);

} // namespace vexo

#endif
