/* The core's plain sequential arithmetic, one distance at a time, kept as the reference that the fast core
 * must reproduce bit for bit. Same code as the core before its fast paths, in a namespace of its own. */
#include "plain_kmeans.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "end_rule.h"
#include "vexo_kmeans.h"

using vexo::collapse_lasts;
using vexo::place_empty_centers;
using vexo::repeated_state_rule;
using vexo::reseeding_only_duplicates;
using vexo::run_arrays;

namespace plain {

namespace {

/* Every buffer the core obtains is owned by one of these, so that it is released on every path, including
 * an exception thrown by a host's kmeans_error. */
struct free_deleter {
    // Blocks come from calloc or malloc in obtain(), so they go back through free and not
    // delete[]. No element destructor runs, which is why buffers hold plain numbers, flags and
    // records.
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using buffer = std::unique_ptr<T[], free_deleter>;

/* count elements of T from calloc (zero) or malloc; null when the size does not fit the address space or the
 * system refuses. A request for no elements still yields a valid (one-element) block, so that null always
 * means failure. */
template <class T>
T* obtain(std::size_t count, bool zero)
{
    if (count == 0)
        count = 1;
    // Dividing keeps the test itself from overflowing. Without it, the malloc branch could wrap
    // the product and return a block far smaller than asked for.
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

/* a*b elements, or SIZE_MAX (which obtain() refuses) when the product does not fit a size_t. */
[[maybe_unused]] std::size_t elements(std::size_t a, std::size_t b)
{
    // The a != 0 test comes first because it protects the division. A product with a zero factor
    // is simply 0, for which obtain() still hands out one element.
    if (a != 0 && b > SIZE_MAX / a)
        return SIZE_MAX;
    return a * b;
}

// Takes ownership at once and passes the caller's message to kmeans_error on null. A count of zero
// is no failure here, because obtain() rounds it up to one element.
template <class T>
buffer<T> obtain_or_fail(std::size_t count, bool zero, const char* message)
{
    buffer<T> b(obtain<T>(count, zero));
    if (!b)
        kmeans_error(message);
    return b;
}

// Absolute margin in units of distance, added where bounds are compared. It also decides when two
// centers count as identical: half their distance must not exceed it, so centers up to 2e-6 apart
// are merged.
const double slack = 1e-6;

/* A distance stored as a bound. Beyond the float range the largest float is kept: still a valid lower bound,
 * where infinity would rule the center out for good. */
inline float bound_of(double d)
{
    return d < static_cast<double>(FLT_MAX) ? static_cast<float>(d) : FLT_MAX;
}

// The index is widened before the multiplication. In 32 bits, row 70000 of a matrix with 70000
// columns would start at 4.9e9 and wrap past 2^32.
inline const double* row(const double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}
inline double* row(double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}

// Sorting moves the key and its index together, so the sorted records still tell where each key
// was drawn. A double holds every 32-bit index exactly, so the cast back in randperm loses
// nothing.
struct permutation_record {
    double key;
    double index;
};
static_assert(sizeof(permutation_record) == 16, "permutation records are two doubles");

} // namespace

// Adds the squares strictly from the first dimension to the last. Floating-point addition depends
// on order, so summing in another order could change the last bits and with them a comparison
// between two centers.
double compute_distance(const double* first, const double* second, unsigned dims)
{
    if (dims == 0)
        return 0.0;
    double d = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double diff = first[i] - second[i];
        d += diff * diff;
    }
    assert(d>=0.0);
    return std::sqrt(d);
}

// Squares the rounded square root again instead of using the raw sum of squares, so the result can
// differ from that sum in its last bits. Each assignment must be a valid row of CX.
double compute_sserror(const double* CX, const double* X, const unsigned* assignment, unsigned dims,
                       unsigned nof_points)
{
    if (nof_points == 0)
        return 0.0;
    double sse = 0.0;
    for (unsigned p = 0; p < nof_points; ++p) {
        const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
        sse += d * d;
    }
    assert(sse>=0.0);
    return sse;
}

// Updates a running mean without revisiting the other members. With three members of mean 2,
// adding 6 gives (3*2 + 6) * 1/4 = 3. counts must hold the number of points averaged in the mean,
// or the weight n is wrong.
void add_point_to_cluster(unsigned cluster, double* means, const double* point, unsigned* counts, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    // The first member is copied, so the mean equals the point bit for bit and whatever the row
    // held before has no influence.
    if (n == 0) {
        counts[cluster] = 1;
        std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    counts[cluster] = n + 1;
    const double r = 1.0 / (static_cast<double>(n) + 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] + point[d]) * r;
}

// Reverses the running mean. With four members of mean 3, removing 6 gives (4*3 - 6) * 1/3 = 2.
// Rounding may leave the mean slightly off what a fresh average would give, so the order of moves
// affects the exact bits.
void remove_point_from_cluster(unsigned cluster, double* means, const double* point, unsigned* counts,
                               unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    // Removing the last member would divide by zero, so the row is cleared instead. A count that
    // is already 0 also ends here and cannot wrap around.
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[cluster] = 0;
        return;
    }
    counts[cluster] = n - 1;
    const double r = 1.0 / (static_cast<double>(n) - 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] - point[d]) * r;
}

// Full search with no bounds. The strict comparison gives a tie to the lowest index. Starting from
// nclus, an invalid index, lets the assert catch a search in which no distance was below DBL_MAX.
unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus)
{
    double best = DBL_MAX;
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

// Keys are rand() values, whole numbers from 0 to RAND_MAX, so their difference fits an int and
// the cast drops no fraction. Equal keys compare as 0, which leaves their order to qsort.
int comp_randperm(const void* first, const void* second)
{
    const double a = static_cast<const permutation_record*>(first)->key;
    const double b = static_cast<const permutation_record*>(second)->key;
    return static_cast<int>(a - b);
}

// Sorts the indices by random keys: keys 7, 3, 5 give out = 1, 2, 0. Each index below n appears
// exactly once. One call takes n values from the shared rand() sequence, so the number and order
// of calls influence later draws.
void randperm(unsigned* out, unsigned n)
{
    if (n == 0)
        return;
    buffer<permutation_record> records =
        obtain_or_fail<permutation_record>(n, false, "Failed to allocate mem for random permutation");
    for (unsigned i = 0; i < n; ++i) {
        records[i].key = static_cast<double>(std::rand());
        records[i].index = static_cast<double>(i);
    }
    std::qsort(records.get(), n, sizeof(permutation_record), comp_randperm);
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(records[i].index);
}

// Largest coordinate magnitude L for which a squared distance stays finite. Two coordinates differ
// by at most 2L, so the sum is at most dims * 4 * L * L, which must stay below DBL_MAX. Without
// dimensions there is no sum to limit.
double max_coordinate_magnitude(unsigned dims)
{
    if (dims == 0)
        return DBL_MAX;
    /* A hair below 0.5*sqrt(DBL_MAX/dims): the rounding of the squares and of their running sum (at most
     * dims*DBL_EPSILON relative, dims < 2^32) must not carry a sum at the limit past DBL_MAX. */
    return 0.5 * std::sqrt(DBL_MAX / static_cast<double>(dims)) * (1.0 - 1.0 / 1048576.0);
}

// First assignment of a point, with no earlier cluster to start from. Center 0 is measured
// unconditionally, so nclus must be at least 1. The exact distance to the chosen center becomes
// the upper bound.
unsigned init_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                               double* upper_bound, float* lower_bound, const float* half_cluster_distance)
{
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * nclus : nullptr;
    double u = compute_distance(point, CX, dims);
    if (lb)
        lb[0] = bound_of(u);
    unsigned best = 0;
    for (unsigned j = 1; j < nclus; ++j) {
        // By the triangle inequality, a center j at least 2u away from the best one cannot be
        // nearer than u. With u = 3 and a half distance of 4, the centers are 8 apart, so j is at
        // least 5 away and is skipped. Its lower bound then keeps its previous value, zero in a
        // new matrix.
        if (u + slack > static_cast<double>(half_cluster_distance[static_cast<std::size_t>(best) * nclus + j])) {
            const double d = compute_distance(point, row(CX, j, dims), dims);
            if (lb)
                lb[j] = bound_of(d);
            if (d < u) {
                u = d;
                best = j;
            }
        }
    }
    upper_bound[p] = u;
    return best;
}

// Later assignment of a point, starting from its cluster of the previous pass. Cheap tests on the
// stored bounds come first and distances are computed when those fail. The stored bounds are
// tightened along the way, and a tie leaves the point where it is.
unsigned assign_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned cluster, double* upper_bound, float* cluster_separation,
                                 float* half_cluster_distance, float* lower_bound)
{
    double u = upper_bound[p];
    // An early return leaves the stored upper bound as it was, possibly loose but still usable in
    // the next pass.
    if (u + slack <= static_cast<double>(cluster_separation[cluster]))
        return cluster;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * nclus : nullptr;
    unsigned best = cluster;
    // The stored upper bound has grown with the drift of the center and may be loose. The exact
    // distance is computed at most once, when a center first passes the cheap tests. After that u
    // stays exact, since a better center brings its own computed distance.
    bool tight = false;
    for (unsigned j = 0; j < nclus; ++j) {
        if (j == cluster)
            continue;
        if (lb && u + slack <= static_cast<double>(lb[j]))
            continue;
        // Reads the row of the current best, not of the starting cluster, because u now measures
        // the distance to best.
        const double h = static_cast<double>(half_cluster_distance[static_cast<std::size_t>(best) * nclus + j]);
        if (h >= u + slack)
            continue;
        if (!tight) {
            u = compute_distance(point, row(CX, best, dims), dims);
            if (lb)
                lb[best] = bound_of(u);
            tight = true;
        }
        // Repeats both tests with the exact distance. A loose u of 5 against a lower bound of 4
        // and a half distance of 4.5 rules nothing out; if the exact u is 3.5, both tests hold and
        // j needs no distance.
        if (lb && u <= static_cast<double>(lb[j]) + slack && u <= h + slack)
            continue;
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (lb)
            lb[j] = bound_of(d);
        if (d < u) {
            u = d;
            best = j;
        }
    }
    upper_bound[p] = u;
    return best;
}

// Fills the table symmetrically, so callers may look up a pair in either order. The diagonal is
// not written. On the first call each flag must be true, because a skipped pair relies on a value
// stored earlier.
void compute_cluster_distances(float* half_cluster_distance, float* cluster_separation, const double* CX,
                               unsigned dims, unsigned nclus, const bool* cluster_changed)
{
    for (unsigned j = 0; j < nclus; ++j)
        cluster_separation[j] = FLT_MAX;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            // Neither center has moved, so the half distance already in the table still holds.
            if (!cluster_changed[i] && !cluster_changed[j])
                continue;
            const float h = bound_of(0.5 * compute_distance(row(CX, i, dims), row(CX, j, dims), dims));
            half_cluster_distance[static_cast<std::size_t>(i) * nclus + j] = h;
            half_cluster_distance[static_cast<std::size_t>(j) * nclus + i] = h;
            if (h < cluster_separation[i])
                cluster_separation[i] = h;
            if (h < cluster_separation[j])
                cluster_separation[j] = h;
        }
    }
}

// Moves the points of the higher cluster of each close pair to the lower one, adjusting both means
// point by point. Pairs are judged by the half distances passed in, which are not refreshed while
// the means shift.
bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points)
{
    bool found = false;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(half_cluster_distance[static_cast<std::size_t>(i) * nclus + j]) > slack)
                continue;
            found = true;
            for (unsigned k = 0; k < nof_points; ++k) {
                if (assignment[k] != j)
                    continue;
                remove_point_from_cluster(j, means, row(X, k, dims), counts, dims);
                assignment[k] = i;
                add_point_to_cluster(i, means, row(X, k, dims), counts, dims);
            }
        }
    }
    return found;
}

namespace {

/* remove_identical_clusters for the run, with the number of points that `assignment` gives to every cluster
 * (members, scratch of nclus values): a pair whose higher center has no point needs no pass over the points,
 * and a pass ends with the last of them. The same points move in the same order. Also tells, for every
 * cluster, the lower one it was merged into (merged_into, nclus for none) and which centers the merge moved
 * (moved: a point changed clusters between them). Returns whether any center moved. */
bool merge_identical_clusters(double* means, const float* half_cluster_distance, const double* X, unsigned* counts,
                              unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points,
                              unsigned* members, unsigned* merged_into, bool* moved)
{
    std::memset(members, 0, sizeof(unsigned) * nclus);
    // On the first pass the array still holds whatever the caller left in it, so values outside
    // the cluster range are left out instead of indexing past members.
    for (unsigned k = 0; k < nof_points; ++k)
        if (assignment[k] < nclus)
            ++members[assignment[k]];
    bool any_moved = false;
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
    }
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(half_cluster_distance[static_cast<std::size_t>(i) * nclus + j]) > slack)
                continue;
            // With i ascending, the first match is the lowest partner, and later pairs must not
            // replace it.
            if (merged_into[j] == nclus)
                merged_into[j] = i;
            unsigned left = members[j];
            if (left > 0)
                moved[i] = moved[j] = any_moved = true;
            // No bound on k is needed: left counts exactly the points still assigned to j, so the
            // scan reaches the last of them before the array ends.
            for (unsigned k = 0; left > 0; ++k) {
                if (assignment[k] != j)
                    continue;
                remove_point_from_cluster(j, means, row(X, k, dims), counts, dims);
                assignment[k] = i;
                add_point_to_cluster(i, means, row(X, k, dims), counts, dims);
                --left;
            }
            // Keeps the counts in step with the assignment. If center 2 is close to both 0 and 1,
            // its points go to 0 first, and the pair 1, 2 then finds none left.
            members[i] += members[j];
            members[j] = 0;
        }
    }
    return any_moved;
}

/* Whether a block of the given size fits in the memory the machine has available. On Linux a huge zero-filled
 * block can be granted and the process killed later, when its pages are touched, so the grant alone is no
 * answer. Unknown availability counts as enough. */
bool fits_available_memory(std::size_t bytes)
{
    unsigned long long available = 0;
    bool known = false;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = kb * 1024ull;
                known = true;
                break;
            }
        }
        std::fclose(f);
    }
    // Without a MemAvailable line, the free physical pages times the page size serve as the
    // estimate.
    if (!known) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            available = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
            known = true;
        }
    }
    return !known || bytes <= available;
}

/* The optional n*k lower-bound matrix; null when it cannot be had, and the run goes on without it. */
float* obtain_lower_bounds(unsigned nof_points, unsigned nclus)
{
    const std::size_t count = elements(nof_points, nclus);
    // The first test must precede the multiplication: it catches the SIZE_MAX that elements()
    // returns on overflow, and any count whose byte size would wrap.
    if (count > SIZE_MAX / sizeof(float) || !fits_available_memory(count * sizeof(float)))
        return nullptr;
    // The zero fill is needed: zero is a true lower bound for any distance, so entries that the
    // first assignment skips are valid from the start.
    return obtain<float>(count, true);
}

} // namespace

double kmeans_run(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                  unsigned nclus, unsigned maxiter)
{
    return kmeans_run_bounds(CX, X, assignment, dims, nof_points, nclus, maxiter, true);
}

// Iterates from the centers in CX, which must be filled beforehand, and leaves the final centers
// and assignment in the caller's arrays. A pass measures the centers, merges identical ones,
// assigns points, refills empty clusters, then moves the centers and shifts the bounds by their
// drift. A maxiter of 0 sets no pass limit and turns on the end rules instead.
double kmeans_run_bounds(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, bool use_lower_bounds)
{
    const std::size_t k = nclus;
    buffer<double> cluster_means =
        obtain_or_fail<double>(elements(k, dims), true, "Failed to allocate mem for Cluster points");
    // Must start at zero, because add_point_to_cluster recognizes the first member of a cluster by
    // a count of 0.
    buffer<unsigned> cluster_count = obtain_or_fail<unsigned>(k, true, "Failed to allocate mem for cluster count");
    if (CX == NULL)
        kmeans_error("Failed to allocate mem for assignment");
    buffer<unsigned> old_assignment =
        obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for temp assignment");
    buffer<float> lower_bound(use_lower_bounds ? obtain_lower_bounds(nof_points, nclus) : nullptr);
    buffer<float> half_cluster_distance =
        obtain_or_fail<float>(elements(k, k), true, "Failed to allocate mem for cluster-cluster distance");
    buffer<float> cluster_separation = obtain_or_fail<float>(k, false, "Failed to allocate mem for assignment");
    buffer<float> cluster_drift =
        obtain_or_fail<float>(k, false, "Failed to allocate mem for bound points-nearest cluster");
    buffer<double> upper_bound =
        obtain_or_fail<double>(nof_points, false, "Failed to allocate mem for bound points-clusters");
    buffer<bool> cluster_changed =
        obtain_or_fail<bool>(k, false, "Failed to allocate mem for variable cluster_changed");
    /* The merge works on a copy of the member counts: cluster_count stays the number of members averaged in
     * cluster_means, which the assignment step then moves one by one. */
    buffer<unsigned> merge_count = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");
    buffer<unsigned> merged_into = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");
    buffer<bool> merge_moved = obtain_or_fail<bool>(k, false, "Failed to allocate mem for merge counts");
    buffer<bool> merge_flags = obtain_or_fail<bool>(k, false, "Failed to allocate mem for merge counts");
    buffer<unsigned> merge_members = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");

    float* lb = lower_bound.get();
    float* hcd = half_cluster_distance.get();
    double* ub = upper_bound.get();
    unsigned* count = cluster_count.get();
    double* means = cluster_means.get();
    bool* changed = cluster_changed.get();
    for (unsigned p = 0; p < nof_points; ++p)
        ub[p] = DBL_MAX;
    // Marks each center as changed so that the first call computes the whole distance table.
    for (unsigned j = 0; j < nclus; ++j)
        changed[j] = true;

    /* The end rules of the core (end_rule.h), over this run's arrays. */
    const bool end_rules = maxiter == 0;
    const run_arrays arrays = {X,  CX,      means, count, assignment, ub, lb, hcd, changed, dims, nof_points, nclus,
                               nullptr, nullptr};
    repeated_state_rule repeated_state(arrays);
    int fewer_distinct = -1;
    unsigned collapsed_passes = 0;
    auto reseeding_only_duplicates_if = [](bool empty, const run_arrays& a, int& distinct) {
        return empty && reseeding_only_duplicates(a, distinct);
    };
    for (unsigned pass = 0;; ++pass) {
        compute_cluster_distances(hcd, cluster_separation.get(), CX, dims, nclus, changed);
        std::memcpy(merge_count.get(), count, sizeof(unsigned) * k);
        if (merge_identical_clusters(CX, hcd, X, merge_count.get(), assignment, dims, nclus, nof_points,
                                     merge_members.get(), merged_into.get(), merge_moved.get())) {
            /* The merge moved centers the bounds and center distances still place where they were: compute
             * the distances of the moved centers again, let no lower bound to them stand, and make the points
             * of a moved center search afresh. */
            for (unsigned j = 0; j < nclus; ++j)
                merge_flags[j] = changed[j] || merge_moved[j];
            compute_cluster_distances(hcd, cluster_separation.get(), CX, dims, nclus, merge_flags.get());
            // Before the first pass ends, old_assignment is uninitialized, and the first
            // assignment sets the upper bounds anew anyway.
            if (pass > 0) {
                for (unsigned q = 0; q < nof_points; ++q) {
                    // No separation or half distance, being floats, can reach DBL_MAX, so the
                    // cheap tests fail and the search measures the distance again.
                    if (merge_moved[old_assignment[q]])
                        ub[q] = DBL_MAX;
                    if (lb) {
                        float* lbq = lb + static_cast<std::size_t>(q) * k;
                        for (unsigned j = 0; j < nclus; ++j)
                            if (merge_moved[j])
                                lbq[j] = 0.0f;
                    }
                }
            }
        }

        unsigned changes = 0;
        if (pass == 0) {
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* x = row(X, p, dims);
                const unsigned j = init_point_to_cluster(p, x, CX, dims, nclus, ub, lb, hcd);
                assignment[p] = j;
                add_point_to_cluster(j, means, x, count, dims);
            }
            // Counts each point as changed, so the first pass over a nonempty set goes on to move
            // the centers.
            changes = nof_points;
        } else {
            // The flags of the previous pass have served the distance table above; from here on
            // they collect the clusters whose members change in this pass.
            for (unsigned j = 0; j < nclus; ++j)
                changed[j] = false;
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* x = row(X, p, dims);
                // Taken from old_assignment, because the merge may have rewritten assignment. The
                // means and counts still hold the point under its old cluster, and that is where
                // it must be removed.
                const unsigned m = old_assignment[p];
                const unsigned j =
                    assign_point_to_cluster(p, x, CX, dims, nclus, m, ub, cluster_separation.get(), hcd, lb);
                assignment[p] = j;
                if (j != m) {
                    ++changes;
                    changed[j] = true;
                    changed[m] = true;
                    remove_point_from_cluster(m, means, x, count, dims);
                    add_point_to_cluster(j, means, x, count, dims);
                }
            }
        }

        bool any_empty = false;
        for (unsigned j = 0; j < nclus && !any_empty; ++j)
            any_empty = count[j] == 0;
        // When either rule applies, the loop ends after place_empty_centers, without the random
        // refill and the center update below.
        if (end_rules && (reseeding_only_duplicates_if(any_empty, arrays, fewer_distinct) ||
                          collapse_lasts(arrays, any_empty, collapsed_passes))) {
            place_empty_centers(arrays, merged_into.get(), old_assignment.get(), pass > 0);
            break;
        }
        bool reseeded = false;
        // Gives an empty cluster one random point, taken from a cluster with at least two members
        // so that the donor is not emptied in turn. A cluster just refilled has one member and
        // cannot be a donor. If no donor exists, the cluster stays empty.
        for (unsigned j = 0; j < nclus; ++j) {
            if (count[j] != 0)
                continue;
            buffer<unsigned> perm =
                obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for permutation");
            randperm(perm.get(), nof_points);
            for (unsigned i = 0; i < nof_points; ++i) {
                const unsigned d = perm[i];
                const unsigned from = assignment[d];
                if (count[from] < 2)
                    continue;
                changed[from] = true;
                changed[j] = true;
                const double* x = row(X, d, dims);
                remove_point_from_cluster(from, means, x, count, dims);
                assignment[d] = j;
                add_point_to_cluster(j, means, x, count, dims);
                // The point is now the mean of its new cluster, so its distance to that mean is
                // zero. The lower bounds to this center are reset for each point, since zero holds
                // wherever the center lands.
                ub[d] = 0.0;
                if (lb)
                    for (unsigned q = 0; q < nof_points; ++q)
                        lb[static_cast<std::size_t>(q) * k + j] = 0.0f;
                ++changes;
                reseeded = true;
                break;
            }
        }

        // Without a moved point the means have not changed, so another center update would have
        // nothing to apply.
        if (changes == 0)
            break;

        float* drift = cluster_drift.get();
        for (unsigned j = 0; j < nclus; ++j) {
            drift[j] = 0.0f;
            if (changed[j]) {
                // The drift must be measured before the copy below overwrites the old center.
                drift[j] = static_cast<float>(compute_distance(row(CX, j, dims), row(means, j, dims), dims));
                std::memcpy(row(CX, j, dims), row(means, j, dims), sizeof(double) * dims);
            }
        }

        if (lb) {
            for (unsigned q = 0; q < nof_points; ++q) {
                float* lbq = lb + static_cast<std::size_t>(q) * k;
                for (unsigned j = 0; j < nclus; ++j) {
                    // A center that moved by r can have come nearer by at most r. A lower bound of
                    // 5 with drift 2 becomes 3; a bound of 1 would become -1 and is held at 0.
                    const float v = lbq[j] - drift[j];
                    lbq[j] = v < 0.0f ? 0.0f : v;
                }
            }
        }
        // The assigned center may have moved away by its full drift, so an upper bound of 4 with
        // drift 2 becomes 6. The lookup uses the assignment after refilling, which matches the
        // means.
        for (unsigned q = 0; q < nof_points; ++q)
            ub[q] += static_cast<double>(drift[assignment[q]]);

        // Saved after refilling, so that the next pass removes points from the clusters whose
        // means contain them.
        std::memcpy(old_assignment.get(), assignment, sizeof(unsigned) * nof_points);

        // The centers have just moved, so a full search matches the assignment to the centers
        // being returned. With maxiter 1 this happens after the first pass, as 0 + 1 >= 1.
        if (maxiter != 0 && pass + 1 >= maxiter) {
            for (unsigned p = 0; p < nof_points; ++p)
                assignment[p] = assign_point_to_cluster_ordinary(row(X, p, dims), CX, dims, nclus);
            break;
        }
        if (end_rules && repeated_state.after_pass(reseeded))
            break;
    }

    return compute_sserror(CX, X, assignment, dims, nof_points);
}

// Performs one run and then as many further runs as restarts says, keeping the one with the lowest
// error. Centers passed in CX start the first run; restarts draw new ones. With a null CX the
// centers stay internal, and the caller gets the assignment and the error.
double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, unsigned restarts)
{
    const std::size_t center_values = elements(nclus, dims);
    if (nof_points <= nclus) {
        /* Every point is a center of its own. Without a center matrix only the assignment can say so. */
        if (CX == NULL) {
            for (unsigned i = 0; i < nof_points; ++i)
                assignment[i] = i;
            return 0.0;
        }
        const std::size_t point_values = static_cast<std::size_t>(nof_points) * dims;
        std::memcpy(CX, X, sizeof(double) * point_values);
        // Rows beyond the points are cleared. Three points in two dimensions with five clusters
        // give six copied values and four zeros.
        for (std::size_t v = point_values; v < center_values; ++v)
            CX[v] = 0.0;
        return 0.0;
    }
    if (nclus == 0)
        kmeans_error("Error: Number of clusters is 0\n");

    buffer<unsigned> perm;
    // Uses the first nclus entries of a permutation as starting centers, so no point is drawn
    // twice, though equal points can still give equal centers. CX is captured by reference and
    // must be set before the call. The permutation buffer is allocated at the first draw and
    // reused.
    auto draw_centers = [&] {
        if (!perm)
            perm = obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for permutation");
        randperm(perm.get(), nof_points);
        for (unsigned i = 0; i < nclus; ++i)
            std::memcpy(row(CX, i, dims), row(X, perm[i], dims), sizeof(double) * dims);
    };

    buffer<double> own_centers;
    if (CX == NULL) {
        own_centers.reset(obtain<double>(center_values, true));
        CX = own_centers.get();
        assert(CX != NULL);
        draw_centers();
    }

    double sse = kmeans_run(CX, X, assignment, dims, nof_points, nclus, maxiter);
    if (restarts == 0)
        return sse;

    // Each restart overwrites CX and assignment, so the best result so far needs storage of its
    // own.
    buffer<double> best_centers =
        obtain_or_fail<double>(center_values, false, "Failed to allocate mem for best cluster centers");
    buffer<unsigned> best_assignment =
        obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for best assignment");
    std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
    std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
    double best_sse = sse;
    for (unsigned r = 0; r < restarts; ++r) {
        draw_centers();
        sse = kmeans_run(CX, X, assignment, dims, nof_points, nclus, maxiter);
        // On equal error the earlier run is kept.
        if (sse < best_sse) {
            std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
            std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
            best_sse = sse;
        }
    }
    // The caller's arrays hold the last run at this point, which need not be the best one.
    std::memcpy(CX, best_centers.get(), sizeof(double) * center_values);
    std::memcpy(assignment, best_assignment.get(), sizeof(unsigned) * nof_points);
    return best_sse;
}

} // namespace plain
