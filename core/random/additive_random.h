/* A pseudo-random generator a caller owns: the additive feedback generator x[i] = x[i-3] + x[i-31] (mod 2^32)
 * that the C library's rand() runs after srand(seed), with the same seeding, the same 310 discarded values
 * and the same 31-bit results. A generator seeded with s gives exactly the values rand() gives after
 * srand(s); seed 0 behaves as seed 1, and seed 1 is also the state of a rand() that was never seeded.
 *
 * Unlike rand(), the state lives in the caller's object: two generators never disturb each other, and other
 * code's use of rand() does not change what a generator draws. */
#ifndef VEXO_ADDITIVE_RANDOM_H
#define VEXO_ADDITIVE_RANDOM_H

#include <cstdint>

namespace vexo {

struct additive_random {
    std::int32_t table[31];  /* the last 31 values of the sequence */
    unsigned front;          /* index of x[i-3], the value the next draw adds into */
    unsigned rear;           /* index of x[i-31] */
};

/* Sets g to the state that srand(seed) gives rand(). */
void additive_random_seed(additive_random* g, unsigned seed);

/* The next value, from 0 to 2^31 - 1, as rand() would return it. */
unsigned additive_random_draw(additive_random* g);

/* g moved on by m draws, as m calls of additive_random_draw move it, in O(31^2 log m) steps instead of O(m).
 * The sequence is linear over the integers modulo 2^32: the value m places ahead of a window of 31 is the
 * window combined with the coefficients of x^m modulo x^31 - x^28 - 1. */
void additive_random_jump(additive_random* g, std::uint64_t m);

/* additive_random_draw for a caller that holds the generator as an untyped state pointer. */
unsigned additive_random_next(void* g);

} // namespace vexo

#endif
