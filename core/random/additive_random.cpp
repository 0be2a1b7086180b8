#include "additive_random.h"

namespace vexo {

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

namespace {

/* A polynomial of degree below 31 over the integers modulo 2^32: a combination of the 31 values of a window. */
struct window_poly {
    std::uint32_t c[degree];
};

/* a * b modulo x^31 - x^28 - 1: x^31 becomes x^28 + 1, from the highest power down. */
window_poly multiply(const window_poly& a, const window_poly& b)
{
    std::uint32_t product[2 * degree - 1] = {};
    for (unsigned i = 0; i < degree; ++i)
        for (unsigned j = 0; j < degree; ++j)
            product[i + j] += a.c[i] * b.c[j];
    for (unsigned top = 2 * degree - 2; top >= degree; --top) {
        product[top - degree + (degree - separation)] += product[top];
        product[top - degree] += product[top];
        product[top] = 0;
    }
    window_poly reduced;
    for (unsigned i = 0; i < degree; ++i)
        reduced.c[i] = product[i];
    return reduced;
}

/* x * a modulo x^31 - x^28 - 1. */
window_poly times_x(const window_poly& a)
{
    window_poly shifted;
    const std::uint32_t carried = a.c[degree - 1];
    shifted.c[0] = carried;
    for (unsigned i = 1; i < degree; ++i)
        shifted.c[i] = a.c[i - 1];
    shifted.c[degree - separation] += carried;
    return shifted;
}

} // namespace

void additive_random_jump(additive_random* g, std::uint64_t m)
{
    /* The window from the oldest value on: the next draw replaces table[front], the value 31 places back, by
     * its sum with the value 3 places back, so y[i + 31] = y[i + 28] + y[i] for y[i] = table[front + i]. */
    std::uint32_t y[degree];
    for (unsigned i = 0; i < degree; ++i)
        y[i] = static_cast<std::uint32_t>(g->table[(g->front + i) % degree]);

    window_poly power = {};  /* x^m modulo the characteristic polynomial, by squaring */
    power.c[0] = 1;
    window_poly square = {};
    square.c[1] = 1;
    for (std::uint64_t rest = m; rest != 0; rest >>= 1) {
        if (rest & 1)
            power = multiply(power, square);
        if (rest >> 1)
            square = multiply(square, square);
    }

    /* y[m + i] for i = 0..30 from the coefficients of x^(m + i); they go where m draws would have put them. */
    const unsigned front = static_cast<unsigned>((g->front + m % degree) % degree);
    for (unsigned i = 0; i < degree; ++i) {
        std::uint32_t value = 0;
        for (unsigned j = 0; j < degree; ++j)
            value += power.c[j] * y[j];
        g->table[(front + i) % degree] = static_cast<std::int32_t>(value);
        power = times_x(power);
    }
    g->front = front;
    g->rear = (front + degree - separation) % degree;
}

} // namespace vexo
