/* The incremental means of an assignment step, cluster by cluster on the threads.
 *
 * add_point_to_cluster and remove_point_from_cluster of cluster c read and write only c's mean and count, and a
 * point that moves touches two different clusters. So the serial loop over the points, restricted to one
 * cluster, is that cluster's own sequence of removes and adds in index order: the moves are sorted by cluster
 * (a counting sort, which keeps index order within a cluster) and every cluster replays its sequence on some
 * thread. Every mean and count ends with the bits of the serial loop, whatever the threads. */
#ifndef VEXO_CLUSTER_MOVES_H
#define VEXO_CLUSTER_MOVES_H

#include <cstddef>

#include "kmeans_steps.h"
#include "memory.h"

namespace vexo {

class thread_pool;

class cluster_moves {
public:
    /* Scratch for the moves of nof_points points among nclus clusters; without it (not obtained, or not had)
     * the moves are made by the serial loop itself, as are those of fewer than least_work coordinate updates,
     * for which a pass on the threads costs more than the updates. */
    void obtain(unsigned nof_points, unsigned nclus, std::size_t least_work);

    /* Every point p added to cluster assignment[p], as the loop over p in index order adds it (with its weight
     * when `weights` has them). */
    void join_all(const unsigned* assignment, const double* X, double* means, unsigned* counts,
                  const cluster_weights& weights, unsigned dims, unsigned nof_points, unsigned nclus,
                  thread_pool* pool);

    /* Every point p with assignment[p] != old_assignment[p] removed from its old cluster and added to its new one,
     * as the loop over p in index order moves it; both clusters of every move flagged in `changed`. Returns the
     * number of moves. */
    unsigned move_all(const unsigned* assignment, const unsigned* old_assignment, const double* X, double* means,
                      unsigned* counts, const cluster_weights& weights, bool* changed, unsigned dims,
                      unsigned nof_points, unsigned nclus, thread_pool* pool);

private:
    /* Whether `events` updates of dims coordinates are worth sorting and a pass on the threads. */
    bool worth_threads(std::size_t events, unsigned dims, const thread_pool* pool) const;
    /* The points of every cluster's events in index order: cluster c's in points[first[c] .. first[c + 1]). */
    void replay(const unsigned* old_assignment, const double* X, double* means, unsigned* counts,
                const cluster_weights& weights, unsigned dims, unsigned nclus, thread_pool& pool) const;
    void to_slots(unsigned nclus);
    void back_to_starts(unsigned nclus);

    buffer<std::size_t> first; /* nclus + 1 */
    buffer<unsigned> points;   /* up to two events per point */
    std::size_t min_work = 0;
};

} // namespace vexo

#endif
