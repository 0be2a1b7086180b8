/* What the core takes from a random permutation of the points, without building or sorting one.
 *
 * randperm(n) draws n keys from the generator, key i for point i, and orders the points by (key, index): the
 * order of a stable sort by key. A re-seed takes the first entry of that order whose point may leave its
 * cluster, and a random start takes the first nclus entries. Both are found here in one pass over the keys,
 * which still draws exactly n values, so that every later draw is the one it would have been. */
#ifndef VEXO_PERMUTATION_SCAN_H
#define VEXO_PERMUTATION_SCAN_H

#include <cstdint>

#include "random_source.h"

namespace vexo {

/* Draws the next n keys of a generator into out[0..n-1], as n calls would; state is the generator's. */
typedef void (*key_draw_fn)(void* state, unsigned* out, unsigned n);

/* key_draw_fn of the process-wide rand() (draw_rand_values; state unused). */
void draw_rand_keys(void* state, unsigned* out, unsigned n);

/* key_draw_fn of a rand_stretch (random_keys.h; state: the stretch): the keys of a part of the points. */
void draw_stretch_keys(void* state, unsigned* out, unsigned n);

/* key_draw_fn of a random_source (state: a const random_source*): the process-wide rand() many values at a
 * time, any other source one next() after another. */
void draw_source_keys(void* state, unsigned* out, unsigned n);

/* The functions without a generator draw from rand(), as randperm does. */

/* Chooses the point that the first qualifying entry of randperm's permutation names, bit for bit, and leaves
 * the generator where randperm leaves it. A point qualifies when its cluster, counts[assignment[point]], has at
 * least two members; the choice is the qualifying point with the smallest (key, index). nof_points when no
 * point qualifies (the generator has still moved by nof_points draws). chosen_key, when given, receives the chosen
 * point's key (untouched when none qualifies): a process that holds some of the points compares it with the
 * others' choices. */
unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points,
                      key_draw_fn draw, void* state, unsigned* chosen_key = nullptr);
unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points);
unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points,
                      const random_source& random);

/* first[0..count-1] = the first count entries of randperm(n)'s permutation, in order, bit for bit, and the
 * generator left where randperm leaves it (count <= n). The count smallest (key, index) pairs are selected,
 * not the n of them sorted. */
void permutation_prefix(unsigned* first, unsigned count, unsigned n, key_draw_fn draw, void* state);
/* The same as (key, index) pairs, key in the upper 32 bits, smallest first: pairs[0..min(count, n) - 1]. */
void permutation_prefix_pairs(std::uint64_t* pairs, unsigned count, unsigned n, key_draw_fn draw, void* state);
void permutation_prefix(unsigned* first, unsigned count, unsigned n);
void permutation_prefix(unsigned* first, unsigned count, unsigned n, const random_source& random);

/* The random start of a run whose points have weights (non-negative, finite, summing to a finite total above
 * 0): chosen[0..count-1] = count distinct points drawn one after another, each in proportion to its weight
 * among the points not yet drawn, so a point of weight 0 is never drawn while one of positive weight is left;
 * once none is, the rest are drawn as if every point left weighed 1. Each draw takes two values of the
 * generator, 53 random bits, and picks the first point whose running sum of the weights left (in index order)
 * exceeds that fraction of their total: the same choices on every machine. Weights that are all one value
 * draw what permutation_prefix draws (so weights of 1 start where no weights start). count <= n. */
void weighted_sample(unsigned* chosen, unsigned count, unsigned n, const double* weights,
                     const random_source& random);

} // namespace vexo

#endif
