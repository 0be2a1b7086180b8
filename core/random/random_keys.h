/* The values of the process-wide generator rand(), drawn many at a time.
 *
 * rand() takes a lock on every call. draw_rand_values() gives the next n values rand() would return, in order,
 * and leaves the generator exactly where n calls of rand() leave it, stepping the GNU C library's additive
 * feedback generator in user space when that is the generator's current kind; otherwise it calls rand() n times.
 *
 * While it runs, the process-wide generator briefly points at a scratch state: no other thread may draw from
 * rand() at the same time (a run's draws are only reproducible without such draws anyway). */
#ifndef VEXO_RANDOM_KEYS_H
#define VEXO_RANDOM_KEYS_H

#include <cstdint>

#include "additive_random.h"

namespace vexo {

/* out[0..n-1] = the next n values of rand(); the generator is left where n calls of rand() leave it. */
void draw_rand_values(unsigned* out, unsigned n);

/* The same through n calls of rand(). */
void draw_rand_values_plainly(unsigned* out, unsigned n);

/* Whether draw_rand_values() would step the generator in user space from its current state: the GNU C
 * library's degree-31 additive generator, checked once against rand() itself. */
bool rand_state_is_steppable();

/* rand()'s current state as a generator of one's own, rand() itself not moved: g then gives the values rand()
 * would give next. False, g untouched, when rand() is not of the kind stepped here. */
bool copy_rand_state(additive_random* g);

/* rand() put in g's state: a state copy_rand_state gave, moved on since by additive_random_draw or
 * additive_random_jump. False, rand() untouched, when rand() is not of the kind stepped here. */
bool replace_rand_state(const additive_random& g);

/* A stretch of the next `total` values of rand(): the values first .. first + count - 1 (first + count <= total),
 * drawn some at a time, and rand() then left where `total` calls leave it. Where rand() can be stepped here,
 * the values outside the stretch are jumped over (O(31^2 log total) instead of O(total)); otherwise they are
 * drawn from rand() and dropped. So a process that holds some of n points draws only its own points' keys and
 * leaves the generator as a process drawing all n keys leaves it.
 *
 * Between the constructor and finish() no other code may draw from rand(): the draws of the stretch may
 * already have been taken from it. */
class rand_stretch {
public:
    rand_stretch(std::uint64_t first, std::uint64_t total);
    /* The next n values of the stretch, in order. */
    void draw(unsigned* out, unsigned n);
    /* rand() moved on to where `total` calls leave it. Once, after the last draw. */
    void finish();

private:
    bool jumped_;
    std::uint64_t first_, total_, drawn_ = 0;
    additive_random start_ = {}, next_ = {};
};

} // namespace vexo

#endif
