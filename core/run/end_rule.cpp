/* The end of runs that cannot end by themselves (see end_rule.h). */
#include "end_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bounds.h"
#include "exact.h"
#include "state_hash.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

/* hash_bytes over a stream of bytes that comes in pieces: the same words, mixed in the same order, and the
 * same last word, however the stream is cut. Plain bytes, so that ranks can hand it on. */
struct byte_stream_hash {
    std::uint64_t h;
    std::uint64_t tail_bytes;
    unsigned char tail[8]; /* the bytes after the last whole word */

    void add(const void* data, std::size_t bytes)
    {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        while (bytes > 0 && tail_bytes > 0) {
            tail[tail_bytes++] = *b++;
            --bytes;
            if (tail_bytes == 8) {
                std::uint64_t w;
                std::memcpy(&w, tail, 8);
                h = mix(h, w, cheap_multiplier);
                tail_bytes = 0;
            }
        }
        for (; bytes >= 8; b += 8, bytes -= 8) {
            std::uint64_t w;
            std::memcpy(&w, b, 8);
            h = mix(h, w, cheap_multiplier);
        }
        for (; bytes > 0; --bytes)
            tail[tail_bytes++] = *b++;
    }
    std::uint64_t end() const
    {
        std::uint64_t w = tail_bytes << 56;
        if (tail_bytes > 0)
            std::memcpy(&w, tail, static_cast<std::size_t>(tail_bytes));
        return mix(h, w, cheap_multiplier);
    }
};

} // namespace

std::uint64_t repeated_state_rule::cheap_hash(bool with_centers) const
{
    std::uint64_t h = 0;
    if (with_centers)
        h = hash_bytes(h, a_.CX, sizeof(double) * a_.nclus * a_.dims, cheap_multiplier);
    /* The assignment of all ranks' points as one array, rank after rank. */
    byte_stream_hash assigned{h, 0, {}};
    seam_.in_index_order({{&assigned, sizeof assigned}},
                         [&] { assigned.add(a_.assignment, sizeof(unsigned) * a_.nof_points); });
    return hash_bytes(assigned.end(), a_.cluster_count, sizeof(unsigned) * a_.nclus, cheap_multiplier);
}

unsigned full_state_parts_of(const run_arrays& a, state_part* parts)
{
    const std::size_t n = a.nof_points, k = a.nclus, d = a.dims;
    unsigned c = 0;
    /* A rank without points has no arrays of them: an empty part is left out, so that no copy, comparison or
     * hash of the parts is handed a null pointer. */
    const auto add = [&](const void* data, std::size_t bytes, part_drift drift) {
        if (bytes != 0)
            parts[c++] = {data, bytes, drift};
    };
    add(a.CX, sizeof(double) * k * d, part_drift::rounding);
    add(a.cluster_means, sizeof(double) * k * d, part_drift::rounding);
    add(a.cluster_count, sizeof(unsigned) * k, part_drift::exact);
    add(a.assignment, sizeof(unsigned) * n, part_drift::exact);
    add(a.upper_bound, sizeof(double) * n, part_drift::bound);
    if (a.lower_bound)
        add(a.lower_bound, sizeof(float) * n * k, part_drift::bound);
    add(a.half_cluster_distance, sizeof(float) * k * k, part_drift::float_rounding);
    add(a.cluster_changed, sizeof(bool) * k, part_drift::exact);
    return c;
}

unsigned repeated_state_rule::full_state_parts(state_part* parts) const
{
    return full_state_parts_of(a_, parts);
}

void repeated_state_check::restart(unsigned passed_over)
{
    checkpoint_ = cheap_hash(!drift_);
    have_checkpoint_ = true;
    power_ = 1;
    lam_ = 0;
    proof_left_ = 0;
    drifted_ = 0;
    passed_over_ = passed_over;
    copy_.reset();
}

bool repeated_state_check::copy_full_state()
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts(parts);
    std::size_t bytes = 0;
    for (unsigned i = 0; i < c; ++i) {
        if (parts[i].bytes > SIZE_MAX - bytes)
            return false;
        bytes += parts[i].bytes;
    }
    copy_.reset(obtain<unsigned char>(bytes, false));
    if (!copy_)
        return false;
    unsigned char* out = copy_.get();
    for (unsigned i = 0; i < c; ++i) {
        std::memcpy(out, parts[i].data, parts[i].bytes);
        out += parts[i].bytes;
    }
    return true;
}

bool repeated_state_check::equals_copy() const
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts(parts);
    const unsigned char* in = copy_.get();
    for (unsigned i = 0; i < c; ++i) {
        if (std::memcmp(in, parts[i].data, parts[i].bytes) != 0)
            return false;
        in += parts[i].bytes;
    }
    return true;
}

namespace {

/* Whether every value of now[0..count-1] lies within `relative` of the copy's, relatively. */
template <class T>
bool within(const T* now, const unsigned char* was_bytes, std::size_t count, double relative)
{
    for (std::size_t v = 0; v < count; ++v) {
        T was;
        std::memcpy(&was, was_bytes + v * sizeof(T), sizeof was);
        const double a = static_cast<double>(now[v]), b = static_cast<double>(was);
        if (!(std::fabs(a - b) <= relative * std::fmax(std::fabs(a), std::fabs(b))))
            return false;
    }
    return true;
}

} // namespace

/* Whether the state differs from the copy, but every decision is the copy's: the parts that decide exactly
 * equal, the centers, means and half distances within their rounding (part_drift), the bounds anything. */
bool repeated_state_check::drifted_from_copy() const
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts(parts);
    const unsigned char* in = copy_.get();
    bool differs = false;
    for (unsigned i = 0; i < c; ++i) {
        const state_part& part = parts[i];
        if (std::memcmp(in, part.data, part.bytes) != 0) {
            differs = true;
            switch (part.drift) {
            case part_drift::exact:
                return false;
            case part_drift::rounding:
                if (!within(static_cast<const double*>(part.data), in, part.bytes / sizeof(double), 0x1p-32))
                    return false;
                break;
            case part_drift::float_rounding:
                if (!within(static_cast<const float*>(part.data), in, part.bytes / sizeof(float), 0x1p-20))
                    return false;
                break;
            case part_drift::bound:
                break;
            }
        }
        in += part.bytes;
    }
    return differs;
}

void repeated_state_check::strong_hash(std::uint64_t out[2]) const
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts(parts);
    out[0] = 0x243F6A8885A308D3ull;
    out[1] = 0x13198A2E03707344ull;
    for (unsigned i = 0; i < c; ++i) {
        out[0] = hash_bytes(out[0], parts[i].data, parts[i].bytes, 0xC2B2AE3D27D4EB4Full);
        out[1] = hash_bytes(out[1], parts[i].data, parts[i].bytes, 0xFF51AFD7ED558CCDull);
    }
}

bool repeated_state_check::after_pass(bool reseeded)
{
    if (reseeded || !have_checkpoint_) {
        /* A draw decides the passes after it: only states from here on can be compared. */
        restart(0);
        return false;
    }
    if (proof_left_ > 0) {
        if (--proof_left_ > 0)
            return false;
        settle_lower_bounds();
        if (drift_) {
            if (everywhere(copy_ && drifted_from_copy())) {
                if (++drifted_ >= drift_cycles)
                    return true;
                /* Once more round the same cycle, from here (on every rank, or on none). */
                if (everywhere(copy_full_state())) {
                    proof_left_ = lam_;
                    return false;
                }
            }
            /* The decisions repeat within a longer cycle (a bound reaching its test only every few rounds of
             * this one): look for cycles longer than this one only. */
            restart(lam_);
            return false;
        }
        bool same;
        if (copy_) {
            same = equals_copy();
        } else {
            std::uint64_t h[2];
            strong_hash(h);
            same = h[0] == copy_hash_[0] && h[1] == copy_hash_[1];
        }
        if (everywhere(same))
            return true;
        restart(0); /* the cheap hashes agreed by chance */
        return false;
    }
    const std::uint64_t h = cheap_hash(!drift_);
    ++lam_;
    if (h == checkpoint_ && (!drift_ || lam_ > passed_over_)) {
        /* The state may repeat the checkpoint's, lam_ passes ago: copy it and see whether lam_ more passes
         * bring it back. */
        proof_left_ = lam_;
        settle_lower_bounds();
        if (!copy_full_state() && !drift_) {
            /* Without room for the copy, a 128-bit hash of the full state stands in for it: a false match
             * would need two independent 64-bit hashes of different states to agree. */
            strong_hash(copy_hash_);
        }
        return false;
    }
    if (lam_ == power_) {
        checkpoint_ = h;
        power_ = power_ < 0x80000000u ? 2 * power_ : power_;
        lam_ = 0;
    }
    return false;
}

namespace {

/* The largest coordinate magnitude of v, and of v - w (the tolerances of reseeding_only_duplicates). */
double max_magnitude(const double* v, unsigned dims)
{
    double m = 0.0;
    for (unsigned i = 0; i < dims; ++i)
        m = std::fmax(m, std::fabs(v[i]));
    return m;
}
double max_difference(const double* v, const double* w, unsigned dims)
{
    double m = 0.0;
    for (unsigned i = 0; i < dims; ++i)
        m = std::fmax(m, std::fabs(v[i] - w[i]));
    return m;
}

/* Of `count` points (dims doubles each): the distinct ones (bit for bit), each once, in order; false as soon
 * as there are `most` + 1. */
bool distinct_points(const double* points, std::size_t count, unsigned dims, unsigned most,
                     std::vector<double>& distinct)
{
    const std::size_t bytes = sizeof(double) * dims;
    std::size_t found = 0;
    for (std::size_t p = 0; p < count; ++p) {
        const double* x = points + p * dims;
        bool seen = false;
        for (std::size_t i = 0; i < found && !seen; ++i)
            seen = std::memcmp(x, distinct.data() + i * dims, bytes) == 0;
        if (seen)
            continue;
        if (found + 1 > most)
            return false;
        distinct.insert(distinct.end(), x, x + dims);
        ++found;
    }
    return true;
}

/* Whether the points of all ranks hold fewer than nclus distinct points (bit for bit): each rank's distinct
 * ones, then those of all ranks together. Compares every point with the distinct ones found so far, so it
 * costs at most one exhaustive assignment. False when its scratch cannot be had. */
bool fewer_distinct_points_than(const run_arrays& a, const rank_seam& seam)
{
    const unsigned most = a.nclus - 1;
    std::vector<double> own;
    bool few = false;
    try {
        own.reserve(static_cast<std::size_t>(most) * a.dims);
        few = distinct_points(a.X, a.nof_points, a.dims, most, own);
    } catch (const std::bad_alloc&) {
    }
    if (!seam.everywhere(few))
        return false;
    try {
        const std::vector<double> all = seam.all_ranks_values(own);
        std::vector<double> distinct;
        distinct.reserve(static_cast<std::size_t>(most) * a.dims);
        return distinct_points(all.data(), a.dims == 0 ? 0 : all.size() / a.dims, a.dims, most, distinct);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool values_keep_duplicating(const double* const* value, const double* CX, const double* cluster_means,
                             const unsigned* cluster_count, const bool* cluster_changed, unsigned nclus,
                             unsigned dims);

} // namespace

/* The proof. Let every non-empty cluster hold copies of one point (its value), let every center of a non-empty
 * cluster, now and as the center update will set it, lie within e = 2^-30 |v| of its value v (|.| the largest
 * coordinate magnitude; sqrt(d) e bounds the Euclidean distance), let distinct values lie more than
 * 3e-6 + 3 sqrt(d) e apart, and every value more than 2e-6 from the origin (nearer, the bound slack of 1e-6 lets
 * a point stay on a center that the merge left at the origin) unless its clusters have one member each and it is
 * zero or held by one cluster only: such points never move and never give a seed. As nof_points >= nclus and a cluster is
 * empty, some cluster has two members, so re-seeding places at least one seed. A seed is an exact copy of a
 * value v held by another cluster (the donor), whose center moves by rounding only. In the next pass:
 * - centers of different values neither merge (they lie more than 2e-6 apart) nor take each other's points
 *   (every point is nearer its own center), so every cluster stays pure;
 * - the seed and the donor, both with value v: if their centers lie within the merge tolerance, the merge
 *   moves the higher one's points into the lower one and leaves the zero vector, more than 2e-6 from v and
 *   farther than the lower center, so these points search afresh and move: the higher cluster empties. Otherwise the
 *   donor's points find their bounds too loose (the separation of the donor is at most half its distance to
 *   the seed, the lower bounds to the seed are 0) and move to the seed, which lies exactly on them.
 * Either way a cluster is empty again with all clusters pure, centers within rounding of their values; the
 * rounding of means of identical points is a few units in the last place, far inside e, so the same holds
 * after every later pass and the run never ends by itself. */
bool reseeding_only_duplicates(const run_arrays& a, int& distinct, const rank_seam& seam)
{
    const unsigned own = a.nof_points, n = seam.all_points(own), k = a.nclus, dims = a.dims;
    if (n < k || k < 2)
        return false;
    if (distinct < 0)
        distinct = fewer_distinct_points_than(a, seam) ? 1 : 0;
    if (distinct == 0)
        return false;
    const std::size_t kd = static_cast<std::size_t>(k) * dims;
    std::vector<std::uint64_t> first;
    std::vector<double> value_rows;
    std::vector<const double*> value;
    bool had = true;
    try {
        first.assign(k, n);
        value_rows.assign(kd, 0.0);
        value.assign(k, nullptr);
    } catch (const std::bad_alloc&) {
        had = false;
    }
    if (!seam.everywhere(had))
        return false; /* without the scratch the run goes on; a later empty-cluster step asks again */
    /* The first member of every cluster among all points (n for none), and its coordinates. */
    const unsigned start = seam.first_point();
    for (unsigned q = own; q-- > 0;)
        first[a.assignment[q]] = start + q;
    seam.lowest(first.data(), k);
    for (unsigned j = 0; j < k; ++j)
        if (first[j] != n && first[j] - start < own)
            std::memcpy(&value_rows[static_cast<std::size_t>(j) * dims], row(a.X, first[j] - start, dims),
                        sizeof(double) * dims);
    seam.combine_rows(value_rows.data(), kd);
    /* The clusters must be pure. */
    const std::size_t bytes = sizeof(double) * dims;
    bool pure = true;
    for (unsigned q = 0; q < own && pure; ++q)
        pure = std::memcmp(row(a.X, q, dims), &value_rows[static_cast<std::size_t>(a.assignment[q]) * dims], bytes) ==
               0;
    if (!seam.everywhere(pure))
        return false;
    for (unsigned j = 0; j < k; ++j)
        value[j] = first[j] == n ? nullptr : &value_rows[static_cast<std::size_t>(j) * dims];
    return values_keep_duplicating(value.data(), a.CX, a.cluster_means, a.cluster_count, a.cluster_changed, k, dims);
}

namespace {

/* The second half of reseeding_only_duplicates, once the clusters are known to be pure: value[j] points to
 * the one value cluster j holds (null for an empty cluster); whether the centers and running means sit on
 * their values and the values lie far enough apart, and far enough from the origin, for re-seeding to go on
 * duplicating for ever. */
bool values_keep_duplicating(const double* const* value, const double* CX, const double* cluster_means,
                             const unsigned* cluster_count, const bool* cluster_changed, unsigned nclus,
                             unsigned dims)
{
    const unsigned k = nclus;
    const std::size_t bytes = sizeof(double) * dims;
    const double root_dims = std::sqrt(static_cast<double>(dims));
    const double tolerance = 0x1p-30;
    for (unsigned j = 0; j < k; ++j) {
        if (!value[j])
            continue;
        const double* v = value[j];
        const double size = max_magnitude(v, dims);
        /* Near the origin (within twice the slack) only points that never move: a cluster's single point,
         * unique unless it is zero */
        if (!(size > 2.0 * slack) && cluster_count[j] != 1)
            return false;
        if (!(max_difference(row(CX, j, dims), v, dims) <= tolerance * size))
            return false;
        if (cluster_changed[j] && !(max_difference(row(cluster_means, j, dims), v, dims) <= tolerance * size))
            return false;
    }
    for (unsigned i = 0; i < k; ++i) {
        if (!value[i])
            continue;
        const double* v = value[i];
        for (unsigned j = i + 1; j < k; ++j) {
            if (!value[j])
                continue;
            const double* w = value[j];
            const double size = std::fmax(max_magnitude(v, dims), max_magnitude(w, dims));
            if (std::memcmp(v, w, bytes) == 0) {
                if (!(size > 2.0 * slack) && size != 0.0)
                    return false;
                continue;
            }
            if (!(max_difference(v, w, dims) > 3e-6 + product(3.0 * root_dims * tolerance, size)))
                return false;
        }
    }
    return true;
}

} // namespace

/* The proof. Call B the bounding box of X, |.| the Euclidean norm, and take a pass t >= 1 at whose start (after
 * the center update of pass t - 1) every cluster has a member and every center lies in B. Pass 0 leaves this
 * state: re-seeding fills every empty cluster, as nof_points >= nclus leaves a cluster of two whenever one is
 * empty, and every center becomes the mean of its members.
 * - The merge finds a pair: two of the nclus centers share a slab, so their stored half distance (current:
 *   centers moved by the last update or the last merge had theirs computed again) is at most 1e-6.
 * - Let J be the highest cluster that is the second of a found pair. Points enter J only from higher found
 *   clusters, so when its pair comes J still holds its own members, which go to the lower center i; J becomes
 *   the zero vector. Each center that the merge gives points to becomes a mean of centers and points of B in
 *   which each given point weighs at least 1/nof_points, so a point x of J lies within (1 - 1/nof_points)
 *   times the farthest corner of B from x, that is nearer than |x|, of center i.
 * - x starts afresh (the merge set its upper bound to the largest double and its lower bound to i to 0). While
 *   its best center is still J, at i: the lower bound 0 cannot skip i; half the distance from the origin to i is
 *   less than |x|, so the half distance cannot skip it; with lower bounds |x| > 1e-6 = 0 + the slack, so the
 *   slack cannot keep x. So x moves: the pass changes something, and the run does not end.
 * - The same holds for every point of every cluster that the merge left at the origin: such a cluster
 *   empties, is re-seeded and takes its seed as its center. Every other center is a mean of its members, or,
 *   when its members did not change, the mean that the merge made of centers and points of B. The state at
 *   the start of pass t + 1 is again as assumed.
 * Rounding: the running means stray from exact means by a few units in the last place per member that joins
 * or leaves, and the slabs and distances above are checked with a relative margin of 2^-20, so that errors
 * of up to 2^30 units leave every step as stated. */
namespace {

/* The bounding box of `count` points of X: lo, hi of dims values each; no points give the empty box, +inf and
 * -inf. */
void data_box(const double* X, unsigned count, unsigned dims, double* lo, double* hi)
{
    for (unsigned i = 0; i < dims; ++i) {
        lo[i] = HUGE_VAL;
        hi[i] = -HUGE_VAL;
    }
    for (unsigned p = 0; p < count; ++p) {
        const double* x = row(X, p, dims);
        for (unsigned i = 0; i < dims; ++i) {
            lo[i] = std::fmin(lo[i], x[i]);
            hi[i] = std::fmax(hi[i], x[i]);
        }
    }
}

const double collapse_margin = 0x1p-20;

/* Whether any nclus centers in the box include two within the merge distance. */
bool box_too_tight_for_centers(const double* lo, const double* hi, unsigned dims, unsigned nclus)
{
    /* The box's longest side in nclus - 1 slabs: the squared diameter of one slab. */
    unsigned longest = 0;
    for (unsigned i = 1; i < dims; ++i)
        if (hi[i] - lo[i] > hi[longest] - lo[longest])
            longest = i;
    double slab = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double side = i == longest ? (hi[i] - lo[i]) / (nclus - 1) : hi[i] - lo[i];
        slab += product(side, side);
    }
    return std::sqrt(slab) <= 2.0 * slack * (1.0 - collapse_margin);
}

/* Whether every one of `count` points (of nof_points in all) would leave a center placed at the origin for the
 * merged center and, with lower bounds, lies beyond the slack from the origin. */
bool points_leave_the_origin(const double* X, unsigned count, unsigned dims, const double* lo, const double* hi,
                             unsigned nof_points, bool with_lower_bounds)
{
    const double weight = 1.0 - 1.0 / nof_points;
    for (unsigned p = 0; p < count; ++p) {
        const double* x = row(X, p, dims);
        double norm = 0.0, corner = 0.0;
        for (unsigned i = 0; i < dims; ++i) {
            const double far = std::fmax(x[i] - lo[i], hi[i] - x[i]);
            norm += product(x[i], x[i]);
            corner += product(far, far);
        }
        norm = std::sqrt(norm);
        if (!(product(weight, std::sqrt(corner)) < norm * (1.0 - collapse_margin)))
            return false;
        if (with_lower_bounds && !(norm > slack * (1.0 + collapse_margin)))
            return false;
    }
    return true;
}

} // namespace

bool collapse_never_ends(const run_arrays& a, int& known, const rank_seam& seam)
{
    if (known >= 0)
        return known == 1;
    const unsigned own = a.nof_points, n = seam.all_points(own), k = a.nclus, dims = a.dims;
    if (n < k || k < 2 || dims == 0) {
        known = 0;
        return false;
    }
    buffer<double> box(obtain<double>(2 * static_cast<std::size_t>(dims), false));
    if (!seam.everywhere(box != nullptr))
        return false; /* without the scratch the run goes on; a later empty-cluster step asks again */
    double* lo = box.get();
    double* hi = lo + dims;
    /* The box of all points: the least and greatest of each coordinate, exact in any order. */
    data_box(a.X, own, dims, lo, hi);
    seam.lowest(lo, dims);
    seam.highest(hi, dims);
    const bool endless = box_too_tight_for_centers(lo, hi, dims, k) &&
                         seam.everywhere(points_leave_the_origin(a.X, own, dims, lo, hi, n, a.lower_bound != nullptr));
    known = endless ? 1 : 0;
    return endless;
}

/* The proof for data in clumps. Call the clumps G_1..G_m (m < nclus <= nof_points) with centers c_g, let every
 * point of G_g lie within r_g of c_g, and B_g the ball of radius R = clump_radius about c_g. Take a pass t >= 1
 * at whose start every cluster has members, all in one clump ("pure"), and every center lies in the ball of
 * that clump. The checks below give this state at pass t + 1, and show that pass t + 1 then changes something
 * and leaves the same state at t + 2, so the run never ends by itself:
 * - The merge finds a pair: two of the nclus centers share a ball (m < nclus), so they lie within 2R < 2e-6 and
 *   their stored half distance, current at the merge (centers moved by the last update or the last merge had
 *   theirs computed again), is at most 1e-6 even after its rounding to float. Centers of different clumps lie
 *   more than 2e-6 (1 + 2^-20) apart (the balls are checked so far apart), so every pair found is of one clump.
 * - Every cluster is emptied at most once in the merge and only by its first pair, before it can absorb
 *   (pairs run lower index first), and then it holds exactly its own members: its center becomes the zero
 *   vector. A cluster that absorbs is never emptied afterwards. So every center after the merge is zero or a
 *   mean, with counts, of centers and points of one ball: inside that ball (convex).
 * - A point x of G_g whose center is not zero ends its search at that center or at one strictly nearer than
 *   it (the best center changes only to a strictly nearer one once the bound is tight): within
 *   |x - c_g| + R of x. A point whose center the merge zeroed has its bounds forgotten: its absorbing center i,
 *   inside B_g, has lower bound 0, and at i either the best is no longer its old center, or the test of the
 *   half distance lets i through (half of |c_i| < |x| + 1e-6, as |x| exceeds the reach below), or skips it only
 *   where the best already lies within |x - c_i| (1 + 2^-22); the slack keeps x only within 1e-6 of its best.
 *   Either way x leaves the zero center (the pass changes something) for one within its reach,
 *   max(|x - c_g| + R, 1e-6) (1 + 2^-20). No other ball and not the origin lies within that reach (checked
 *   per point), so x ends in a cluster of its own clump: every cluster stays pure.
 * - Re-seeding moves a point of a cluster of two or more into an empty one, which takes it as its center; all
 *   clusters have members again. The center update sets every flagged center to its running mean: the mean of
 *   pure members (inside the ball) up to the error of the running sums; every other center keeps its place.
 * Rounding: the running means stray from their members' means through the error of the sums they stand for,
 * count times their difference, which joins and leaves carry on up to a few units of the last place each and
 * an empty cluster clears. The check takes that error now within u_g = sqrt(dims) 2^-32 M_g (M_g the largest
 * coordinate magnitude of G_g: 2^20 units in every coordinate), requires R - r_g >= 4 u_g, and the running means
 * and unchanged centers within R - 2 u_g of c_g, so that errors up to 2^20 units more leave every step as
 * stated. The reach, the separations and the slack carry relative margins of 2^-20. */
namespace {

/* R, a hair below the slack: two centers in one ball lie within the merge distance, twice the slack. */
const double clump_radius = slack * (1.0 - 0x1p-20);

/* sums (nclus x dims, long double) += the points of `count` rows of X, each to its cluster, in index order. */
void add_member_sums(const double* X, const unsigned* assignment, unsigned count, unsigned dims, long double* sums)
{
    for (unsigned p = 0; p < count; ++p) {
        const double* x = row(X, p, dims);
        long double* s = sums + static_cast<std::size_t>(assignment[p]) * dims;
        for (unsigned i = 0; i < dims; ++i)
            s[i] += x[i];
    }
}

/* The means of the members from their sums (nclus x dims); an empty cluster's are left as they are. */
void member_means(const long double* sums, const unsigned* cluster_count, unsigned nclus, unsigned dims,
                  double* means)
{
    for (unsigned j = 0; j < nclus; ++j)
        if (cluster_count[j] != 0)
            for (unsigned i = 0; i < dims; ++i)
                means[static_cast<std::size_t>(j) * dims + i] =
                    static_cast<double>(sums[static_cast<std::size_t>(j) * dims + i] / cluster_count[j]);
}

/* radius[j] = the largest distance of a member of j among `count` rows of X from means[j], or radius[j]. */
void widen_member_radii(const double* X, const unsigned* assignment, unsigned count, unsigned dims,
                        const double* means, double* radius)
{
    for (unsigned p = 0; p < count; ++p) {
        const unsigned j = assignment[p];
        radius[j] = std::fmax(radius[j], compute_distance(row(X, p, dims), row(means, j, dims), dims));
    }
}

/* Clusters whose balls lie within this gap are one clump: apart, they could not pass the checks. */
const double clump_link = 8e-6;
const double clump_margin = 0x1p-20;

/* The scratch of clump_groups, had before the ranks start to ask. */
struct clump_scratch {
    std::vector<unsigned> label;
    std::vector<long double> total;
    std::vector<unsigned long long> members;
    clump_scratch(unsigned nclus, unsigned dims)
        : label(nclus), total(static_cast<std::size_t>(nclus) * dims), members(nclus)
    {
    }
};

/* The clumps: clusters whose balls (means, radius) lie within a few merge distances of each other joined,
 * numbered by their lowest cluster; group[j] for every cluster (nclus for an empty one), and the centers of
 * the clumps (the means of their points, groups x dims). Returns the number of clumps. */
unsigned clump_groups(const long double* sums, const double* means, const double* radius,
                      const unsigned* cluster_count, unsigned nclus, unsigned dims, unsigned* group,
                      double* centers, clump_scratch& scratch)
{
    const unsigned k = nclus;
    /* label[j]: the lowest cluster of j's clump so far (a union-find rooted at the lowest index) */
    std::vector<unsigned>& label = scratch.label;
    for (unsigned j = 0; j < k; ++j)
        label[j] = j;
    const auto root = [&](unsigned j) {
        while (label[j] != j)
            j = label[j];
        return j;
    };
    for (unsigned i = 0; i < k; ++i) {
        if (cluster_count[i] == 0)
            continue;
        for (unsigned j = i + 1; j < k; ++j) {
            if (cluster_count[j] == 0)
                continue;
            if (compute_distance(row(means, i, dims), row(means, j, dims), dims) <= radius[i] + radius[j] + clump_link) {
                const unsigned a = root(i), b = root(j);
                if (a != b)
                    label[a > b ? a : b] = a < b ? a : b;
            }
        }
    }
    unsigned groups = 0;
    for (unsigned j = 0; j < k; ++j) {
        group[j] = k;
        if (cluster_count[j] == 0)
            continue;
        const unsigned r = root(j);
        group[j] = r == j ? groups++ : group[r];
    }
    /* The centers: the sums of each clump's clusters, in cluster order, over its points. */
    std::vector<long double>& total = scratch.total;
    std::vector<unsigned long long>& members = scratch.members;
    std::fill(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(groups) * dims), 0.0L);
    std::fill(members.begin(), members.begin() + groups, 0ull);
    for (unsigned j = 0; j < k; ++j) {
        if (group[j] == k)
            continue;
        members[group[j]] += cluster_count[j];
        for (unsigned i = 0; i < dims; ++i)
            total[static_cast<std::size_t>(group[j]) * dims + i] += sums[static_cast<std::size_t>(j) * dims + i];
    }
    for (unsigned g = 0; g < groups; ++g)
        for (unsigned i = 0; i < dims; ++i)
            centers[static_cast<std::size_t>(g) * dims + i] =
                static_cast<double>(total[static_cast<std::size_t>(g) * dims + i] / members[g]);
    return groups;
}

/* radius[g] and magnitude[g]: the largest distance from centers[g], and the largest coordinate magnitude, of
 * the clump's points among `count` rows of X, or their values. */
void widen_clump_radii(const double* X, const unsigned* assignment, unsigned count, unsigned dims,
                       const unsigned* group, const double* centers, double* radius, double* magnitude)
{
    for (unsigned p = 0; p < count; ++p) {
        const double* x = row(X, p, dims);
        const unsigned g = group[assignment[p]];
        radius[g] = std::fmax(radius[g], compute_distance(x, row(centers, g, dims), dims));
        magnitude[g] = std::fmax(magnitude[g], max_magnitude(x, dims));
    }
}

/* Whether every clump lies within clump_radius of its center with room for rounding, the running means and
 * the centers of unchanged clusters inside it, and the clumps far enough apart to stay apart. */
bool clumps_hold_their_centers(const run_arrays& a, const long double* sums, const unsigned* group,
                               unsigned groups, const double* centers, const double* radius,
                               const double* magnitude)
{
    const unsigned k = a.nclus, dims = a.dims;
    if (groups >= k)
        return false;
    const double root_dims = std::sqrt(static_cast<double>(dims));
    for (unsigned g = 0; g < groups; ++g) {
        const double unit = product(root_dims, magnitude[g]) * 0x1p-32;
        if (!(clump_radius - radius[g] >= product(4.0, unit)))
            return false;
    }
    for (unsigned j = 0; j < k; ++j) {
        if (a.cluster_count[j] == 0)
            continue;
        const unsigned g = group[j];
        const double unit = product(root_dims, magnitude[g]) * 0x1p-32;
        const double* c = row(centers, g, dims);
        const double* running = row(a.cluster_means, j, dims);
        /* the error of the running sum: count times the running mean's distance from the members' mean */
        double error = 0.0;
        for (unsigned i = 0; i < dims; ++i) {
            const long double e = static_cast<long double>(running[i]) * a.cluster_count[j] -
                                  sums[static_cast<std::size_t>(j) * dims + i];
            error += static_cast<double>(e * e);
        }
        if (!(std::sqrt(error) <= unit))
            return false;
        if (!(compute_distance(running, c, dims) <= clump_radius - product(2.0, unit)))
            return false;
        if (!a.cluster_changed[j] &&
            !(compute_distance(row(a.CX, j, dims), c, dims) <= clump_radius - product(2.0, unit)))
            return false;
    }
    for (unsigned g = 0; g < groups; ++g)
        for (unsigned h = g + 1; h < groups; ++h)
            if (!(compute_distance(row(centers, g, dims), row(centers, h, dims), dims) >
                  2.0 * clump_radius + 2.0 * slack * (1.0 + clump_margin)))
                return false;
    return true;
}

/* Whether each of `count` rows of X lies farther from the origin and from every other clump than its search
 * can reach. */
bool points_clear_of_other_clumps(const double* X, const unsigned* assignment, unsigned count, unsigned dims,
                                  const unsigned* group, unsigned groups, const double* centers)
{
    for (unsigned p = 0; p < count; ++p) {
        const double* x = row(X, p, dims);
        const unsigned g = group[assignment[p]];
        /* the slack keeps x within it of its best center */
        const double reach =
            product(std::fmax(compute_distance(x, row(centers, g, dims), dims) + clump_radius, slack),
                    1.0 + clump_margin);
        double norm = 0.0;
        for (unsigned i = 0; i < dims; ++i)
            norm += product(x[i], x[i]);
        if (!(std::sqrt(norm) > reach))
            return false;
        for (unsigned h = 0; h < groups; ++h)
            if (h != g && !(compute_distance(x, row(centers, h, dims), dims) > clump_radius + reach))
                return false;
    }
    return true;
}

} // namespace

bool clumps_never_end(const run_arrays& a, const rank_seam& seam)
{
    const unsigned own = a.nof_points, n = seam.all_points(own), k = a.nclus, dims = a.dims;
    if (n < k || k < 2 || dims == 0)
        return false;
    const std::size_t kd = static_cast<std::size_t>(k) * dims;
    std::vector<long double> sums;
    std::vector<double> means, member_radius, centers, radius, magnitude;
    std::vector<unsigned> group;
    std::unique_ptr<clump_scratch> scratch;
    bool had = true;
    try {
        sums.assign(kd, 0.0L);
        means.assign(kd, 0.0);
        member_radius.assign(k, 0.0);
        centers.assign(kd, 0.0);
        radius.assign(k, 0.0);
        magnitude.assign(k, 0.0);
        group.assign(k, 0);
        scratch.reset(new clump_scratch(k, dims));
    } catch (const std::bad_alloc&) {
        had = false;
    }
    if (!seam.everywhere(had))
        return false;
    /* The sums in index order of all points, rank after rank. */
    seam.in_index_order({{sums.data(), sizeof(long double) * kd}},
                        [&] { add_member_sums(a.X, a.assignment, own, dims, sums.data()); });
    member_means(sums.data(), a.cluster_count, k, dims, means.data());
    widen_member_radii(a.X, a.assignment, own, dims, means.data(), member_radius.data());
    seam.highest(member_radius.data(), k);
    const unsigned groups = clump_groups(sums.data(), means.data(), member_radius.data(), a.cluster_count, k, dims,
                                         group.data(), centers.data(), *scratch);
    if (groups >= k)
        return false;
    widen_clump_radii(a.X, a.assignment, own, dims, group.data(), centers.data(), radius.data(), magnitude.data());
    seam.highest(radius.data(), groups);
    seam.highest(magnitude.data(), groups);
    return clumps_hold_their_centers(a, sums.data(), group.data(), groups, centers.data(), radius.data(),
                                     magnitude.data()) &&
           seam.everywhere(
               points_clear_of_other_clumps(a.X, a.assignment, own, dims, group.data(), groups, centers.data()));
}

bool collapsed_onto_points(const run_arrays& a, bool any_empty, const rank_seam& seam)
{
    if (!any_empty)
        return false;
    bool collapsed = true;
    for (unsigned p = 0; collapsed && p < a.nof_points; ++p)
        collapsed =
            compute_distance(row(a.X, p, a.dims), row(a.CX, a.assignment[p], a.dims), a.dims) <= collapse_reach;
    return seam.everywhere(collapsed);
}

void place_empty_centers(const run_arrays& a, const unsigned* merged_into, const unsigned* old_assignment,
                         bool after_first_pass, const rank_seam& seam)
{
    const unsigned own = a.nof_points, k = a.nclus, dims = a.dims, start = seam.first_point();
    /* Of an empty cluster that the merge did not empty: its first point among all ranks' that left it, and the
     * cluster that point went to (index << 32 | cluster; none: the largest value). */
    const auto first_leaving = [&](unsigned j) -> std::uint64_t {
        for (unsigned q = 0; q < own; ++q)
            if (old_assignment[q] == j)
                return static_cast<std::uint64_t>(start + q) << 32 | a.assignment[q];
        return UINT64_MAX;
    };
    buffer<std::uint64_t> left(after_first_pass ? obtain<std::uint64_t>(k, false) : nullptr);
    /* without room for all clusters' at once, each cluster's is asked in turn */
    const bool at_once = after_first_pass && seam.everywhere(left != nullptr);
    if (at_once) {
        for (unsigned j = 0; j < k; ++j)
            left[j] = a.cluster_count[j] == 0 && merged_into[j] == k ? first_leaving(j) : UINT64_MAX;
        seam.lowest(left.get(), k);
    }
    for (unsigned j = 0; j < k; ++j) {
        if (a.cluster_count[j] != 0)
            continue;
        unsigned absorbing = merged_into[j];
        if (absorbing == k && after_first_pass) {
            std::uint64_t first = at_once ? left[j] : first_leaving(j);
            if (!at_once)
                seam.lowest(&first, 1);
            if (first != UINT64_MAX)
                absorbing = static_cast<unsigned>(first & 0xFFFFFFFFu);
        }
        if (absorbing != k)
            std::memcpy(row(a.CX, j, dims), row(a.CX, absorbing, dims), sizeof(double) * dims);
    }
}

std::unique_ptr<points_of_all_ranks> rank_seam::gathered_on_first(const run_arrays& a) const
{
    std::unique_ptr<points_of_all_ranks> all(new (std::nothrow) points_of_all_ranks);
    if (all)
        all->arrays = a;
    return all;
}

} // namespace vexo
