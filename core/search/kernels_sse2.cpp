/* The SSE2 kernels of the table: each returns what the scalar arithmetic of its contract (kernels.h) returns,
 * bit for bit. SSE2 is part of x86-64, so these run everywhere. */
#undef NDEBUG
#include <cassert>

#include <immintrin.h>

#include "blocked_centers.h"
#include "exact.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"

namespace vexo {

namespace {

// Does the distance, mask and drift work on 128-bit registers, and is what the table choice falls
// back on. Each block of eight centers takes four registers of two sums, carried through the
// dimensions together; the loads are aligned, so blocked must lie on a 16-byte boundary. The mask
// and drift loops live in two functions that start at a given position: the table's own entries
// call them from 0, the wider kernels from where their full registers ended.
void block_distances_sse2(const double* x, const double* blocked, unsigned dims, unsigned nblocks, double* out)
{
    for (unsigned b = 0; b < nblocks; ++b) {
        const double* c = blocked + static_cast<std::size_t>(b) * dims * block_width;
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
        for (unsigned i = 0; i < dims; ++i, c += block_width) {
            const __m128d xi = _mm_set1_pd(x[i]);
            const __m128d d0 = _mm_sub_pd(xi, _mm_load_pd(c)), d1 = _mm_sub_pd(xi, _mm_load_pd(c + 2));
            const __m128d d2 = _mm_sub_pd(xi, _mm_load_pd(c + 4)), d3 = _mm_sub_pd(xi, _mm_load_pd(c + 6));
            __m128d q0 = _mm_mul_pd(d0, d0), q1 = _mm_mul_pd(d1, d1), q2 = _mm_mul_pd(d2, d2), q3 = _mm_mul_pd(d3, d3);
            VEXO_ROUNDED(q0);
            VEXO_ROUNDED(q1);
            VEXO_ROUNDED(q2);
            VEXO_ROUNDED(q3);
            s0 = _mm_add_pd(s0, q0);
            s1 = _mm_add_pd(s1, q1);
            s2 = _mm_add_pd(s2, q2);
            s3 = _mm_add_pd(s3, q3);
        }
        double* o = out + static_cast<std::size_t>(b) * block_width;
        _mm_storeu_pd(o, _mm_sqrt_pd(s0));
        _mm_storeu_pd(o + 2, _mm_sqrt_pd(s1));
        _mm_storeu_pd(o + 4, _mm_sqrt_pd(s2));
        _mm_storeu_pd(o + 6, _mm_sqrt_pd(s3));
    }
}

std::uint64_t candidate_mask_sse2(const float* lb, const float* hrow, float tf, unsigned base, unsigned count)
{
    return candidate_mask_sse2_from(lb, hrow, tf, base, count, 0);
}

void widen_sse2(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus)
{
    widen_sse2_from(lb, history, first, updates, nclus, 0);
}

// Two sweeps, in this order: the mask must see the widened bounds, not the old ones. Here lb is
// always a row, never null.
std::uint64_t widen_and_mask_sse2(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus,
                                  const float* hrow, float tf, unsigned count)
{
    widen_sse2_from(lb, history, first, updates, nclus, 0);
    return candidate_mask_sse2_from(lb, hrow, tf, 0, count, 0);
}

} // namespace

/* Float compares, exact at any width. */
std::uint64_t candidate_mask_sse2_from(const float* lb, const float* hrow, float tf, unsigned base, unsigned count,
                                       unsigned i)
{
    // Bits below the starting i stay 0, so a caller can or in those it has found itself.
    std::uint64_t bits = 0;
    const __m128 t = _mm_set1_ps(tf);
    // The null test is made once, outside the loops; without lb, hrow alone decides.
    if (lb) {
        for (; i + 4 <= count; i += 4) {
            const __m128 a = _mm_cmplt_ps(_mm_loadu_ps(lb + base + i), t);
            const __m128 b = _mm_cmplt_ps(_mm_loadu_ps(hrow + base + i), t);
            bits |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_and_ps(a, b))) << i;
        }
        // At most three centers are left: from i = 8 with count 11, no register fits and 8, 9 and
        // 10 are tested here. The one is 64 bits wide because i can reach 63.
        for (; i < count; ++i)
            if (lb[base + i] < tf && hrow[base + i] < tf)
                bits |= std::uint64_t(1) << i;
    } else {
        for (; i + 4 <= count; i += 4) {
            const __m128 b = _mm_cmplt_ps(_mm_loadu_ps(hrow + base + i), t);
            bits |= static_cast<std::uint64_t>(_mm_movemask_ps(b)) << i;
        }
        for (; i < count; ++i)
            if (hrow[base + i] < tf)
                bits |= std::uint64_t(1) << i;
    }
    return bits;
}

/* Each element on its own, so any width gives the same floats. */
void widen_sse2_from(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus, unsigned j)
{
    const std::size_t k = nclus;
    const __m128 zero = _mm_setzero_ps();
    for (; j + 4 <= nclus; j += 4) {
        __m128 v = _mm_loadu_ps(lb + j);
        // Each register takes all its missed updates, oldest first, before it is stored, so the
        // row is loaded and written once however far it lags. More than drift_history updates
        // would read slots already overwritten.
        for (unsigned u = first; u != updates; ++u) {
            // Update 18 is read from history row 18 % 16 = 2.
            v = _mm_sub_ps(v, _mm_loadu_ps(history + (u % drift_history) * k + j));
            v = _mm_andnot_ps(_mm_cmplt_ps(v, zero), v);
        }
        _mm_storeu_ps(lb + j, v);
    }
    for (; j < nclus; ++j) {
        float v = lb[j];
        for (unsigned u = first; u != updates; ++u) {
            v = v - history[(u % drift_history) * k + j];
            // Written as a select on v < 0, so that NaN and -0 pass through as in the register
            // loop.
            v = v < 0.0f ? 0.0f : v;
        }
        lb[j] = v;
    }
}

// The extern declaration in kernels.h gives this const object external linkage; without it the
// other files could not link to it.
const kernel_table sse2_kernels = {"SSE2", 0, block_distances_sse2, candidate_mask_sse2, widen_sse2,
                                   widen_and_mask_sse2};

} // namespace vexo
