/* One k-means run as a state object: the working arrays of the run and one function per step, written once
 * over the steps in which the plain reference of vexo_kmeans.cpp and its fast devices differ (run_steps.h),
 * which give the same bits. */
#ifndef VEXO_RUN_H
#define VEXO_RUN_H

#include <memory>

#include "blocked_centers.h"
#include "cluster_moves.h"
#include "draw_exploration.h"
#include "end_rule.h"
#include "first_pass_gemm.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"
#include "memory.h"
#include "rank_seam.h"
#include "run_options.h"
#include "thread_pool.h"

namespace vexo {

struct fast_steps;
struct plain_steps;

/* The threads of one kmeans call: the pool is made when its first run has obtained its memory, so that a run
 * that cannot have it fails before any thread takes address space (8 MB of stack each), of at most `worth`
 * threads (what the run's problem can use), then shared by every run of the call, whose problems are of one
 * size, and joined when the call ends. */
class call_threads {
public:
    explicit call_threads(unsigned threads) : threads_(threads) {}
    thread_pool& pool(unsigned worth)
    {
        if (!pool_)
            pool_.reset(new thread_pool(worth < threads_ ? worth : threads_));
        return *pool_;
    }

private:
    unsigned threads_;
    std::unique_ptr<thread_pool> pool_;
};

/* A pass runs center_distances, merge, first_assignment (pass 0) or later_assignment, the end rules that look
 * at empty clusters, empty_clusters, the end test of a pass that changed nothing, center_update, bound_update,
 * the pass limit and the end rule of a repeated state, in this order; fast and plain runs apply the same end
 * rules at the same places. The per-point work of an assignment step
 * (search_first, search_later over a range of points) reads only state fixed before the pass and writes only
 * that point's entries (assignment, upper bound, lower-bound row and its lazy count), so ranges of points may
 * be searched apart; the cluster means and counts are then moved in index order within every cluster, the
 * clusters side by side (join_first, apply_moves: cluster_moves.h); the merge and the re-seeding run in index
 * order. The ranges run on the threads of `pool`, each with blocked distance scratch of its own (per worker);
 * every other per-point step (bound updates, the terms of the sse) is split the same way, and whatever
 * crosses points (counts, sums) is combined in index order. A run may hold one rank's points of a distributed
 * job: whatever crosses ranks goes through its seam (rank_seam.h), which in one process does nothing. */
class run_state {
public:
    /* X, assignment and nof_points: this rank's points, the rest of all ranks' through `seam`. */
    run_state(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points, unsigned nclus,
              unsigned maxiter, const run_options& options, call_threads& threads, rank_seam& seam = one_process());
    /* The passes; returns the sse of the final assignment. */
    double run();

    /* The state of a later pass just before its re-seeding, packed as the exploration of draws holds it
     * (draw_exploration.h). */
    std::size_t state_bytes() const;
    void save_state(unsigned char* out);
    /* Takes a saved state as its own (a run made for the purpose, without end rules). */
    void load_state(const unsigned char* in);
    /* From the state before re-seeding, with the points of `script` as the seeds: the rest of the pass and, if
     * the run does not end, the next pass up to its re-seeding. True when the pass ended the run (it moved
     * no point and re-seeded no cluster). */
    bool continue_from_reseeding(draw_script& script);
    bool with_lower_bounds() const { return lower_bound != nullptr; }

private:
    /* The steps that differ between a fast and a plain run are those of Steps (run_steps.h), which the run
     * takes once, where it starts. */
    friend struct fast_steps;
    friend struct plain_steps;
    template <class Steps>
    void obtain_blocks(call_threads& threads);
    void obtain_lazy_bounds();
    void obtain_search_blocks();
    template <class Steps>
    double passes();
    template <class Steps>
    bool continue_passes(draw_script& script);
    template <class Steps>
    void search_pass();
    void move_centers();
    template <class Steps>
    void merge();
    bool merge_in_index_order();
    bool merge_as_reference();
    template <class Steps>
    void first_assignment();
    void search_first(unsigned begin, unsigned end, unsigned worker);
    void join_first();
    template <class Steps>
    void later_assignment();
    template <class Steps>
    void search_later(unsigned begin, unsigned end);
    void apply_moves();
    bool ends_before_reseeding();
    template <class Steps>
    void empty_clusters();
    unsigned first_qualifying_of_permutation();
    unsigned scripted_seed();
    run_ending collapse_verdict();
    template <class Steps>
    bool ends_after_pass();
    void center_update();
    bool keeps_center(unsigned j);
    void bound_update();
    void nearest_by_devices();
    double final_sse();
    /* body(begin, end, worker) over every range of points, on the pool. */
    template <class Body>
    void over_points(Body&& body);
    void clear_lower_bound_column(unsigned j);
    template <class T>
    buffer<T> obtain_block(std::size_t count, bool zero, const char* message) const;
    void report_without_lower_bounds(std::uint64_t bytes) const;
    static void settle_lower_bounds(void* state);

    double* CX;
    const double* X;
    unsigned* assignment;
    const unsigned dims, nof_points, nclus, maxiter;
    const run_options options;
    const kernel_table& kernels;
    rank_seam& seam;
    thread_pool* pool = nullptr; /* the call's, once the run has its memory */

    buffer<double> cluster_means;
    buffer<unsigned> cluster_count;
    buffer<unsigned> old_assignment;
    buffer<float> lower_bound;
    buffer<float> half_cluster_distance;
    buffer<float> cluster_separation;
    buffer<float> cluster_drift;
    buffer<double> upper_bound;
    buffer<bool> cluster_changed;
    /* The merge works on a copy of the member counts: cluster_count stays the number of members averaged in
     * cluster_means, which the assignment step then moves one by one. */
    buffer<unsigned> merge_count, merged_into, merge_members, merge_own;
    buffer<bool> merge_moved, merge_flags;
    buffer<unsigned> merge_before; /* the plain merge's view of the assignment before it */
    /* A weighted run's weight per cluster and members of positive weight (cluster_weights), of the running
     * means and of the merge's copy; unweighted, `weights` and `merge_weights` have no point weights. */
    buffer<double> weight_sum, merge_weight_sum;
    buffer<unsigned> weighed, merge_weighed;
    cluster_weights weights, merge_weights;
    buffer<bool> seeded; /* a weighted run's clusters re-seeded in this pass */
    buffer<float> drift_rows;
    buffer<unsigned> rows_applied;
    lazy_lower_bounds lazy;
    bool lazy_bounds = false; /* the lower bounds take the bound update lazily */
    blocked_centers blocked;  /* empty when it could not be had: the searches go one distance at a time */
    cluster_moves moves;      /* the mean updates by cluster, with more than one thread */
    product_search product_searches; /* held instead of `blocked` where the searches over every center take
                                      * their distances from a matrix product */

    unsigned pass = 0;
    unsigned changes = 0;

    /* The end rules (end_rule.h), which apply to runs without a pass limit. */
    const bool end_rules;
    run_arrays end_view{};                         /* the arrays as the end rules read them */
    std::unique_ptr<repeated_state_check> repeated_state; /* over end_view, once the arrays are had */
    std::unique_ptr<repeated_state_check> drifting_state; /* the same cycles but for the drift of the means */
    int fewer_distinct = -1;                       /* whether X holds fewer distinct points than clusters */
    int endless_collapse = -1;                     /* whether the data alone prove a collapse endless */
    collapse_watch collapse;
    draw_script* script = nullptr; /* the seeds of an exploration, instead of draws */
    bool reseeded = false; /* a point was re-seeded in this pass */
    run_ending ended = run_ending::converged;
};

/* kmeans_run_options on the threads of the call, which its runs share. */
double run_on_threads(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned maxiter, const run_options& options, call_threads& threads,
                      rank_seam& seam = one_process());

/* compute_sserror's sum of given terms (term p: the square of point p's distance to its center), in index
 * order; it sits beside compute_sserror in vexo_kmeans.cpp and shares its assertion. */
double sum_of_squared_errors(const double* terms, unsigned nof_points);

/* The threads of a call with these options for nof_points points: threads_for_items of options.threads. */
unsigned pool_threads(const run_options& options, unsigned nof_points);

} // namespace vexo

#endif
