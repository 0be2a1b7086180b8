/* The candidate sweep of k-means++ at two widths: two doubles per register (SSE2) and four (AVX2). One body,
 * written with the compiler's vector types and inlined into a function compiled for each width; every lane
 * keeps its own candidate's chain, so both give the scalar loop's sums. */
#undef NDEBUG
#include <cassert>

#include "candidate_sweep.h"

#include "exact.h"

#include <cstring>

namespace vexo {

namespace {

typedef double lanes2 __attribute__((vector_size(16)));
typedef double lanes4 __attribute__((vector_size(32)));

#define VEXO_SWEEP_INLINE __attribute__((always_inline)) inline
#define VEXO_SWEEP_AVX2 __attribute__((target("avx2")))
/* The loops over registers and points, unrolled so that the registers stay registers. */
#define VEXO_SWEEP_UNROLL _Pragma("GCC unroll 16")

/* Points in flight at once: independent chains of additions that hide one another's latency. */
const unsigned points_at_once = 4;

/* Bits 0 .. count-1. */
inline unsigned lanes_of(unsigned count)
{
    return count >= 32 ? ~0u : (1u << count) - 1;
}

/* Points p .. p + P - 1: with Potentials, pot[r] += each point's terms in point order; else the terms stored
 * at terms[i * 8G + t] for point p + i; and the candidates nearer than nearest[] in closer[]. The registers
 * stay local: vectors never cross a function boundary, whose calling convention would depend on the width
 * the caller was compiled for. */
template <class V, unsigned G, unsigned P, bool Potentials>
VEXO_SWEEP_INLINE void sweep_points(const double* X, unsigned dims, std::size_t p, const double* grouped,
                                    unsigned count, const double* nearest, V* pot, double* terms,
                                    unsigned* closer)
{
    constexpr unsigned W = sizeof(V) / sizeof(double);
    constexpr unsigned R = G * sweep_group / W;
    const double* x = X + p * dims;
    V s[P][R];
    VEXO_SWEEP_UNROLL
    for (unsigned i = 0; i < P; ++i)
        VEXO_SWEEP_UNROLL
        for (unsigned r = 0; r < R; ++r)
            s[i][r] = V{};
    for (unsigned k = 0; k < dims; ++k) {
        VEXO_SWEEP_UNROLL
        for (unsigned g = 0; g < G; ++g) {
            const double* c = grouped + (static_cast<std::size_t>(g) * dims + k) * sweep_group;
            VEXO_SWEEP_UNROLL
            for (unsigned h = 0; h < sweep_group / W; ++h) {
                V ch;
                std::memcpy(&ch, c + h * W, sizeof ch);
                VEXO_SWEEP_UNROLL
                for (unsigned i = 0; i < P; ++i) {
                    /* x[k] in every lane (x - 0 is x, -0 included), less the candidates' coordinates */
                    const V diff = (x[static_cast<std::size_t>(i) * dims + k] - V{}) - ch;
                    V square = diff * diff;
                    VEXO_ROUNDED(square);
                    s[i][g * (sweep_group / W) + h] += square;
                }
            }
        }
    }
    VEXO_SWEEP_UNROLL
    for (unsigned i = 0; i < P; ++i) {
        const V current = nearest[p + i] - V{};
        double* row = Potentials ? nullptr : terms + static_cast<std::size_t>(i) * (G * sweep_group);
        unsigned bits = 0;
        VEXO_SWEEP_UNROLL
        for (unsigned r = 0; r < R; ++r) {
            const auto nearer = s[i][r] < current;
            const V term = nearer ? s[i][r] : current;
            VEXO_SWEEP_UNROLL
            for (unsigned l = 0; l < W; ++l)
                bits |= static_cast<unsigned>(nearer[l] & 1) << (r * W + l);
            if (Potentials)
                pot[r] += term;
            else
                std::memcpy(row + r * W, &term, sizeof term);
        }
        closer[p + i] = bits & lanes_of(count);
    }
}

template <class V, unsigned G, bool Potentials>
VEXO_SWEEP_INLINE void sweep(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                             const double* grouped, unsigned count, const double* nearest, double* out,
                             unsigned* closer)
{
    constexpr unsigned W = sizeof(V) / sizeof(double);
    constexpr unsigned R = G * sweep_group / W;
    V pot[R];
    if (Potentials)
        std::memcpy(pot, out, sizeof pot);
    std::size_t p = begin;
    for (; p + points_at_once <= end; p += points_at_once)
        sweep_points<V, G, points_at_once, Potentials>(X, dims, p, grouped, count, nearest, pot,
                                                       Potentials ? nullptr : out + (p - begin) * R * W, closer);
    for (; p < end; ++p)
        sweep_points<V, G, 1, Potentials>(X, dims, p, grouped, count, nearest, pot,
                                          Potentials ? nullptr : out + (p - begin) * R * W, closer);
    if (Potentials)
        std::memcpy(out, pot, sizeof pot);
}

typedef void (*sweep_fn)(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                         const double* grouped, unsigned count, const double* nearest, double* out,
                         unsigned* closer);

template <unsigned G, bool Potentials>
void sweep_sse2(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                unsigned count, const double* nearest, double* out, unsigned* closer)
{
    sweep<lanes2, G, Potentials>(X, dims, begin, end, grouped, count, nearest, out, closer);
}

template <unsigned G, bool Potentials>
VEXO_SWEEP_AVX2 void sweep_avx2(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                                const double* grouped, unsigned count, const double* nearest, double* out,
                                unsigned* closer)
{
    sweep<lanes4, G, Potentials>(X, dims, begin, end, grouped, count, nearest, out, closer);
}

/* [wide][groups - 1]: the sweep for a kernel level and a number of groups. */
template <bool Potentials>
sweep_fn sweep_of(unsigned level, unsigned groups)
{
    static const sweep_fn table[2][sweep_max_groups] = {
        {sweep_sse2<1, Potentials>, sweep_sse2<2, Potentials>, sweep_sse2<3, Potentials>},
        {sweep_avx2<1, Potentials>, sweep_avx2<2, Potentials>, sweep_avx2<3, Potentials>}};
    assert(groups >= 1 && groups <= sweep_max_groups);
    return table[level > 0][groups - 1];
}

/* The rows' sums with the row length known to the compiler, so that the sums stay in registers. */
template <unsigned G>
void add_terms(const double* terms, std::size_t rows, double* potentials)
{
    constexpr unsigned L = G * sweep_group;
    double acc[L];
    std::memcpy(acc, potentials, sizeof acc);
    for (std::size_t r = 0; r < rows; ++r, terms += L)
        VEXO_SWEEP_UNROLL
        for (unsigned t = 0; t < L; ++t)
            acc[t] += terms[t];
    std::memcpy(potentials, acc, sizeof acc);
}

} // namespace

void sweep_add_terms(const double* terms, std::size_t rows, unsigned count, double* potentials)
{
    static void (*const table[sweep_max_groups])(const double*, std::size_t, double*) = {
        add_terms<1>, add_terms<2>, add_terms<3>};
    assert(count >= 1 && sweep_groups_of(count) <= sweep_max_groups);
    table[sweep_groups_of(count) - 1](terms, rows, potentials);
}

void sweep_layout(const double* const* candidates, unsigned dims, unsigned count, double* grouped)
{
    assert(count >= 1 && sweep_groups_of(count) <= sweep_max_groups);
    const unsigned lanes = sweep_groups_of(count) * sweep_group;
    for (unsigned t = 0; t < lanes; ++t) {
        const double* c = candidates[t < count ? t : count - 1];
        double* g = grouped + static_cast<std::size_t>(t / sweep_group) * dims * sweep_group + t % sweep_group;
        for (unsigned k = 0; k < dims; ++k)
            g[static_cast<std::size_t>(k) * sweep_group] = c[k];
    }
}

void sweep_potentials(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                      unsigned count, const double* nearest, double* potentials, unsigned* closer,
                      unsigned level)
{
    sweep_of<true>(level, sweep_groups_of(count))(X, dims, begin, end, grouped, count, nearest, potentials,
                                                  closer);
}

void sweep_terms(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                 unsigned count, const double* nearest, double* terms, unsigned* closer, unsigned level)
{
    sweep_of<false>(level, sweep_groups_of(count))(X, dims, begin, end, grouped, count, nearest, terms, closer);
}

} // namespace vexo
