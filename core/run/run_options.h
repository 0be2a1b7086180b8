/* The options of a run and of the entry with restarts, for callers inside the project (tests, benchmarks,
 * the Python package): which lower bounds, fast or plain steps, the end rule, a pass cap for tests, how the
 * run ended, which random source, who watches the progress. */
#ifndef VEXO_RUN_OPTIONS_H
#define VEXO_RUN_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "random_source.h"
#include "thread_count.h"

namespace vexo {

/* How a run ended: the ends of vexo.h's run_end, in its order, and the project's own pass_cap and stopped. */
enum class run_ending {
    converged,        /* a pass moved no point and re-seeded no cluster */
    pass_limit,       /* maxiter passes, then the exhaustive assignment */
    repeated_state,   /* the state deciding the next pass repeated one of an earlier pass, with no re-seeding */
    duplicate_seeds,  /* a cluster was empty and re-seeding could only duplicate a center */
    endless_collapse, /* the data, or each of fewer clumps than clusters, are so tight that centers always
                       * coincide, and no point stays at the origin */
    lasting_collapse, /* clusters kept collapsing onto their points for the wait of collapse_wait, neither the
                       * clumps nor the draws' exploration proving it endless (not proven) */
    no_draw_ends,     /* clusters kept collapsing and no sequence of re-seeding draws lets the run end (explored) */
    drifting_means,   /* the passes kept repeating every decision, the running means drifting by rounding, the
                       * bounds rising and falling (not proven) */
    pass_cap,         /* pass_cap passes (tests only) */
    stopped           /* the caller asked the run to stop (run_options.stop), then the exhaustive assignment */
};

/* Observer of the runs, called on the calling thread; either function may be null. */
struct progress_observer {
    /* After every pass of run `run` (0-based) of `runs`: its number (0-based) and the number of points that
     * changed clusters in it (every point in pass 0; moves and re-seeds later). */
    void (*after_pass)(void* context, unsigned run, unsigned runs, unsigned pass, unsigned changes);
    /* Once per run that goes without lower bounds because their memory did not fit or could not be had:
     * the size of the block that failed, in bytes (saturated at 2^64 - 1). */
    void (*without_lower_bounds)(void* context, unsigned run, unsigned runs, std::uint64_t bytes);
    void* context;
    /* Once per run that ends by a measured rule rather than by itself or a proof (measured_end): how, and
     * after how many passes. */
    void (*measured_end)(void* context, unsigned run, unsigned runs, run_ending how, unsigned passes) = nullptr;
    /* Before the first pass of every run, its initial centers in place. */
    void (*before_run)(void* context, unsigned run, unsigned runs) = nullptr;
};

/* Whether a run that ended so ended by a measured rule: it might have ended by itself, later. */
inline bool measured_end(run_ending how)
{
    return how == run_ending::lasting_collapse || how == run_ending::drifting_means;
}

struct run_options {
    /* false: the run proceeds exactly as when the lower-bound matrix cannot be obtained */
    bool use_lower_bounds = true;
    /* false: the plain algorithm, which need not end: give a pass_cap */
    bool end_rule = true;
    unsigned pass_cap = 0;    /* 0: none; else stop after that many passes (tests only) */
    run_ending* ended = nullptr; /* out: how the run ended, when not null */
    unsigned* passes = nullptr; /* out: how many passes it made, when not null */
    /* false: every step is the plain reference (one distance at a time, bounds updated eagerly); the run then
     * gives what the fast run gives, bit for bit, and serves as its oracle */
    bool fast = true;
    random_source random = process_rand();
    const progress_observer* progress = nullptr; /* null: nothing is reported */
    unsigned run = 0, runs = 1;                  /* this run's place among the runs of a kmeans call */
    /* Threads a call may use (1: none is started, the one-thread path). The per-point work of every pass is
     * split over them; the result is the same, bit for bit, for any number. */
    unsigned threads = 1;
    /* Points per chunk of that work; a problem too small to give every thread a chunk uses fewer threads, and
     * mean updates of fewer than 64 coordinates per chunk point stay on the calling thread. Tests make it
     * small, so that small problems are split too. */
    std::size_t chunk_points = 512;
    /* A thread's least share of a pass's work, counted as points * centers * dims: a smaller problem runs on
     * fewer threads, since waking them would cost more than they take off. Tests make it 0, so that small
     * problems are split too. */
    unsigned long long min_thread_work = min_work_per_thread;
    /* When set, kmeans_options stores here the index (0-based) of the run whose result it keeps; 0 also when
     * no run was needed (no more points than clusters). */
    unsigned* kept_run = nullptr;
    /* The budget of an exploration of draws at a lasting collapse (draw_exploration.h), in point-center pairs
     * of the passes it tries: beyond it the run ends by the measured rule. Tests raise it to prove more. */
    unsigned long long exploration_searches = 1ull << 21;
    /* The work after which a collapse that no proof ends ends the run by the measured rule, in operations
     * (point-center-dimension products, draw_exploration.h's collapse_pass_work) of its collapsed passes:
     * 2^33, some 5 s of one core. A run of 100 points in one dimension so waits a million passes, one of
     * 2,000 points in 100 dimensions some hundreds. Until then the run goes on. */
    unsigned long long lasting_collapse_work = 1ull << 33;
    /* One weight per point (non-negative, finite, not all 0: refused_weights), or null: every point weighs 1.
     * A point's weight scales its part in the means and the sse; weights of 1 give the unweighted bits. */
    const double* weights = nullptr;
    /* At most so many collapsed passes of that wait: 2^20, beyond the million passes within which small
     * collapsing runs have been seen to end by themselves. A pass also costs a fixed time that the work above
     * does not count (and, across ranks, the exchanges of a pass), so tiny runs would otherwise wait tens of
     * millions of passes. Tests lower it. */
    unsigned lasting_collapse_passes = 1u << 20;
    /* Read at every pass boundary of a run, before its first pass and after each (null: never); the observer
     * may set it. Once it holds true the run ends there as at a pass limit: every point goes to its nearest
     * center and the sse is that assignment's (run_ending::stopped). A run that ended by itself at that pass
     * keeps its own end. */
    const bool* stop = nullptr;
};

/* kmeans_run with the options above. maxiter as there (0: no limit). With a pass limit the end rules do not
 * apply: the run ends at the limit (or by itself) exactly as the plain algorithm does. A run stopped by pass_cap
 * keeps the centers of its last center update and the assignment of its last pass. The run starts its own
 * threads when options.threads asks for more than one. */
double kmeans_run_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                          unsigned nclus, unsigned maxiter, const run_options& options);

/* kmeans_run with the choice of the optional n*k lower-bound matrix made by the caller: with
 * use_lower_bounds false the run proceeds exactly as when that matrix cannot be obtained. */
double kmeans_run_bounds(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, bool use_lower_bounds);

/* kmeans with every run made with `options` (their run and runs fields are set per run); the threads are
 * started once and serve every run. */
double kmeans_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned maxiter, unsigned restarts, const run_options& options);

} // namespace vexo

#endif
