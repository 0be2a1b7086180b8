#include "additive_random.h"

namespace {

const unsigned degree = 31;      /* length of the table */
const unsigned separation = 3;   /* distance between the two taps */
const unsigned discarded = 310;  /* values thrown away after seeding, ten times the degree */

}  // namespace

void additive_random_seed(additive_random* g, unsigned seed)
{
    if (seed == 0)
        seed = 1;
    /* The table is filled by the minimal standard generator 16807 * x mod (2^31 - 1), in Schrage's form over
     * signed 32-bit words. The seed is taken as a signed word, so seeds from 2^31 on start negative; division
     * truncates toward zero, as in C. */
    std::int32_t word = static_cast<std::int32_t>(seed);
    g->table[0] = word;
    for (unsigned i = 1; i < degree; ++i) {
        const std::int32_t hi = word / 127773;
        const std::int32_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0)
            word += 2147483647;
        g->table[i] = word;
    }
    g->front = separation;
    g->rear = 0;
    for (unsigned i = 0; i < discarded; ++i)
        additive_random_draw(g);
}

unsigned additive_random_draw(additive_random* g)
{
    /* Sums wrap modulo 2^32; the lowest bit, the least random one, is dropped. */
    const std::uint32_t sum =
        static_cast<std::uint32_t>(g->table[g->front]) + static_cast<std::uint32_t>(g->table[g->rear]);
    g->table[g->front] = static_cast<std::int32_t>(sum);
    g->front = g->front + 1 == degree ? 0 : g->front + 1;
    g->rear = g->rear + 1 == degree ? 0 : g->rear + 1;
    return sum >> 1;
}

unsigned additive_random_next(void* g)
{
    return additive_random_draw(static_cast<additive_random*>(g));
}
