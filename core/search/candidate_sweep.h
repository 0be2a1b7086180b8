/* One sweep over the points for a greedy k-means++ step: every candidate's squared distances to a point at
 * once, each point read once for all candidates. Equals, bit for bit at every kernel level, the plain loop:
 * for each point in index order and each candidate t, min(squared distance, nearest[p]), the squared distance
 * summed over the coordinates in index order with each product rounded before it is added.
 *
 * The candidates sit in groups of eight, coordinate after coordinate (coordinate k of candidate 8g + l at
 * grouped[(g * dims + k) * 8 + l]), so that one load brings the same coordinate of several candidates and each
 * lane of a register carries one candidate's chain of additions; lanes never mix, so the width of the
 * registers changes nothing. */
#ifndef VEXO_CANDIDATE_SWEEP_H
#define VEXO_CANDIDATE_SWEEP_H

#include <cstddef>

namespace vexo {

/* Candidates per group, and most groups (24 candidates, the most a step tries). */
const unsigned sweep_group = 8;
const unsigned sweep_max_groups = 3;

inline unsigned sweep_groups_of(unsigned count)
{
    return (count + sweep_group - 1) / sweep_group;
}

/* Doubles of the grouped copy of `count` candidates. */
inline std::size_t sweep_layout_size(unsigned dims, unsigned count)
{
    return static_cast<std::size_t>(sweep_groups_of(count)) * dims * sweep_group;
}

/* Copies candidate t (candidates[t], dims coordinates) into grouped for t < count (1 <= count <= 24); the
 * lanes of the last group beyond count repeat the last candidate, so that every lane computes a finite
 * distance, which nobody reads. */
void sweep_layout(const double* const* candidates, unsigned dims, unsigned count, double* grouped);

/* potentials[t] += min(squared distance of point p to candidate t, nearest[p]), for p = begin .. end-1 in that
 * order and t < count. potentials holds 8 * sweep_groups_of(count) doubles; the lanes beyond count receive
 * meaningless sums. A range split into consecutive calls gives the sums of one call. Bit t of closer[p] is set
 * when that squared distance is below nearest[p] (the term is then the distance, else nearest[p]); the bits
 * from count on are clear. level is a kernel level of kernels.h (0 SSE2, 1 and up AVX2), which the processor
 * must have. */
void sweep_potentials(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                      unsigned count, const double* nearest, double* potentials, unsigned* closer,
                      unsigned level);

/* terms[(p - begin) * L + t] = min(squared distance of point p to candidate t, nearest[p]) for p in
 * [begin, end) and t < count, rows of L = 8 * sweep_groups_of(count) doubles (the lanes from count on hold
 * meaningless values), and closer[p] as sweep_potentials sets it; writes nothing else. */
void sweep_terms(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                 unsigned count, const double* nearest, double* terms, unsigned* closer, unsigned level);

/* potentials[t] += terms[r * L + t] for the rows r = 0 .. rows-1 of sweep_terms in that order, every lane t
 * of a row: the sums of sweep_potentials over the points whose terms sweep_terms stored. */
void sweep_add_terms(const double* terms, std::size_t rows, unsigned count, double* potentials);

/* potentials[t] += terms[r * L + t] * scale, rows in the same order, each product rounded before it is added:
 * with scale a power of two, the sums of sweep_add_terms scaled by it, where those would overflow. */
void sweep_add_scaled_terms(const double* terms, std::size_t rows, unsigned count, double scale,
                            double* potentials);

} // namespace vexo

#endif
