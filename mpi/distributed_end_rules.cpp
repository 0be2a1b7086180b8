/*
 * Tests whether a k-means run whose points are split over ranks has reached a state it cannot
 * leave, gives empty clusters a center, and hashes the run's state. Points, assignments and bounds
 * are held per rank, while centers, means and counts are held alike on all of them. An answer that
 * depends on a rank's own points is therefore reduced or broadcast before anything branches on it,
 * which keeps the ranks' collective calls matched. The test for clumps needs only reductions and
 * in-order sums; when it does not decide, the whole state is gathered on rank 0 and explored
 * there.
 */
#include "distributed_end_rules.h"

#include "draw_exploration.h"
#include "end_rule.h"
#include "state_hash.h"
#include "run_options.h"
#include "kmeans_steps.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

inline const double* row(const double* m, unsigned i, unsigned dims)
{
    // The index is widened before multiplying: point 50,000,000 with 100 dims starts at element
    // 5,000,000,000, beyond 32 bits.
    return m + static_cast<std::size_t>(i) * dims;
}

/* Whether all points together hold fewer than nclus distinct points (bit for bit). Each rank finds its own
 * distinct points (stopping at nclus); the union of those is counted on every rank. */
bool fewer_distinct_points_than(const ranks& r, const point_share& ps, unsigned nclus)
{
    const unsigned dims = ps.dims, nl = ps.count(r);
    const std::size_t bytes = sizeof(double) * dims;
    std::vector<double> distinct;
    bool many = false;
    std::size_t found = 0;
    for (unsigned p = 0; p < nl && !many; ++p) {
        const double* x = row(ps.X, p, dims);
        bool seen = false;
        // At most nclus - 1 points are kept to compare with, so the scan costs at most nl * nclus
        // comparisons. By bytes, -0 and +0 are different values.
        for (std::size_t i = 0; i < found && !seen; ++i)
            seen = std::memcmp(x, distinct.data() + i * dims, bytes) == 0;
        if (seen)
            continue;
        // This point is the nclus-th distinct one: with nclus 3 the flag is set when two are
        // already kept.
        if (found + 1 >= nclus)
            many = true;
        distinct.insert(distinct.end(), x, x + dims);
        ++found;
    }
    // One rank with enough distinct points settles it for all. Every rank must join this
    // reduction, also one that stopped early, so that all return here or all go on to the gathers.
    if (any_of(r, many))
        return false;

    std::vector<int> counts(static_cast<std::size_t>(r.size)), displacements(static_cast<std::size_t>(r.size));
    // Counts and displacements are in doubles, not points. With dims 2 and 2, 1 and 3 points
    // found, the counts are 4, 2, 6, the displacements 0, 4, 6 and the total 12.
    int mine = static_cast<int>(found * dims);
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, r.comm);
    int total = 0;
    for (int k = 0; k < r.size; ++k) {
        displacements[static_cast<std::size_t>(k)] = total;
        total += counts[static_cast<std::size_t>(k)];
    }
    // The extra element keeps the buffer from being empty when no rank has a point.
    std::vector<double> all(static_cast<std::size_t>(total) + 1);
    MPI_Allgatherv(distinct.data(), mine, MPI_DOUBLE, all.data(), counts.data(), displacements.data(), MPI_DOUBLE,
                   r.comm);
    std::vector<std::size_t> kept;
    // Different ranks may have found the same point, so the union is filtered again. All ranks
    // scan the same gathered array and reach the same result without another reduction.
    for (std::size_t p = 0; p < static_cast<std::size_t>(total) / dims; ++p) {
        const double* x = all.data() + p * dims;
        bool seen = false;
        for (std::size_t i = 0; i < kept.size() && !seen; ++i)
            seen = std::memcmp(x, all.data() + kept[i] * dims, bytes) == 0;
        if (seen)
            continue;
        if (kept.size() + 1 >= nclus)
            return false;
        kept.push_back(p);
    }
    return true;
}

using vexo::cheap_multiplier;
using vexo::hash_bytes;
using vexo::mix;

} // namespace

bool reseeding_only_duplicates(const distributed_arrays& a, int& distinct)
{
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    const unsigned n = ps.nof_points, k = a.nclus, dims = ps.dims, nl = ps.count(r), start = ps.first(r);
    if (n < k || k < 2)
        return false;
    // The caller keeps this answer between calls: negative means not yet known, 1 too few distinct
    // points, 0 enough. It must be alike on all ranks, because only a negative value leads into
    // the collective count.
    if (distinct < 0)
        distinct = fewer_distinct_points_than(r, ps, k) ? 1 : 0;
    if (distinct == 0)
        return false;
    /* The first member of every cluster over all ranks (n for none), and its value on every rank. */
    std::vector<unsigned> first(k, n);
    // Going backwards lets the lowest index be written last: with start 100 and members at q = 3
    // and 7, 107 is stored first and then replaced by 103.
    for (unsigned q = nl; q-- > 0;)
        first[a.assignment[q]] = start + q;
    MPI_Allreduce(MPI_IN_PLACE, first.data(), static_cast<int>(k), MPI_UNSIGNED, MPI_MIN, r.comm);
    std::vector<double> value(static_cast<std::size_t>(k) * dims);
    // Only the rank that owns the point copies it; the others leave zero bits, as combine_rows
    // needs. An index below start wraps to a huge unsigned value and fails the test: with start
    // 100 and nl 50, 120 gives 20 and passes, while 90 gives 4294967286.
    for (unsigned j = 0; j < k; ++j)
        if (first[j] != n && first[j] - start < nl)
            std::memcpy(&value[static_cast<std::size_t>(j) * dims], row(ps.X, first[j] - start, dims),
                        sizeof(double) * dims);
    combine_rows(r, value.data(), value.size());
    /* The clusters must be pure. */
    const std::size_t bytes = sizeof(double) * dims;
    bool pure = true;
    // Every member must equal its cluster's first member bit for bit. The loop may stop early, but
    // the reduction after it is still reached by every rank.
    for (unsigned q = 0; q < nl && pure; ++q)
        pure = std::memcmp(row(ps.X, q, dims), &value[static_cast<std::size_t>(a.assignment[q]) * dims], bytes) == 0;
    if (!all_of(r, pure))
        return false;

    std::vector<const double*> values(k);
    // A null pointer stands for a cluster without members, whose row in value is only zeros.
    for (unsigned j = 0; j < k; ++j)
        values[j] = first[j] == n ? nullptr : &value[static_cast<std::size_t>(j) * dims];
    return vexo::values_keep_duplicating(values.data(), a.CX, a.cluster_means, a.cluster_count, a.cluster_changed,
                                         k, dims);
}

bool collapse_never_ends(const distributed_arrays& a, int& known)
{
    // The caller keeps the verdict, so the points are scanned at most once; known must be alike on
    // all ranks, or some would skip the reductions below.
    if (known >= 0)
        return known == 1;
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    const unsigned n = ps.nof_points, k = a.nclus, dims = ps.dims;
    // Set before the size checks, so a run that fails them is remembered as a plain no.
    known = 0;
    if (n < k || k < 2 || dims == 0)
        return false;
    /* The box of all ranks' points: the minimum and maximum of each coordinate, exact in any order. */
    std::vector<double> lo(dims), hi(dims);
    vexo::data_box(ps.X, ps.count(r), dims, lo.data(), hi.data());
    MPI_Allreduce(MPI_IN_PLACE, lo.data(), static_cast<int>(dims), MPI_DOUBLE, MPI_MIN, r.comm);
    MPI_Allreduce(MPI_IN_PLACE, hi.data(), static_cast<int>(dims), MPI_DOUBLE, MPI_MAX, r.comm);
    // The box test sees the same lo and hi on every rank, but the second test sees only this
    // rank's points, so the verdict needs all ranks to agree.
    const bool mine = vexo::box_too_tight_for_centers(lo.data(), hi.data(), dims, k) &&
                      vexo::points_leave_the_origin(ps.X, ps.count(r), dims, lo.data(), hi.data(), n,
                                                    a.lower_bound != nullptr);
    known = all_of(r, mine) ? 1 : 0;
    return known == 1;
}

bool collapsed_onto_points(const distributed_arrays& a, bool any_empty)
{
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    bool collapsed = any_empty;
    // any_empty must be the same on every rank, since it decides whether the reduction is reached.
    // One point farther from its center than collapse_reach makes the answer false for all; a rank
    // without points votes true.
    if (collapsed) {
        bool mine = true;
        for (unsigned p = 0; mine && p < ps.count(r); ++p)
            mine = compute_distance(row(ps.X, p, ps.dims), row(a.CX, a.assignment[p], ps.dims), ps.dims) <=
                   vexo::collapse_reach;
        collapsed = all_of(r, mine);
    }
    return collapsed;
}

namespace {

/* Rank 0 receives every rank's `per_point` elements of T per point into `all` (laid out by global index);
 * the other ranks send theirs. */
template <class T>
void gather_points(const ranks& r, const point_share& ps, const T* mine, std::size_t per_point, T* all)
{
    const std::size_t bytes = sizeof(T) * per_point;
    // The cast only satisfies send_bytes, which takes a void pointer but does not write through
    // it.
    if (!r.first()) {
        send_bytes(r, const_cast<T*>(mine), bytes * ps.count(r), 0);
        return;
    }
    // Rank 0's share comes first in the global order, so it goes to the front. With starts 0, 4, 7
    // and two elements per point, rank 1's three points fill elements 8 to 13.
    std::memcpy(all, mine, bytes * ps.count(r));
    for (int q = 1; q < r.size; ++q) {
        const std::size_t begin = ps.starts[static_cast<std::size_t>(q)];
        const std::size_t end = ps.starts[static_cast<std::size_t>(q) + 1];
        receive_bytes(r, all + begin * per_point, bytes * (end - begin), q);
    }
}

/* The verdict of an exploration of the distributed state; undecided where it cannot be had. Collective. */
vexo::draw_verdict explore_distributed(const distributed_arrays& a, bool changed_so_far)
{
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    const unsigned n = ps.nof_points, k = a.nclus, dims = ps.dims;
    const bool with_lower_bounds = a.lower_bound != nullptr;
    // The size follows from the global n, not from this rank's share, so all ranks take the same
    // branch without a message.
    const std::size_t bytes = vexo::pass_state_bytes(dims, n, k, with_lower_bounds);
    if (!vexo::worth_exploring(bytes))
        return vexo::draw_verdict::undecided; /* as kmeans_run: too large to explore */
    // Done before the gathers, so that whatever it changes in the bounds is included in what rank
    // 0 receives.
    if (a.settle_lower_bounds)
        a.settle_lower_bounds();
    /* Rank 0's room for all points and the state; without it the run ends as kmeans_run's does without room
     * for the state. */
    std::vector<double> X, upper_bound;
    std::vector<unsigned> assignment;
    std::vector<float> lower_bound;
    std::vector<unsigned char> state;
    int room = 1;
    if (r.first()) {
        try {
            X.resize(static_cast<std::size_t>(n) * dims + 1);
            upper_bound.resize(n);
            assignment.resize(n);
            lower_bound.resize(with_lower_bounds ? static_cast<std::size_t>(n) * k : 0);
            state.resize(bytes);
        } catch (const std::bad_alloc&) {
            room = 0;
        }
    }
    // The others must learn whether rank 0 has room before they send: otherwise they would send to
    // a rank that has already returned.
    MPI_Bcast(&room, 1, MPI_INT, 0, r.comm);
    if (!room)
        return vexo::draw_verdict::undecided;
    // All gathers use the same message tag, so only their order tells them apart; it must be the
    // same on every rank. Away from rank 0 the target vectors are empty and are not touched.
    gather_points(r, ps, ps.X, dims, X.data());
    gather_points(r, ps, a.assignment, 1, assignment.data());
    gather_points(r, ps, a.upper_bound, 1, upper_bound.data());
    if (with_lower_bounds)
        gather_points(r, ps, a.lower_bound, k, lower_bound.data());
    int verdict = static_cast<int>(vexo::draw_verdict::undecided);
    if (r.first()) {
        // The per-point arrays are the gathered ones, while the cluster arrays are rank 0's own
        // copies, which stand for every rank's.
        const vexo::run_arrays arrays = {X.data(),
                                         a.CX,
                                         a.cluster_means,
                                         a.cluster_count,
                                         assignment.data(),
                                         upper_bound.data(),
                                         with_lower_bounds ? lower_bound.data() : nullptr,
                                         a.half_cluster_distance,
                                         a.cluster_changed,
                                         dims,
                                         n,
                                         k,
                                         nullptr,
                                         nullptr};
        vexo::pack_pass_state(arrays, changed_so_far, state.data());
        verdict = static_cast<int>(
            vexo::explore_draws(state.data(), X.data(), dims, n, k, run_options(), with_lower_bounds));
    }
    // Only rank 0 has explored; the enum travels as an int so that every rank returns the same
    // verdict.
    MPI_Bcast(&verdict, 1, MPI_INT, 0, r.comm);
    return static_cast<vexo::draw_verdict>(verdict);
}

} // namespace

bool clumps_never_end(const distributed_arrays& a)
{
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    const unsigned n = ps.nof_points, k = a.nclus, dims = ps.dims, nl = ps.count(r);
    if (n < k || k < 2 || dims == 0)
        return false;
    const std::size_t kd = static_cast<std::size_t>(k) * dims;
    std::vector<long double> sums(kd, 0.0L);
    std::vector<double> means(kd, 0.0), member_radius(k, 0.0), centers(kd), radius(k, 0.0), magnitude(k, 0.0);
    std::vector<unsigned> group(k);
    /* The sums in index order of all points: rank by rank, as kmeans_run adds them. */
    in_rank_order(r, {{sums.data(), sizeof(long double) * kd}},
                  [&] { vexo::add_member_sums(ps.X, a.assignment, nl, dims, sums.data()); });
    // Every rank now holds the full sums, so each computes the same means by itself.
    vexo::member_means(sums.data(), a.cluster_count, k, dims, means.data());
    vexo::widen_member_radii(ps.X, a.assignment, nl, dims, means.data(), member_radius.data());
    // A maximum does not depend on the order of the ranks, so unlike the sums it needs no
    // rank-by-rank pass.
    MPI_Allreduce(MPI_IN_PLACE, member_radius.data(), static_cast<int>(k), MPI_DOUBLE, MPI_MAX, r.comm);
    const unsigned groups = vexo::clump_groups(sums.data(), means.data(), member_radius.data(), a.cluster_count,
                                               k, dims, group.data(), centers.data());
    // Going on takes fewer groups than clusters. The inputs are alike on every rank, so all leave
    // here together.
    if (groups >= k)
        return false;
    vexo::widen_clump_radii(ps.X, a.assignment, nl, dims, group.data(), centers.data(), radius.data(),
                            magnitude.data());
    // The arrays have room for k entries, but only the first groups of them are in use.
    MPI_Allreduce(MPI_IN_PLACE, radius.data(), static_cast<int>(groups), MPI_DOUBLE, MPI_MAX, r.comm);
    MPI_Allreduce(MPI_IN_PLACE, magnitude.data(), static_cast<int>(groups), MPI_DOUBLE, MPI_MAX, r.comm);
    /* the checks of the clusters' arrays, which every rank holds alike */
    const vexo::run_arrays clusters = {nullptr, a.CX, a.cluster_means, a.cluster_count, nullptr, nullptr, nullptr,
                                       a.half_cluster_distance, a.cluster_changed, dims, n, k, nullptr, nullptr};
    if (!vexo::clumps_hold_their_centers(clusters, sums.data(), group.data(), groups, centers.data(), radius.data(),
                                         magnitude.data()))
        return false;
    // This last test reads the rank's own points, so a single rank's no decides for all.
    return all_of(r, vexo::points_clear_of_other_clumps(ps.X, a.assignment, nl, dims, group.data(), groups,
                                                        centers.data()));
}

run_end collapse_ends(const distributed_arrays& a, bool changed_so_far, vexo::collapse_watch& collapse)
{
    // The clump test goes first because a yes spares gathering all points on rank 0 and exploring
    // from there.
    if (clumps_never_end(a))
        return run_end::endless_collapse;
    return vexo::collapse_end(explore_distributed(a, changed_so_far), collapse, run_options(), a.points->dims,
                              a.points->nof_points, a.nclus);
}

void place_empty_centers(const distributed_arrays& a, const unsigned* merged_into, const unsigned* old_assignment,
                         bool after_first_pass)
{
    const ranks& r = *a.r;
    const point_share& ps = *a.points;
    const unsigned k = a.nclus, dims = ps.dims, nl = ps.count(r), start = ps.first(r);
    /* The cluster of the first point (over all ranks) that left an empty cluster not merged into another. */
    std::vector<std::uint64_t> left_for(k, UINT64_MAX);
    if (after_first_pass) {
        for (unsigned j = 0; j < k; ++j) {
            // merged_into[j] == k means that the cluster was not merged into another; only such
            // empty clusters need the search.
            if (a.cluster_count[j] != 0 || merged_into[j] != k)
                continue;
            for (unsigned q = 0; q < nl; ++q)
                if (old_assignment[q] == j) {
                    // The global index sits in the high half and the point's new cluster in the
                    // low half, so the minimum picks the earliest point and brings its cluster
                    // along. Point 105, now in cluster 2, beats point 210 in cluster 0. A rank
                    // that finds none keeps UINT64_MAX, which loses.
                    left_for[j] = static_cast<std::uint64_t>(start + q) << 32 | a.assignment[q];
                    break;
                }
        }
        MPI_Allreduce(MPI_IN_PLACE, left_for.data(), static_cast<int>(k), MPI_UINT64_T, MPI_MIN, r.comm);
    }
    for (unsigned j = 0; j < k; ++j) {
        if (a.cluster_count[j] != 0)
            continue;
        unsigned absorbing = merged_into[j];
        // A merge takes precedence over the point that left. When neither gives a cluster,
        // absorbing stays k and the center is left as it is.
        if (absorbing == k && left_for[j] != UINT64_MAX)
            absorbing = static_cast<unsigned>(left_for[j] & 0xFFFFFFFFu);
        if (absorbing != k)
            std::memcpy(a.CX + static_cast<std::size_t>(j) * dims, row(a.CX, absorbing, dims), sizeof(double) * dims);
    }
}

std::uint64_t distributed_repeated_state::cheap_hash(bool with_centers) const
{
    const ranks& r = *a_.r;
    const std::size_t k = a_.nclus, d = a_.points->dims;
    // Each rank starts from its own copy of the centers, but only rank 0's value is used when
    // there are several ranks: the others' h is overwritten by what the rank before hands on.
    std::uint64_t h = with_centers ? hash_bytes(0, a_.CX, sizeof(double) * k * d, cheap_multiplier) : 0;
    /* The assignment one value at a time, rank after rank: the same hash for any split of the points. */
    in_rank_order(r, {{&h, sizeof h}}, [&] {
        for (unsigned q = 0; q < a_.points->count(r); ++q)
            h = mix(h, a_.assignment[q], cheap_multiplier);
    });
    // All ranks hold the same h again after the ordered step, so adding the shared counts gives
    // the same hash everywhere.
    return hash_bytes(h, a_.cluster_count, sizeof(unsigned) * k, cheap_multiplier);
}

unsigned distributed_repeated_state::full_state_parts(vexo::state_part* parts) const
{
    /* The arrays as one process holds them, of this rank's points. */
    const vexo::run_arrays mine = {a_.points->X, a_.CX, a_.cluster_means, a_.cluster_count, a_.assignment,
                                   a_.upper_bound, a_.lower_bound, a_.half_cluster_distance, a_.cluster_changed,
                                   a_.points->dims, a_.points->count(*a_.r), a_.nclus, nullptr, nullptr};
    return vexo::full_state_parts_of(mine, parts);
}
