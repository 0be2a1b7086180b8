/* One k-means run as a state object (run.h): the algorithm, step by step, written once over the steps in which
 * the plain reference and its fast devices differ (run_steps.h). */
#undef NDEBUG
#include <cassert>

#include "run.h"

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "end_rule.h"
#include "exact.h"
#include "fast_search.h"
#include "permutation_scan.h"
#include "run_steps.h"
#include "thread_count.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

/* The byte size of a*b elements of T in 64 bits, saturated, for the progress observer: the size the block
 * would have, even where a*b does not fit a size_t (the 32-bit build). */
template <class T>
std::uint64_t bytes_of(std::uint64_t a, std::uint64_t b = 1)
{
    if (a != 0 && b > UINT64_MAX / sizeof(T) / a)
        return UINT64_MAX;
    return a * b * sizeof(T);
}

} // namespace

/* The seam of one process: every step as it stands. */
void rank_seam::obtained(bool ok, const char* message) const
{
    if (!ok)
        kmeans_error(message);
}

float* rank_seam::lower_bound_rows(unsigned points, unsigned nclus, std::uint64_t& untold) const
{
    const std::size_t count = elements(points, nclus);
    float* rows = nullptr;
    if (count <= SIZE_MAX / sizeof(float) && fits_available_memory(count * sizeof(float)))
        rows = obtain<float>(count, true);
    untold = rows ? 0 : bytes_of<float>(points, nclus);
    return rows;
}

bool rank_seam::lower_bound_bookkeeping(unsigned points, unsigned nclus, float*& history, unsigned*& applied,
                                        std::uint64_t& untold) const
{
    history = obtain<float>(elements(drift_history, nclus), false);
    applied = obtain<unsigned>(points, true);
    if (history && applied)
        return true;
    untold = history ? bytes_of<unsigned>(points) : bytes_of<float>(drift_history, nclus);
    std::free(history);
    std::free(applied);
    history = nullptr;
    applied = nullptr;
    return false;
}

bool rank_seam::reseed(const double* X, unsigned dims, const unsigned* assignment, const unsigned* counts,
                       unsigned points, const random_source& random, unsigned& own, const double*& x, unsigned& from)
{
    own = reseed_point(assignment, counts, points, random);
    if (own == points)
        return false;
    x = row(X, own, dims);
    from = assignment[own];
    return true;
}

double rank_seam::sum_of_squared_errors(const double* terms, unsigned points) const
{
    return vexo::sum_of_squared_errors(terms, points);
}

rank_seam& one_process()
{
    static rank_seam seam;
    return seam;
}

template <class T>
buffer<T> run_state::obtain_block(std::size_t count, bool zero, const char* message) const
{
    buffer<T> b(obtain<T>(count, zero));
    seam.obtained(b != nullptr, message);
    return b;
}

run_state::run_state(double* CX_, const double* X_, unsigned* assignment_, unsigned dims_, unsigned nof_points_,
                     unsigned nclus_, unsigned maxiter_, const run_options& options_, call_threads& threads,
                     rank_seam& seam_)
    : CX(CX_), X(X_), assignment(assignment_), dims(dims_), nof_points(nof_points_), nclus(nclus_),
      maxiter(maxiter_), options(options_), kernels(active_kernels()), seam(seam_),
      end_rules(options_.end_rule && maxiter_ == 0)
{
    with_steps(options, [&](auto steps) { obtain_blocks<decltype(steps)>(threads); });
}

/* The run's blocks and those of its steps, in one order for every rank; the pool once they are had. */
template <class Steps>
void run_state::obtain_blocks(call_threads& threads)
{
    const std::size_t k = nclus;
    cluster_means = obtain_block<double>(elements(k, dims), true, "Failed to allocate mem for Cluster points");
    cluster_count = obtain_block<unsigned>(k, true, "Failed to allocate mem for cluster count");
    if (CX == NULL)
        kmeans_error("Failed to allocate mem for assignment");
    old_assignment = obtain_block<unsigned>(nof_points, false, "Failed to allocate mem for temp assignment");
    if (options.use_lower_bounds) {
        /* The optional n*k lower-bound matrix; without it the run goes on with the other bounds. */
        std::uint64_t untold = 0;
        lower_bound.reset(seam.lower_bound_rows(nof_points, nclus, untold));
        if (!lower_bound && untold != 0)
            report_without_lower_bounds(untold);
    }
    half_cluster_distance =
        obtain_block<float>(elements(k, k), true, "Failed to allocate mem for cluster-cluster distance");
    cluster_separation = obtain_block<float>(k, false, "Failed to allocate mem for assignment");
    cluster_drift = obtain_block<float>(k, false, "Failed to allocate mem for bound points-nearest cluster");
    upper_bound = obtain_block<double>(nof_points, false, "Failed to allocate mem for bound points-clusters");
    cluster_changed = obtain_block<bool>(k, false, "Failed to allocate mem for variable cluster_changed");
    merge_count = obtain_block<unsigned>(k, false, "Failed to allocate mem for merge counts");
    merged_into = obtain_block<unsigned>(k, false, "Failed to allocate mem for merge counts");
    merge_moved = obtain_block<bool>(k, false, "Failed to allocate mem for merge counts");
    merge_flags = obtain_block<bool>(k, false, "Failed to allocate mem for merge counts");
    merge_members = obtain_block<unsigned>(k, false, "Failed to allocate mem for merge counts");
    Steps::obtain_merge_blocks(*this);
    if (options.weights) {
        weight_sum = obtain_block<double>(k, true, "Failed to allocate mem for cluster weights");
        weighed = obtain_block<unsigned>(k, true, "Failed to allocate mem for cluster weights");
        merge_weight_sum = obtain_block<double>(k, false, "Failed to allocate mem for cluster weights");
        merge_weighed = obtain_block<unsigned>(k, false, "Failed to allocate mem for cluster weights");
        seeded = obtain_block<bool>(k, true, "Failed to allocate mem for cluster weights");
        weights = {options.weights, weight_sum.get(), weighed.get()};
        merge_weights = {options.weights, merge_weight_sum.get(), merge_weighed.get()};
    }
    seam.obtain_own_blocks(dims);

    for (unsigned p = 0; p < nof_points; ++p)
        upper_bound[p] = DBL_MAX;
    for (unsigned j = 0; j < nclus; ++j)
        cluster_changed[j] = true;

    Steps::obtain_bound_blocks(*this);
    pool = &threads.pool(threads_for_problem(options.threads, nof_points, nclus, dims, options.chunk_points,
                                               options.min_thread_work));
    Steps::obtain_search_blocks(*this);

    end_view = {X,
                CX,
                cluster_means.get(),
                cluster_count.get(),
                assignment,
                upper_bound.get(),
                lower_bound.get(),
                half_cluster_distance.get(),
                cluster_changed.get(),
                dims,
                nof_points,
                nclus,
                lazy_bounds ? settle_lower_bounds : nullptr,
                this};
    repeated_state.reset(new repeated_state_rule(end_view, seam, false));
    drifting_state.reset(new repeated_state_rule(end_view, seam, true));
}

/* The bookkeeping of the lower bounds' delayed updates, as optional as the bounds themselves. */
void run_state::obtain_lazy_bounds()
{
    if (!lower_bound)
        return;
    float* history = nullptr;
    unsigned* applied = nullptr;
    std::uint64_t untold = 0;
    if (seam.lower_bound_bookkeeping(nof_points, nclus, history, applied, untold)) {
        drift_rows.reset(history);
        rows_applied.reset(applied);
        lazy.history = drift_rows.get();
        lazy.applied = rows_applied.get();
        lazy.widen = kernels.widen;
        lazy_bounds = true;
    } else {
        if (untold != 0)
            report_without_lower_bounds(untold);
        lower_bound.reset();
    }
}

/* For the searches that need (nearly) every distance, the first assignment and the final one after the pass
 * limit: the products' arrays where the dimension makes the product worth it, else (or when they cannot be
 * had) the centers in blocks and, per thread, one point's distances to all of them. The moves' scratch where
 * there are threads to share them. */
void run_state::obtain_search_blocks()
{
#if VEXO_PRODUCT_SEARCH
    if (dims >= product_search_min_dims)
        product_searches.obtain(dims, nclus, pool->size());
#endif
    if (!product_searches)
        blocked.obtain(dims, nclus, pool->size());
    if (pool->size() > 1)
        moves.obtain(nof_points, nclus, elements(options.chunk_points, 64));
}

void plain_steps::obtain_merge_blocks(run_state& run)
{
    run.merge_before =
        run.obtain_block<unsigned>(run.nof_points, false, "Failed to allocate mem for merge counts");
}

void fast_steps::obtain_merge_blocks(run_state& run)
{
    run.merge_own = run.obtain_block<unsigned>(run.nclus, false, "Failed to allocate mem for merge counts");
}

/* A weighted run's state holds its clusters' weights after the rest. */
std::size_t run_state::state_bytes() const
{
    const std::size_t weighted = options.weights ? (sizeof(double) + sizeof(unsigned)) * std::size_t(nclus) : 0;
    return pass_state_bytes(dims, nof_points, nclus, lower_bound != nullptr) + weighted;
}

void run_state::save_state(unsigned char* out)
{
    if (lazy_bounds)
        settle_lower_bounds(this);
    pack_pass_state(end_view, changes != 0, out);
    if (options.weights) {
        unsigned char* at = out + pass_state_bytes(dims, nof_points, nclus, lower_bound != nullptr);
        std::memcpy(at, weight_sum.get(), sizeof(double) * nclus);
        std::memcpy(at + sizeof(double) * nclus, weighed.get(), sizeof(unsigned) * nclus);
    }
}

void run_state::load_state(const unsigned char* in)
{
    changes = unpack_pass_state(end_view, in) ? 1 : 0;
    if (options.weights) {
        const unsigned char* at = in + pass_state_bytes(dims, nof_points, nclus, lower_bound != nullptr);
        std::memcpy(weight_sum.get(), at, sizeof(double) * nclus);
        std::memcpy(weighed.get(), at + sizeof(double) * nclus, sizeof(unsigned) * nclus);
    }
    if (lazy_bounds)
        for (unsigned q = 0; q < nof_points; ++q)
            lazy.applied[q] = lazy.updates;
    if (pass == 0)
        pass = 1;
}

bool run_state::continue_from_reseeding(draw_script& s)
{
    return with_steps(options, [&](auto steps) { return continue_passes<decltype(steps)>(s); });
}

template <class Steps>
bool run_state::continue_passes(draw_script& s)
{
    script = &s;
    s.used = 0;
    empty_clusters<Steps>();
    script = nullptr;
    if (changes == 0)
        return true;
    move_centers();
    ++pass;
    search_pass<Steps>();
    return false;
}

/* Steps 1 to 3 of a pass: center distances (step 1: half distances between centers, for every pair with a
 * flagged center, and the separations), merge, assignment. */
template <class Steps>
void run_state::search_pass()
{
    Steps::center_distances(*this, cluster_changed.get());
    merge<Steps>();
    if (pass == 0)
        first_assignment<Steps>();
    else
        later_assignment<Steps>();
}

/* Steps 6 to 8 of a pass that goes on: centers to their means, bounds widened by the drifts. */
void run_state::move_centers()
{
    center_update();
    bound_update();
}

/* Every row of the lower bounds brought up to date with its delayed updates, for the end rule's comparison. */
void run_state::settle_lower_bounds(void* state)
{
    run_state& s = *static_cast<run_state*>(state);
    for (unsigned q = 0; q < s.nof_points; ++q)
        s.lazy.catch_up(s.lower_bound.get() + static_cast<std::size_t>(q) * s.nclus, q, s.nclus);
}

template <class Body>
void run_state::over_points(Body&& body)
{
    pool->parallel_for(nof_points, options.chunk_points, [&](std::size_t begin, std::size_t end, unsigned worker) {
        body(static_cast<unsigned>(begin), static_cast<unsigned>(end), worker);
    });
}

void run_state::report_without_lower_bounds(std::uint64_t bytes) const
{
    if (options.progress && options.progress->without_lower_bounds)
        options.progress->without_lower_bounds(options.progress->context, options.run, options.runs, bytes);
}

double run_state::run()
{
    return with_steps(options, [this](auto steps) { return passes<decltype(steps)>(); });
}

template <class Steps>
double run_state::passes()
{
    if (options.progress && options.progress->before_run)
        options.progress->before_run(options.progress->context, options.run, options.runs);
    const auto stop_requested = [&] { return options.stop && *options.stop; };
    if (stop_requested()) {
        /* Stopped before its first pass: the initial centers, every point to its nearest. */
        Steps::nearest_search(*this);
        ended = run_ending::stopped;
        if (options.ended)
            *options.ended = ended;
        if (options.passes)
            *options.passes = 0;
        return final_sse();
    }
    for (pass = 0;; ++pass) {
        search_pass<Steps>();
        bool end = ends_before_reseeding();
        if (!end) {
            empty_clusters<Steps>();
            end = changes == 0;
        }
        if (!end) {
            move_centers();
            end = ends_after_pass<Steps>();
        }
        if (options.progress && options.progress->after_pass)
            options.progress->after_pass(options.progress->context, options.run, options.runs, pass, changes);
        if (!end && stop_requested()) {
            Steps::nearest_search(*this);
            ended = run_ending::stopped;
            end = true;
        }
        if (end)
            break;
    }
    if (options.ended)
        *options.ended = ended;
    if (options.passes)
        *options.passes = pass + 1;
    if (measured_end(ended) && options.progress && options.progress->measured_end)
        options.progress->measured_end(options.progress->context, options.run, options.runs, ended, pass + 1);
    return final_sse();
}

/* compute_weighted_sserror of the final assignment: the terms side by side (in the upper bounds' place, which
 * the run no longer needs), their sum in index order. */
double run_state::final_sse()
{
    double* term = upper_bound.get();
    const double* w = options.weights;
    over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned p = begin; p < end; ++p) {
            const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
            term[p] = w ? product(w[p], product(d, d)) : product(d, d);
        }
    });
    return seam.sum_of_squared_errors(term, nof_points);
}

void plain_steps::center_distances(run_state& run, const bool* flags)
{
    compute_cluster_distances(run.half_cluster_distance.get(), run.cluster_separation.get(), run.CX, run.dims,
                              run.nclus, flags);
}

void fast_steps::center_distances(run_state& run, const bool* flags)
{
    compute_cluster_distances_fast(run.half_cluster_distance.get(), run.cluster_separation.get(), run.CX, run.dims,
                                   run.nclus, flags, run.pool);
}

/* Step 2: centers within 2e-6 of a lower one give their points to it (in CX, on a copy of the counts). */
template <class Steps>
void run_state::merge()
{
    const std::size_t k = nclus;
    bool* moved = merge_moved.get();
    std::memcpy(merge_count.get(), cluster_count.get(), sizeof(unsigned) * k);
    if (options.weights) {
        std::memcpy(merge_weight_sum.get(), weight_sum.get(), sizeof(double) * k);
        std::memcpy(merge_weighed.get(), weighed.get(), sizeof(unsigned) * k);
    }
    if (!Steps::merge_points(*this))
        return;
    /* The merge moved centers the bounds and center distances still place where they were: compute the
     * distances of the moved centers again, let no lower bound to them stand, and make the points of a moved
     * center search afresh. */
    for (unsigned j = 0; j < nclus; ++j)
        merge_flags[j] = cluster_changed[j] || moved[j];
    Steps::center_distances(*this, merge_flags.get());
    if (pass == 0)
        return;
    float* lb = lower_bound.get();
    over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned q = begin; q < end; ++q) {
            float* lbq = lb ? lb + static_cast<std::size_t>(q) * k : nullptr;
            if (lbq && lazy_bounds)
                lazy.catch_up(lbq, q, nclus);
            forget_moved_centers(moved, old_assignment[q], upper_bound[q], lbq, nclus);
        }
    });
}

/* The plain merge: remove_identical_clusters, the centers it moved told from the assignment before it. Tells,
 * for every cluster, the lower one it was merged into (nclus for none) and which centers moved. */
bool run_state::merge_as_reference()
{
    const std::size_t k = nclus;
    float* hcd = half_cluster_distance.get();
    bool* moved = merge_moved.get();
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
        for (unsigned i = 0; i < j && merged_into[j] == nclus; ++i)
            if (static_cast<double>(hcd[i * k + j]) <= slack)
                merged_into[j] = i;
    }
    std::memcpy(merge_before.get(), assignment, sizeof(unsigned) * nof_points);
    remove_identical_clusters(CX, hcd, X, merge_count.get(), merge_weights, assignment, dims, nclus, nof_points);
    bool any_moved = false;
    for (unsigned q = 0; q < nof_points; ++q)
        if (merge_before[q] != assignment[q])
            any_moved = moved[merge_before[q]] = moved[assignment[q]] = true;
    return any_moved;
}

/* The fast merge: for every pair i < j whose half distance is at most the slack, the points of j move into i
 * in index order (on every rank in turn, rows i and j and their counts handed on), on the copy of the counts.
 * merge_members counts the points of all ranks in every cluster, merge_own this rank's. Tells, for every
 * cluster, the lower one it was merged into (nclus for none) and which centers moved. */
bool run_state::merge_in_index_order()
{
    const std::size_t k = nclus;
    const float* hcd = half_cluster_distance.get();
    unsigned* counts = merge_count.get();
    unsigned* members = merge_members.get();
    unsigned* own = merge_own.get();
    bool* moved = merge_moved.get();
    std::memset(own, 0, sizeof(unsigned) * k);
    for (unsigned q = 0; q < nof_points; ++q)
        if (assignment[q] < nclus)
            ++own[assignment[q]];
    std::memcpy(members, own, sizeof(unsigned) * k);
    seam.add_counts(members, nclus);
    bool any_moved = false;
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
    }
    const std::size_t row_bytes = sizeof(double) * dims;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(hcd[i * k + j]) > slack)
                continue;
            if (merged_into[j] == nclus)
                merged_into[j] = i;
            if (members[j] > 0) {
                moved[i] = moved[j] = any_moved = true;
                /* A weighted run is one process's: its clusters' weights are not handed on. */
                seam.in_index_order({{row(CX, i, dims), row_bytes}, {row(CX, j, dims), row_bytes},
                                     {&counts[i], sizeof(unsigned)}, {&counts[j], sizeof(unsigned)}},
                                    [&] {
                                        unsigned left = own[j];
                                        for (unsigned q = 0; left > 0; ++q) {
                                            if (assignment[q] != j)
                                                continue;
                                            leave_cluster(j, CX, X, q, counts, merge_weights, dims);
                                            assignment[q] = i;
                                            join_cluster(i, CX, X, q, counts, merge_weights, dims);
                                            --left;
                                        }
                                    });
                own[i] += own[j];
                own[j] = 0;
            }
            members[i] += members[j];
            members[j] = 0;
        }
    }
    return any_moved;
}

/* Step 3 of pass 0: every point searched from center 0, then added to its cluster in index order. */
template <class Steps>
void run_state::first_assignment()
{
    Steps::first_search(*this);
    join_first();
    changes = seam.all_points(nof_points);
}

void plain_steps::first_search(run_state& run)
{
    double* ub = run.upper_bound.get();
    float* lb = run.lower_bound.get();
    const float* hcd = run.half_cluster_distance.get();
    run.over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned p = begin; p < end; ++p)
            run.assignment[p] =
                init_point_to_cluster(p, row(run.X, p, run.dims), run.CX, run.dims, run.nclus, ub, lb, hcd);
    });
}

void fast_steps::first_search(run_state& run)
{
#if VEXO_PRODUCT_SEARCH
    if (run.product_searches)
        run.product_searches.load(run.CX);
#endif
    if (run.blocked.blocked)
        run.blocked.load(run.CX);
    run.over_points([&](unsigned begin, unsigned end, unsigned worker) { run.search_first(begin, end, worker); });
}

void run_state::search_first(unsigned begin, unsigned end, unsigned worker)
{
    double* ub = upper_bound.get();
    float* lb = lower_bound.get();
    const float* hcd = half_cluster_distance.get();
#if VEXO_PRODUCT_SEARCH
    if (product_searches) {
        product_searches.init_range(X, begin, end, CX, hcd, ub, lb, assignment, worker);
        return;
    }
#endif
    for (unsigned p = begin; p < end; ++p) {
        const double* x = row(X, p, dims);
        if (blocked.blocked) {
            blocked.distances_of(x, kernels, worker);
            assignment[p] =
                init_point_with_distances(p, x, CX, dims, nclus, blocked.distances_for(worker), ub, lb, hcd);
        } else {
            assignment[p] = init_point_to_cluster(p, x, CX, dims, nclus, ub, lb, hcd);
        }
    }
}

void run_state::join_first()
{
    seam.in_index_order({{cluster_means.get(), sizeof(double) * elements(nclus, dims)},
                         {cluster_count.get(), sizeof(unsigned) * nclus}},
                        [&] {
        moves.join_all(assignment, X, cluster_means.get(), cluster_count.get(), weights, dims, nof_points, nclus,
                       pool);
    });
}

/* Step 3 of later passes: every point searched from its cluster, then the moves made in index order (within
 * every cluster, which is all the means can tell). */
template <class Steps>
void run_state::later_assignment()
{
    for (unsigned j = 0; j < nclus; ++j)
        cluster_changed[j] = false;
    changes = 0;
    over_points([this](unsigned begin, unsigned end, unsigned) { search_later<Steps>(begin, end); });
    apply_moves();
}

template <class Steps>
void run_state::search_later(unsigned begin, unsigned end)
{
    double* ub = upper_bound.get();
    float* lb = lower_bound.get();
    float* sep = cluster_separation.get();
    float* hcd = half_cluster_distance.get();
    lazy_lower_bounds* pending = lazy_bounds ? &lazy : nullptr;
    for (unsigned p = begin; p < end; ++p) {
        const double* x = row(X, p, dims);
        const unsigned m = old_assignment[p];
        assignment[p] = Steps::later_search(p, x, CX, dims, nclus, m, ub, sep, hcd, lb, pending, kernels);
    }
}

void run_state::apply_moves()
{
    unsigned own = 0;
    seam.in_index_order({{cluster_means.get(), sizeof(double) * elements(nclus, dims)},
                         {cluster_count.get(), sizeof(unsigned) * nclus}},
                        [&] {
        own = moves.move_all(assignment, old_assignment.get(), X, cluster_means.get(), cluster_count.get(), weights,
                             cluster_changed.get(), dims, nof_points, nclus, pool);
    });
    seam.any_flags(cluster_changed.get(), nclus);
    changes += seam.add_changes(own);
}

/* The end rules at the empty-cluster step: when re-seeding could only duplicate a center, when the data are too
 * tight for any k centers to stay apart (a merge and a move in every pass, whatever the draws), or when the
 * clusters have kept collapsing onto their points and no draws can end the run (explored; measured where the
 * states are too many to explore), the run ends here, each empty center on the center that took its points
 * over. */
bool run_state::ends_before_reseeding()
{
    if (!end_rules)
        return false;
    bool any_empty = false;
    for (unsigned j = 0; j < nclus && !any_empty; ++j)
        any_empty = cluster_count[j] == 0;
    if (any_empty && reseeding_only_duplicates(end_view, fewer_distinct, seam))
        ended = run_ending::duplicate_seeds;
    else if (pass > 0 && any_empty && collapse_never_ends(end_view, endless_collapse, seam))
        ended = run_ending::endless_collapse;
    else if (collapse.explore_now(collapsed_onto_points(end_view, any_empty, seam)))
        ended = collapse_verdict();
    if (ended == run_ending::converged)
        return false;
    place_empty_centers(end_view, merged_into.get(), old_assignment.get(), pass > 0, seam);
    return true;
}

/* Whether a collapse that has lasted so long is proven endless by its clumps (endless_collapse) or by exploring
 * every draw (no_draw_ends), or, unproven, has lasted collapse_wait and ends by the measured rule
 * (lasting_collapse); converged: the run goes on. */
run_ending run_state::collapse_verdict()
{
    return lasting_collapse_verdict(end_view, changes != 0, collapse, options, seam);
}

/* After the bound update: the pass limit (then the exhaustive assignment), a state that repeats with no
 * re-seeding in between (it repeats for ever; or, measured, repeats but for the drift of the running means),
 * the pass cap of tests. */
template <class Steps>
bool run_state::ends_after_pass()
{
    if (maxiter != 0 && pass + 1 >= maxiter) {
        Steps::nearest_search(*this);
        ended = run_ending::pass_limit;
        return true;
    }
    if (end_rules && repeated_state->after_pass(reseeded)) {
        ended = run_ending::repeated_state;
        return true;
    }
    if (end_rules && drifting_state->after_pass(reseeded)) {
        ended = run_ending::drifting_means;
        return true;
    }
    if (options.pass_cap != 0 && pass + 1 >= options.pass_cap) {
        ended = run_ending::pass_cap;
        return true;
    }
    return false;
}

/* Column j of every row of lower bounds set to 0. With lazy bounds the clear is an entry of the drift history
 * that each row takes when it next catches up (lazy_lower_bounds.h), equal bit for bit to this sweep. */
void run_state::clear_lower_bound_column(unsigned j)
{
    float* lb = lower_bound.get();
    if (!lb)
        return;
    if (lazy_bounds) {
        lazy.clear_column(j, nclus);
        return;
    }
    over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned q = begin; q < end; ++q)
            lb[static_cast<std::size_t>(q) * nclus + j] = 0.0f;
    });
}

bool plain_steps::reseed(run_state& run, unsigned& seed, const double*& x, unsigned& from)
{
    seed = run.first_qualifying_of_permutation();
    if (seed == run.nof_points)
        return false;
    x = row(run.X, seed, run.dims);
    from = run.assignment[seed];
    return true;
}

bool fast_steps::reseed(run_state& run, unsigned& seed, const double*& x, unsigned& from)
{
    return run.seam.reseed(run.X, run.dims, run.assignment, run.cluster_count.get(), run.nof_points,
                           run.options.random, seed, x, from);
}

/* The point a re-seed takes in the plain steps: the first entry of a fresh permutation whose cluster has two or
 * more members; nof_points when there is none. */
unsigned run_state::first_qualifying_of_permutation()
{
    buffer<unsigned> perm = obtain_or_fail<unsigned>(nof_points, "Failed to allocate mem for permutation");
    randperm_from(perm.get(), nof_points, options.random);
    const unsigned* count = cluster_count.get();
    for (unsigned i = 0; i < nof_points; ++i)
        if (count[assignment[perm[i]]] >= 2)
            return perm[i];
    return nof_points;
}

/* The seed an exploration gives: the script's choice among the points of clusters of two or more. */
unsigned run_state::scripted_seed()
{
    const unsigned* count = cluster_count.get();
    const unsigned i = script->used++;
    const unsigned want = i < script->given ? script->choice[i] : 0;
    unsigned found = 0, chosen = nof_points;
    for (unsigned p = 0; p < nof_points; ++p)
        if (count[assignment[p]] >= 2 && found++ == want)
            chosen = p;
    script->qualifying[i] = found;
    return chosen;
}

/* Step 4: every empty cluster, in index order, takes a random point from a cluster of two or more. */
template <class Steps>
void run_state::empty_clusters()
{
    unsigned* count = cluster_count.get();
    reseeded = false;
    for (unsigned j = 0; j < nclus; ++j) {
        if (count[j] != 0)
            continue;
        /* The first point of a fresh permutation whose cluster has two or more members, as the steps draw it;
         * in an exploration, the script's. */
        unsigned d = nof_points, from = nclus;
        const double* x = nullptr;
        if (script) {
            d = scripted_seed();
            if (d == nof_points)
                continue;
            x = row(X, d, dims);
            from = assignment[d];
        } else if (!Steps::reseed(*this, d, x, from)) {
            continue;
        }
        cluster_changed[from] = true;
        cluster_changed[j] = true;
        if (options.weights) {
            assert(d != nof_points); /* a weighted run is one process's: every seed is its own */
            leave_cluster(from, cluster_means.get(), X, d, count, weights, dims);
            join_cluster(j, cluster_means.get(), X, d, count, weights, dims);
            seeded[j] = true;
        } else {
            remove_point_from_cluster(from, cluster_means.get(), x, count, dims);
            add_point_to_cluster(j, cluster_means.get(), x, count, dims);
        }
        if (d != nof_points) { /* the seed is this rank's */
            assignment[d] = j;
            upper_bound[d] = 0.0;
        }
        clear_lower_bound_column(j);
        ++changes;
        reseeded = true;
    }
    /* Nothing reads a row of lower bounds between the re-seeds (the draws read the assignment and the counts):
     * their clears go into the history as one entry. */
    if (lazy_bounds)
        lazy.close_clears();
}

/* Step 6: every flagged center moves to its cluster's mean; its drift is the distance it moved. A cluster whose
 * members all weigh 0 has no mean and keeps its center, unless it was re-seeded: it then goes to its seed. */
bool run_state::keeps_center(unsigned j)
{
    return options.weights && weighed[j] == 0 && cluster_count[j] != 0 && !seeded[j];
}

void run_state::center_update()
{
    float* drift = cluster_drift.get();
    for (unsigned j = 0; j < nclus; ++j) {
        drift[j] = 0.0f;
        if (cluster_changed[j] && !keeps_center(j)) {
            drift[j] = static_cast<float>(compute_distance(row(CX, j, dims), row(cluster_means.get(), j, dims), dims));
            std::memcpy(row(CX, j, dims), row(cluster_means.get(), j, dims), sizeof(double) * dims);
        }
    }
    if (options.weights)
        std::memset(seeded.get(), 0, sizeof(bool) * nclus);
}

/* Steps 7 and 8: lower bounds lowered by the drifts (in float, not below 0), upper bounds raised by the drift
 * of their center, and the assignment kept as the next pass's start. */
void run_state::bound_update()
{
    const float* drift = cluster_drift.get();
    if (lazy_bounds)
        lazy.record(drift, nclus);
    float* lb = lazy_bounds ? nullptr : lower_bound.get();
    over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned q = begin; q < end; ++q) {
            if (lb) {
                float* lbq = lb + static_cast<std::size_t>(q) * nclus;
                for (unsigned j = 0; j < nclus; ++j) {
                    const float v = lbq[j] - drift[j];
                    lbq[j] = v < 0.0f ? 0.0f : v;
                }
            }
            upper_bound[q] += static_cast<double>(drift[assignment[q]]);
            old_assignment[q] = assignment[q];
        }
    });
}

/* Step 9: at the pass limit, every point goes to its nearest center, exhaustively. */
void plain_steps::nearest_search(run_state& run)
{
    run.over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned p = begin; p < end; ++p)
            run.assignment[p] =
                assign_point_to_cluster_ordinary(row(run.X, p, run.dims), run.CX, run.dims, run.nclus);
    });
}

void run_state::nearest_by_devices()
{
#if VEXO_PRODUCT_SEARCH
    if (product_searches) {
        product_searches.load(CX);
        over_points([&](unsigned begin, unsigned end, unsigned worker) {
            product_searches.nearest_range(X, begin, end, CX, assignment, worker);
        });
        return;
    }
#endif
    if (blocked.blocked)
        blocked.load(CX);
    over_points([&](unsigned begin, unsigned end, unsigned worker) {
        nearest_of_range(X, CX, dims, nclus, assignment, begin, end, blocked, worker, kernels);
    });
}

double run_on_threads(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned maxiter, const run_options& options, call_threads& threads,
                      rank_seam& seam)
{
    run_state state(CX, X, assignment, dims, nof_points, nclus, maxiter, options, threads, seam);
    return state.run();
}

unsigned pool_threads(const run_options& options, unsigned nof_points)
{
    return threads_for_items(options.threads, nof_points, options.chunk_points);
}

double kmeans_run_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                          unsigned nclus, unsigned maxiter, const run_options& options)
{
    call_threads threads(pool_threads(options, nof_points));
    return run_on_threads(CX, X, assignment, dims, nof_points, nclus, maxiter, options, threads);
}

double kmeans_run_bounds(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, bool use_lower_bounds)
{
    run_options options;
    options.use_lower_bounds = use_lower_bounds;
    return kmeans_run_options(CX, X, assignment, dims, nof_points, nclus, maxiter, options);
}

double kmeans_run(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                  unsigned nclus, unsigned maxiter)
{
    return kmeans_run_bounds(CX, X, assignment, dims, nof_points, nclus, maxiter, true);
}

} // namespace vexo
