/* The candidate sweep of k-means++ at two widths: two doubles per register (SSE2) and four (AVX2). One body
 * (candidate_sweep_body.h), written with the compiler's vector types and compiled once per width; every lane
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

namespace sse2_body {
typedef lanes2 V;
#include "candidate_sweep_body.h"
} // namespace sse2_body

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_body {
typedef lanes4 V;
#include "candidate_sweep_body.h"
} // namespace avx2_body
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

typedef void (*sweep_fn)(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                         const double* grouped, unsigned count, const double* nearest, double* out,
                         unsigned* closer);

template <unsigned G, bool Potentials>
void sweep_sse2(const double* X, unsigned dims, std::size_t begin, std::size_t end, const double* grouped,
                unsigned count, const double* nearest, double* out, unsigned* closer)
{
    sse2_body::sweep<G, Potentials>(X, dims, begin, end, grouped, count, nearest, out, closer);
}

template <unsigned G, bool Potentials>
VEXO_SWEEP_AVX2 void sweep_avx2(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                                const double* grouped, unsigned count, const double* nearest, double* out,
                                unsigned* closer)
{
    avx2_body::sweep<G, Potentials>(X, dims, begin, end, grouped, count, nearest, out, closer);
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

/* The rows' sums with the row length known to the compiler, so that the sums stay in registers; Scaled: each
 * term times scale, rounded before it is added. */
template <unsigned G, bool Scaled>
void add_terms(const double* terms, std::size_t rows, double scale, double* potentials)
{
    constexpr unsigned L = G * sweep_group;
    double acc[L];
    std::memcpy(acc, potentials, sizeof acc);
    for (std::size_t r = 0; r < rows; ++r, terms += L)
        VEXO_SWEEP_UNROLL
        for (unsigned t = 0; t < L; ++t)
            acc[t] += Scaled ? product(terms[t], scale) : terms[t];
    std::memcpy(potentials, acc, sizeof acc);
}

template <bool Scaled>
void add_terms_of(const double* terms, std::size_t rows, unsigned count, double scale, double* potentials)
{
    static void (*const table[sweep_max_groups])(const double*, std::size_t, double, double*) = {
        add_terms<1, Scaled>, add_terms<2, Scaled>, add_terms<3, Scaled>};
    assert(count >= 1 && sweep_groups_of(count) <= sweep_max_groups);
    table[sweep_groups_of(count) - 1](terms, rows, scale, potentials);
}

} // namespace

void sweep_add_terms(const double* terms, std::size_t rows, unsigned count, double* potentials)
{
    add_terms_of<false>(terms, rows, count, 1.0, potentials);
}

void sweep_add_scaled_terms(const double* terms, std::size_t rows, unsigned count, double scale,
                            double* potentials)
{
    add_terms_of<true>(terms, rows, count, scale, potentials);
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
