/* The incremental means of an assignment step, cluster by cluster on the threads (cluster_moves.h). */
#undef NDEBUG
#include <cassert>

#include "cluster_moves.h"

#include <cstdint>
#include <cstring>

#include "bounds.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

namespace vexo {

// Leaves both buffers or neither: the later checks look at points alone, so a lone points without
// first would be used as if the scratch were complete.
void cluster_moves::obtain(unsigned nof_points, unsigned nclus, std::size_t least_work)
{
    min_work = least_work;
    first.reset(vexo::obtain<std::size_t>(static_cast<std::size_t>(nclus) + 1, false));
    points.reset(vexo::obtain<unsigned>(elements(nof_points, 2), false));
    if (!first || !points) {
        first.reset();
        points.reset();
    }
}

// False means the caller runs its serial loop, which gives the same bits. The threshold counts
// coordinate updates: 500 events in 4 dimensions count as 2000.
bool cluster_moves::worth_threads(std::size_t events, unsigned dims, const thread_pool* pool) const
{
    return points && pool && pool->size() > 1 && events * dims >= min_work;
}

// Needs first and points as back_to_starts leaves them. A null old_assignment, as join_all passes,
// makes every event a join.
void cluster_moves::replay(const unsigned* old_assignment, const double* X, double* means, unsigned* counts,
                           const cluster_weights& weights, unsigned dims, unsigned nclus, thread_pool& pool) const
{
    /* Clusters differ in size: many small chunks let the threads even the load out. */
    std::size_t chunk = nclus / (static_cast<std::size_t>(pool.size()) * 8);
    // 1000 clusters on 4 threads give chunks of 31; fewer than 32 clusters would give 0, which is
    // raised to 1.
    pool.parallel_for(nclus, chunk == 0 ? 1 : chunk, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t c = begin; c < end; ++c) {
            const unsigned j = static_cast<unsigned>(c);
            for (std::size_t e = first[c]; e < first[c + 1]; ++e) {
                const unsigned p = points[e];
                // An event stores only its point. A moved point is listed under its old and its
                // new cluster, which differ, so comparing its old cluster with j tells the two
                // apart.
                if (old_assignment && old_assignment[p] == j)
                    leave_cluster(j, means, X, p, counts, weights, dims);
                else
                    join_cluster(j, means, X, p, counts, weights, dims);
            }
        }
    });
}

void cluster_moves::join_all(const unsigned* assignment, const double* X, double* means, unsigned* counts,
                             const cluster_weights& weights, unsigned dims, unsigned nof_points, unsigned nclus,
                             thread_pool* pool)
{
    if (!worth_threads(nof_points, dims, pool)) {
        for (unsigned p = 0; p < nof_points; ++p)
            join_cluster(assignment[p], means, X, p, counts, weights, dims);
        return;
    }
    // first still holds the starts of an earlier sort, so it is cleared before counting. Cluster c
    // is counted in first[c + 1], which lets to_slots form the starts in place.
    std::memset(first.get(), 0, sizeof(std::size_t) * (static_cast<std::size_t>(nclus) + 1));
    for (unsigned p = 0; p < nof_points; ++p)
        ++first[assignment[p] + 1];
    to_slots(nclus);
    // Assignment {1, 0, 1} with two clusters gives first = {0, 1, 3} here; filling makes points
    // {1, 0, 2} and first {1, 3, 3}, and back_to_starts restores {0, 1, 3}.
    for (unsigned p = 0; p < nof_points; ++p)
        points[first[assignment[p]]++] = p;
    back_to_starts(nclus);
    replay(nullptr, X, means, counts, weights, dims, nclus, *pool);
}

unsigned cluster_moves::move_all(const unsigned* assignment, const unsigned* old_assignment, const double* X,
                                 double* means, unsigned* counts, const cluster_weights& weights, bool* changed,
                                 unsigned dims, unsigned nof_points, unsigned nclus, thread_pool* pool)
{
    // The number of moves is unknown before the first loop, so events are counted whenever sorting
    // is possible, even if the moves then prove too few.
    const bool sort = points && pool && pool->size() > 1;
    if (sort)
        std::memset(first.get(), 0, sizeof(std::size_t) * (static_cast<std::size_t>(nclus) + 1));
    unsigned moves = 0;
    for (unsigned p = 0; p < nof_points; ++p) {
        const unsigned j = assignment[p], m = old_assignment[p];
        if (j == m)
            continue;
        ++moves;
        changed[j] = true;
        changed[m] = true;
        if (sort) {
            ++first[j + 1];
            ++first[m + 1];
        }
    }
    // Each move is two events, one leaving and one joining; the product is formed in size_t so
    // that it cannot wrap an unsigned.
    if (!sort || !worth_threads(2 * static_cast<std::size_t>(moves), dims, pool)) {
        for (unsigned p = 0; p < nof_points; ++p) {
            const unsigned j = assignment[p], m = old_assignment[p];
            if (j == m)
                continue;
            leave_cluster(m, means, X, p, counts, weights, dims);
            join_cluster(j, means, X, p, counts, weights, dims);
        }
        return moves;
    }
    to_slots(nclus);
    for (unsigned p = 0; p < nof_points; ++p) {
        const unsigned j = assignment[p], m = old_assignment[p];
        if (j == m)
            continue;
        points[first[m]++] = p;
        points[first[j]++] = p;
    }
    back_to_starts(nclus);
    replay(old_assignment, X, means, counts, weights, dims, nclus, *pool);
    return moves;
}

/* From the event counts of every cluster (in first[c + 1]) to the first slot of each (in first[c]). */
void cluster_moves::to_slots(unsigned nclus)
{
    // Ascending, so that first[j] is already a full sum when it is added on.
    for (unsigned j = 0; j < nclus; ++j)
        first[j + 1] += first[j];
}

/* Once the slots are filled, first[c] has walked to where cluster c + 1 begins: shift it back. */
void cluster_moves::back_to_starts(unsigned nclus)
{
    // Descending, since an ascending loop would copy first[0] into every slot.
    for (unsigned j = nclus; j > 0; --j)
        first[j] = first[j - 1];
    first[0] = 0;
}

} // namespace vexo
