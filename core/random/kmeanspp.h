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
 * Points within max_coordinate_magnitude(dims) have finite squared distances, but their sum over the points
 * can pass DBL_MAX. A sum that overflows is summed again in the same order with every term scaled by 2^-s,
 * 2^s the least power of two above 2 nof_points (so that it stays finite): the points are drawn by the scaled
 * running sums of the potential so far, and when every candidate's potential overflows they are ranked by
 * their scaled potentials (where only some do, the finite ones rank first). Scaling by a power of two is exact
 * bar terms that fall into the subnormals, so draws and ranks are those of sums free of the exponent limit;
 * where no sum overflows, nothing changes.
 *
 * Random values come from next(state), each from 0 to 2^31 - 1 (the range of rand()); a uniform number in
 * [0, 1) takes two of them. A candidate is a point at a positive distance from every center so far while any
 * such point is left. */
#ifndef VEXO_KMEANSPP_H
#define VEXO_KMEANSPP_H

namespace vexo {

/* Writes nclus centers (exact copies of points of X) into CX and, when chosen is not null, the index of each
 * center's point into chosen[0..nclus-1]. Needs 1 <= nclus <= nof_points, dims >= 1 and finite squared
 * distances between the points (coordinates within max_coordinate_magnitude(dims)). The distances are
 * computed on up to `threads` threads (the calling one included); the result does not depend on the count.
 * Its working memory (2 doubles and an unsigned per point; `candidates` doubles, rounded up to a multiple of
 * 8, for each point of a chunk of up to 4096 points, on several threads of 2 * threads + 2 chunks; and a flag
 * per chunk) is obtained from the system allocator beforehand; a failure is reported through kmeans_error,
 * and the memory is released on every path. */
void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned (*next)(void* state), void* state, unsigned threads);

/* kmeanspp_centers with a weight per point (non-negative, not all 0; null: every point weighs 1): the first
 * center is drawn with probability proportional to weight, every candidate proportional to weight times its
 * squared distance, and each candidate's potential sums the points' weighted terms in index order. Weights of 1
 * give kmeanspp_centers' centers bit for bit; a point of weight 0 is never drawn while another can be. */
void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, const double* weights, unsigned dims,
                      unsigned nof_points, unsigned nclus, unsigned (*next)(void* state), void* state,
                      unsigned threads);

/* A caller's look between the rounds of a seeding, on the calling thread, while no other thread works for it:
 * it may throw to abandon the seeding (Ctrl-C in the Python package), whose memory and threads are then
 * released. */
struct seeding_check {
    void (*between_rounds)(void* context);
    void* context;
};

/* The weighted kmeanspp_centers with `check` (null: none) called before every center after the first. */
void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, const double* weights, unsigned dims,
                      unsigned nof_points, unsigned nclus, unsigned (*next)(void* state), void* state,
                      unsigned threads, const seeding_check* check);

/* The number of candidates tried per step for nclus clusters: 2 + floor(ln nclus). */
unsigned kmeanspp_candidates(unsigned nclus);

} // namespace vexo

#endif
