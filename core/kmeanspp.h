/* Greedy k-means++ seeding: initial centers drawn from the points of X, each new one with a probability that
 * grows with its squared distance to the nearest center chosen so far.
 *
 * The first center is a point drawn uniformly. Every further step draws 2 + floor(ln nclus) candidate points,
 * each with probability proportional to its squared distance to the nearest center so far, and keeps the
 * candidate that lowers the potential (the sum of those squared distances) most; of equal potentials the
 * first drawn wins. Squared distances are summed over the coordinates in index order, as compute_distance
 * sums them, and every potential is summed over the points in index order, so the centers depend only on X
 * and on the values the generator returns, never on the number of threads.
 *
 * Random values come from next(state), each from 0 to 2^31 - 1 (the range of rand()); a uniform number in
 * [0, 1) takes two of them. A candidate is a point at a positive distance from every center so far while any
 * such point is left. */
#ifndef VEXO_KMEANSPP_H
#define VEXO_KMEANSPP_H

/* Writes nclus centers (exact copies of points of X) into CX and, when chosen is not null, the index of each
 * center's point into chosen[0..nclus-1]. Needs 1 <= nclus <= nof_points and dims >= 1. The distances are
 * computed on up to `threads` threads (the calling one included); the result does not depend on the count.
 * Its working memory (2 doubles and an unsigned per point; on several threads also `candidates` doubles,
 * rounded up to a multiple of 8, for each point of 2 * threads + 2 chunks of 4096 points, and a flag per
 * chunk) is obtained from the system allocator beforehand; a failure is reported through kmeans_error, and
 * the memory is released on every path. */
void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned (*next)(void* state), void* state, unsigned threads);

/* The number of candidates tried per step for nclus clusters: 2 + floor(ln nclus). */
unsigned kmeanspp_candidates(unsigned nclus);

#endif
