/* The one seam through which every random draw of the core passes (randperm, re-seeding, random starts). */
#ifndef VEXO_RANDOM_SOURCE_H
#define VEXO_RANDOM_SOURCE_H

namespace vexo {

/* next(state) gives the next value of the caller's generator; randperm sorts the points by these values, so
 * any 32 bits will do. */
struct random_source {
    unsigned (*next)(void* state);
    void* state;
};

/* The process-wide std::rand(), never seeded by the core: the source of kmeans, the programs and gateways. */
random_source process_rand();

/* randperm drawing its n values from `random` instead of std::rand(). */
void randperm_from(unsigned* out, unsigned n, const random_source& random);

/* 53 random bits from two values of a generator of 31-bit values (0 to 2^31 - 1, as rand()), scaled into
 * [0, 1). Exact: no rounding can reach 1. */
inline double uniform(unsigned (*next)(void* state), void* state)
{
    const unsigned long long high = next(state);
    const unsigned long long low = next(state) >> 9;
    return static_cast<double>(high << 22 | low) * 0x1p-53;
}

} // namespace vexo

#endif
