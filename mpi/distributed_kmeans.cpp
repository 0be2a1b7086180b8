#include "distributed_kmeans.h"

#include "best_run.h"
#include "distributed_end_rules.h"
#include "end_rule.h"
#include "blocked_centers.h"
#include "bounds.h"
#include "exact.h"
#include "fast_search.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"
#include "memory.h"
#include "permutation_scan.h"
#include "random_keys.h"
#include "run.h"
#include "run_options.h"
#include "thread_count.h"
#include "thread_pool.h"

#include "kmeans_steps.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>


static_assert(RAND_MAX <= 0xFFFFFFFF, "random keys are packed with a point index into 64 bits");

int point_share::owner(unsigned point) const
{
    /* the last rank whose range starts at or before the point (ranks without points start where the next does) */
    const auto after = std::upper_bound(starts.begin(), starts.end() - 1, point);
    return static_cast<int>(after - starts.begin()) - 1;
}

namespace {

const double slack = 1e-6;
/* A rank's points go to its threads in the single process's chunks. */
const std::size_t chunk_points = run_options().chunk_points;

inline const double* row(const double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}
inline double* row(double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using array = std::unique_ptr<T[], free_deleter>;

/* count zero-filled elements on every rank, or the core's message and status 255 on every rank when any rank
 * cannot have its block. */
template <class T>
array<T> obtain(const ranks& r, std::size_t count, const char* message)
{
    T* block = nullptr;
    if (count <= SIZE_MAX / sizeof(T) - 1)
        block = static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T)));
    agree_on_rank(r, block != nullptr, message, 255, failure::stream::output_text);
    return array<T>(block);
}

/* The merge of coinciding centers of the run, over the points of all ranks: for every pair i < j whose half
 * distance is at most the slack, the points of j move into i in index order, so the ranks move theirs one after
 * the other with rows i and j handed on. `members` (global) and `local` count the points `assignment` gives to
 * every cluster. Tells, for every cluster, the lower one it was merged into (nclus for none) and which centers
 * moved. Returns whether any center moved. */
bool merge_identical_clusters(const ranks& r, const point_share& ps, double* means, const float* hcd,
                              unsigned* counts, unsigned* assignment, unsigned nclus, unsigned* members,
                              unsigned* local, unsigned* merged_into, bool* moved)
{
    const unsigned dims = ps.dims, nl = ps.count(r);
    const std::size_t k = nclus;
    std::memset(local, 0, sizeof(unsigned) * k);
    for (unsigned q = 0; q < nl; ++q)
        if (assignment[q] < nclus)
            ++local[assignment[q]];
    MPI_Allreduce(local, members, static_cast<int>(nclus), MPI_UNSIGNED, MPI_SUM, r.comm);
    bool any_moved = false;
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
    }
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(hcd[static_cast<std::size_t>(i) * k + j]) > slack)
                continue;
            if (merged_into[j] == nclus)
                merged_into[j] = i;
            if (members[j] > 0) {
                moved[i] = moved[j] = any_moved = true;
                const std::size_t row_bytes = sizeof(double) * dims;
                in_rank_order(r,
                              {{row(means, i, dims), row_bytes}, {row(means, j, dims), row_bytes},
                               {&counts[i], sizeof(unsigned)}, {&counts[j], sizeof(unsigned)}},
                              [&] {
                                  unsigned left = local[j];
                                  for (unsigned q = 0; left > 0; ++q) {
                                      if (assignment[q] != j)
                                          continue;
                                      remove_point_from_cluster(j, means, row(ps.X, q, dims), counts, dims);
                                      assignment[q] = i;
                                      add_point_to_cluster(i, means, row(ps.X, q, dims), counts, dims);
                                      --left;
                                  }
                              });
                local[i] += local[j];
                local[j] = 0;
            }
            members[i] += members[j];
            members[j] = 0;
        }
    }
    return any_moved;
}

/* The changed flags of all ranks' moves. */
void combine_flags(const ranks& r, bool* flags, unsigned nclus)
{
    MPI_Allreduce(MPI_IN_PLACE, flags, static_cast<int>(nclus), MPI_CXX_BOOL, MPI_LOR, r.comm);
}

/* One bound-accelerated run over the points of all ranks (kmeans_run). */
double distributed_run(const ranks& r, const point_share& ps, double* CX, unsigned* assignment, unsigned nclus,
                       unsigned maxiter, bool use_lower_bounds, const lower_bounds_report& without_lower_bounds,
                       vexo::call_threads& threads, run_end& ended, unsigned& passes)
{
    const unsigned dims = ps.dims, nl = ps.count(r), first = ps.first(r), n = ps.nof_points;
    const double* X = ps.X;
    const std::size_t k = nclus;

    array<double> cluster_means = obtain<double>(r, k * dims, "Failed to allocate mem for Cluster points");
    array<unsigned> cluster_count = obtain<unsigned>(r, k, "Failed to allocate mem for cluster count");
    array<unsigned> old_assignment = obtain<unsigned>(r, nl, "Failed to allocate mem for temp assignment");
    /* The lower bounds are optional: used when every rank has room for its rows, else by none. */
    array<float> lower_bound;
    if (use_lower_bounds)
        lower_bound.reset(obtain_lower_bound_rows(r, nl, nclus, without_lower_bounds));
    array<float> half_cluster_distance =
        obtain<float>(r, k * k, "Failed to allocate mem for cluster-cluster distance");
    array<float> cluster_separation = obtain<float>(r, k, "Failed to allocate mem for assignment");
    array<float> cluster_drift = obtain<float>(r, k, "Failed to allocate mem for bound points-nearest cluster");
    array<double> upper_bound = obtain<double>(r, nl, "Failed to allocate mem for bound points-clusters");
    array<bool> cluster_changed = obtain<bool>(r, k, "Failed to allocate mem for variable cluster_changed");
    array<unsigned> merge_count = obtain<unsigned>(r, k, "Failed to allocate mem for merge counts");
    array<unsigned> merged_into = obtain<unsigned>(r, k, "Failed to allocate mem for merge counts");
    array<bool> merge_moved = obtain<bool>(r, k, "Failed to allocate mem for merge counts");
    array<bool> merge_flags = obtain<bool>(r, k, "Failed to allocate mem for merge counts");
    array<unsigned> members = obtain<unsigned>(r, k, "Failed to allocate mem for merge counts");
    array<unsigned> local_members = obtain<unsigned>(r, k, "Failed to allocate mem for merge counts");
    array<double> seed = obtain<double>(r, dims + 1, "Failed to allocate mem for seed point");
    /* The lower bounds take the bound update lazily, as in kmeans_run (core/lazy_lower_bounds.h); without the
     * bookkeeping that needs, on any rank, every rank goes without the lower bounds, as kmeans_run does. */
    array<float> drift_rows;
    array<unsigned> rows_applied;
    if (lower_bound) {
        float* history = nullptr;
        unsigned* applied = nullptr;
        if (obtain_lower_bound_bookkeeping(r, nl, nclus, history, applied, without_lower_bounds)) {
            drift_rows.reset(history);
            rows_applied.reset(applied);
        } else {
            lower_bound.reset();
        }
    }
    vexo::lazy_lower_bounds lazy;
    lazy.history = drift_rows.get();
    lazy.applied = rows_applied.get();
    const vexo::kernel_table& kernels = vexo::active_kernels();
    lazy.widen = kernels.widen;
    const auto lb_row = [&](unsigned q) { return lower_bound.get() + static_cast<std::size_t>(q) * k; };

    /* The rank's threads, once its memory is had, as in kmeans_run: every step over this rank's points goes to
     * them in chunks, the means are moved cluster by cluster, each search has distance scratch per worker. */
    thread_pool& pool = threads.pool();
    const auto over_points = [&](auto&& body) {
        pool.parallel_for(nl, chunk_points, [&](std::size_t begin, std::size_t end, unsigned worker) {
            body(static_cast<unsigned>(begin), static_cast<unsigned>(end), worker);
        });
    };
    vexo::blocked_centers blocked; /* empty when it cannot be had: the searches go one distance at a time */
    blocked.obtain(dims, nclus, pool.size());
    vexo::cluster_moves moves;
    if (pool.size() > 1)
        moves.obtain(nl, nclus, vexo::elements(chunk_points, 64));

    float* lb = lower_bound.get();
    float* hcd = half_cluster_distance.get();
    float* sep = cluster_separation.get();
    double* ub = upper_bound.get();
    unsigned* count = cluster_count.get();
    double* means = cluster_means.get();
    bool* changed = cluster_changed.get();
    unsigned* old = old_assignment.get();
    for (unsigned p = 0; p < nl; ++p)
        ub[p] = DBL_MAX;
    for (unsigned j = 0; j < nclus; ++j)
        changed[j] = true;
    const std::size_t means_bytes = sizeof(double) * k * dims, count_bytes = sizeof(unsigned) * k;

    /* The end rules of runs that cannot end by themselves, for runs without a pass limit. */
    const bool end_rules = maxiter == 0;
    distributed_arrays arrays = {&r, &ps, CX, means, count, assignment, ub, lb, hcd, changed, nclus,
                                 [&] {
                                     over_points([&](unsigned begin, unsigned end, unsigned) {
                                         for (unsigned q = begin; q < end; ++q)
                                             lazy.catch_up(lb_row(q), q, nclus);
                                     });
                                 }};
    if (!lb)
        arrays.settle_lower_bounds = nullptr;
    distributed_repeated_state repeated_state(arrays), drifting_state(arrays, true);
    int fewer_distinct = -1;
    int endless_collapse = -1;
    vexo::collapse_watch collapse;
    for (unsigned pass = 0;; ++pass) {
        vexo::compute_cluster_distances_fast(hcd, sep, CX, dims, nclus, changed, &pool);
        std::memcpy(merge_count.get(), count, count_bytes);
        if (merge_identical_clusters(r, ps, CX, hcd, merge_count.get(), assignment, nclus, members.get(),
                                     local_members.get(), merged_into.get(), merge_moved.get())) {
            /* The merge moved centers the bounds still place where they were (as in kmeans_run). */
            for (unsigned j = 0; j < nclus; ++j)
                merge_flags[j] = changed[j] || merge_moved[j];
            vexo::compute_cluster_distances_fast(hcd, sep, CX, dims, nclus, merge_flags.get(), &pool);
            if (pass > 0) {
                const bool* moved = merge_moved.get();
                over_points([&](unsigned begin, unsigned end, unsigned) {
                    for (unsigned q = begin; q < end; ++q)
                        vexo::forget_moved_centers(moved, old[q], ub[q],
                                                   lb ? lb + static_cast<std::size_t>(q) * k : nullptr, nclus);
                });
            }
        }

        std::uint64_t changes = 0;
        if (pass == 0) {
            /* Every distance of a point from one kernel call over the centers in blocks, where there is room. */
            if (blocked.blocked)
                blocked.load(CX);
            over_points([&](unsigned begin, unsigned end, unsigned worker) {
                for (unsigned p = begin; p < end; ++p) {
                    const double* x = row(X, p, dims);
                    if (blocked.blocked) {
                        blocked.distances_of(x, kernels, worker);
                        assignment[p] = vexo::init_point_with_distances(p, x, CX, dims, nclus,
                                                                        blocked.distances_for(worker), ub, lb, hcd);
                    } else {
                        assignment[p] = init_point_to_cluster(p, x, CX, dims, nclus, ub, lb, hcd);
                    }
                }
            });
            in_rank_order(r, {{means, means_bytes}, {count, count_bytes}},
                          [&] { moves.join_all(assignment, X, means, count, dims, nl, nclus, &pool); });
            changes = n;
        } else {
            for (unsigned j = 0; j < nclus; ++j)
                changed[j] = false;
            over_points([&](unsigned begin, unsigned end, unsigned) {
                for (unsigned p = begin; p < end; ++p)
                    assignment[p] = vexo::assign_point_fast(p, row(X, p, dims), CX, dims, nclus, old[p], ub, sep, hcd,
                                                            lb, lb ? &lazy : nullptr, kernels);
            });
            /* The running means take the moves of all points in index order: rank by rank, and within a rank
             * cluster by cluster on its threads. */
            unsigned nmoves = 0;
            in_rank_order(r, {{means, means_bytes}, {count, count_bytes}}, [&] {
                nmoves = moves.move_all(assignment, old, X, means, count, changed, dims, nl, nclus, &pool);
            });
            combine_flags(r, changed, nclus);
            changes = sum_of(r, nmoves);
        }

        if (end_rules) {
            bool any_empty = false;
            for (unsigned j = 0; j < nclus && !any_empty; ++j)
                any_empty = count[j] == 0;
            bool end = (any_empty && reseeding_only_duplicates(arrays, fewer_distinct)) ||
                       (pass > 0 && any_empty && collapse_never_ends(arrays, endless_collapse));
            if (!end && collapse.explore_now(collapsed_onto_points(arrays, any_empty))) {
                ended = collapse_ends(arrays, changes != 0, collapse);
                end = ended != run_end::converged;
            }
            if (end) {
                passes = pass + 1;
                place_empty_centers(arrays, merged_into.get(), old, pass > 0);
                break;
            }
        }
        bool reseeded = false;
        for (unsigned j = 0; j < nclus; ++j) {
            if (count[j] != 0)
                continue;
            /* randperm's first point whose cluster keeps a member: the smallest (key, index) that qualifies.
             * Each rank draws only its own points' keys, the generator jumped over the others', and leaves it
             * where n draws leave it, as in one process. */
            std::uint64_t best = UINT64_MAX;
            rand_stretch keys(first, n);
            unsigned key = 0;
            const unsigned chosen = reseed_point(assignment, count, nl, draw_stretch_keys, &keys, &key);
            keys.finish();
            if (chosen != nl)
                best = static_cast<std::uint64_t>(key) << 32 | (first + chosen);
            best = min_of(r, best);
            if (best == UINT64_MAX)
                continue;
            const unsigned d = static_cast<unsigned>(best & 0xFFFFFFFFu);
            const int owner = ps.owner(d);
            double* x = seed.get();
            if (owner == r.rank) {
                std::memcpy(x, row(X, d - first, dims), sizeof(double) * dims);
                x[dims] = assignment[d - first];
            }
            MPI_Bcast(x, static_cast<int>(dims) + 1, MPI_DOUBLE, owner, r.comm);
            const unsigned from = static_cast<unsigned>(x[dims]);
            changed[from] = true;
            changed[j] = true;
            remove_point_from_cluster(from, means, x, count, dims);
            add_point_to_cluster(j, means, x, count, dims);
            if (owner == r.rank) {
                assignment[d - first] = j;
                ub[d - first] = 0.0;
            }
            if (lb)
                over_points([&](unsigned begin, unsigned end, unsigned) {
                    for (unsigned q = begin; q < end; ++q)
                        lb[static_cast<std::size_t>(q) * k + j] = 0.0f;
                });
            ++changes;
            reseeded = true;
        }

        passes = pass + 1;
        if (changes == 0)
            break;

        float* drift = cluster_drift.get();
        for (unsigned j = 0; j < nclus; ++j) {
            drift[j] = 0.0f;
            if (changed[j]) {
                drift[j] = static_cast<float>(compute_distance(row(CX, j, dims), row(means, j, dims), dims));
                std::memcpy(row(CX, j, dims), row(means, j, dims), sizeof(double) * dims);
            }
        }
        if (lb)
            lazy.record(drift, nclus);
        over_points([&](unsigned begin, unsigned end, unsigned) {
            for (unsigned q = begin; q < end; ++q) {
                ub[q] += static_cast<double>(drift[assignment[q]]);
                old[q] = assignment[q];
            }
        });

        if (maxiter != 0 && pass + 1 >= maxiter) {
            /* At the pass limit every point goes to its nearest center, exhaustively. */
            if (blocked.blocked)
                blocked.load(CX);
            over_points([&](unsigned begin, unsigned end, unsigned worker) {
                vexo::nearest_of_range(X, CX, dims, nclus, assignment, begin, end, blocked, worker, kernels);
            });
            break;
        }
        if (end_rules && repeated_state.after_pass(reseeded))
            break;
        if (end_rules && drifting_state.after_pass(reseeded)) {
            ended = run_end::drifting_means;
            break;
        }
    }

    /* The sum of squared errors in index order: the terms side by side (in the upper bounds' place, which the
     * run no longer needs), their sum a running sum handed from rank to rank. */
    double* term = ub;
    over_points([&](unsigned begin, unsigned end, unsigned) {
        for (unsigned p = begin; p < end; ++p) {
            const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
            term[p] = vexo::product(d, d);
        }
    });
    double sse = 0.0;
    in_rank_order(r, {{&sse, sizeof sse}}, [&] {
        for (unsigned p = 0; p < nl; ++p)
            sse += term[p];
    });
    assert(sse>=0.0);
    return sse;
}

/* CX becomes the points randperm's first nclus entries name: the nclus smallest (key, index) over all ranks,
 * each rank drawing only its own points' keys (the generator jumped over the others') and offering its own
 * nclus smallest. */
void draw_centers(const ranks& r, const point_share& ps, double* CX, unsigned nclus)
{
    const unsigned dims = ps.dims, nl = ps.count(r), first = ps.first(r), n = ps.nof_points;
    const unsigned take = std::min(nclus, nl);
    array<std::uint64_t> keys = obtain<std::uint64_t>(r, take, "Failed to allocate mem for permutation");
    rand_stretch stretch(first, n);
    permutation_prefix_pairs(keys.get(), take, nl, draw_stretch_keys, &stretch);
    stretch.finish();
    for (unsigned i = 0; i < take; ++i)
        keys[i] += first; /* the index in the low 32 bits: the point's among all ranks' */

    std::vector<int> counts(static_cast<std::size_t>(r.size)), displacements(static_cast<std::size_t>(r.size));
    int mine = static_cast<int>(take);
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, r.comm);
    int total = 0;
    for (int k = 0; k < r.size; ++k) {
        displacements[static_cast<std::size_t>(k)] = total;
        total += counts[static_cast<std::size_t>(k)];
    }
    std::vector<std::uint64_t> all(static_cast<std::size_t>(total));
    MPI_Allgatherv(keys.get(), mine, MPI_UINT64_T, all.data(), counts.data(), displacements.data(), MPI_UINT64_T,
                   r.comm);
    std::partial_sort(all.begin(), all.begin() + nclus, all.end());

    const std::size_t center_values = static_cast<std::size_t>(nclus) * dims;
    std::memset(CX, 0, sizeof(double) * center_values);
    for (unsigned i = 0; i < nclus; ++i) {
        const unsigned q = static_cast<unsigned>(all[i] & 0xFFFFFFFFu) - first;
        if (q < nl)
            std::memcpy(row(CX, i, dims), row(ps.X, q, dims), sizeof(double) * dims);
    }
    combine_rows(r, CX, center_values);
}

} // namespace

double distributed_kmeans(const ranks& r, const point_share& ps, double* CX, unsigned* assignment,
                          unsigned nclus, unsigned maxiter, unsigned restarts, unsigned threads,
                          const lower_bounds_report& without_lower_bounds, const measured_end_report& measured_end)
{
    const unsigned dims = ps.dims, nl = ps.count(r), n = ps.nof_points;
    const std::size_t center_values = static_cast<std::size_t>(nclus) * dims;
    if (n <= nclus) {
        /* Every point is a center of its own, the rest lie at the origin. */
        std::memset(CX, 0, sizeof(double) * center_values);
        if (nl > 0)
            std::memcpy(row(CX, ps.first(r), dims), ps.X, sizeof(double) * nl * dims);
        combine_rows(r, CX, center_values);
        return 0.0;
    }
    if (nclus == 0)
        agree(r, false, "Error: Number of clusters is 0\n", 255, failure::stream::output_text);

    /* The rank's threads: started once, shared by every run. */
    vexo::call_threads pool(threads_for_items(threads, nl, chunk_points));
    /* Run `run` of the call, its measured end told. */
    const auto one_run = [&](unsigned run) {
        run_end ended = run_end::converged;
        unsigned passes = 0;
        const double run_sse =
            distributed_run(r, ps, CX, assignment, nclus, maxiter, true, without_lower_bounds, pool, ended, passes);
        if (::measured_end(ended) && measured_end)
            measured_end(run, restarts + 1, ended, passes);
        return run_sse;
    };
    double sse = one_run(0);
    if (restarts == 0)
        return sse;

    array<double> best_centers = obtain<double>(r, center_values, "Failed to allocate mem for best cluster centers");
    array<unsigned> best_assignment = obtain<unsigned>(r, nl, "Failed to allocate mem for best assignment");
    std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
    std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nl);
    /* Every rank holds the same sse and centers, so all of them take part in a scaled sum or none does. */
    vexo::best_run_sse best(sse);
    const double scale = vexo::overflow_scale(n);
    auto scaled_sse = [&](const double* centers, const unsigned* clusters) {
        double sum = 0.0;
        in_rank_order(r, {{&sum, sizeof sum}},
                      [&] { sum = vexo::scaled_sse_onward(sum, centers, ps.X, clusters, dims, nl, scale); });
        return sum;
    };
    for (unsigned run = 0; run < restarts; ++run) {
        draw_centers(r, ps, CX, nclus);
        sse = one_run(run + 1);
        if (best.replaced_by(sse, [&] { return scaled_sse(CX, assignment); },
                             [&] { return scaled_sse(best_centers.get(), best_assignment.get()); })) {
            std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
            std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nl);
        }
    }
    std::memcpy(CX, best_centers.get(), sizeof(double) * center_values);
    std::memcpy(assignment, best_assignment.get(), sizeof(unsigned) * nl);
    return best.sse();
}
