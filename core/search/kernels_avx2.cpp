/* The AVX2 kernels of the table: each returns what the scalar arithmetic of its contract (kernels.h) returns,
 * bit for bit. Compiled for AVX2 function by function; the table offers them only where the processor has it. */
#undef NDEBUG
#include <cassert>

#include <immintrin.h>

#include "blocked_centers.h"
#include "exact.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"

namespace vexo {

namespace {

// Runs the distance, mask and drift loops on 256-bit registers, four doubles or eight floats at a
// time, reached only through the table at the end. Distances come in whole blocks and need no
// tail. The float loops take full registers only and pass the position they stopped at to the SSE2
// functions, which finish the row.
#define VEXO_AVX2 __attribute__((target("avx2")))

/* G blocks side by side: enough independent chains to hide the latency of an add. The square is rounded
 * before it is added (VEXO_ROUNDED), as in compute_distance, although AVX2 machines have fused multiply-add. */
template <unsigned G>
VEXO_AVX2 inline void block_group_avx2(const double* x, const double* blocked, unsigned dims, double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    __m256d lo[G], hi[G];
    for (unsigned g = 0; g < G; ++g)
        lo[g] = hi[g] = _mm256_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m256d xi = _mm256_set1_pd(x[i]);
        for (unsigned g = 0; g < G; ++g) {
            // Eight values of one dimension lie together, then those of the next: with 3 dims,
            // block 1 at dimension 2 starts at 24 + 16 = 40. The loads are aligned, so blocked
            // must lie on a 32-byte boundary.
            const double* c = blocked + g * stride + static_cast<std::size_t>(i) * block_width;
            const __m256d a = _mm256_sub_pd(xi, _mm256_load_pd(c)), b = _mm256_sub_pd(xi, _mm256_load_pd(c + 4));
            __m256d qa = _mm256_mul_pd(a, a), qb = _mm256_mul_pd(b, b);
            VEXO_ROUNDED(qa);
            VEXO_ROUNDED(qb);
            lo[g] = _mm256_add_pd(lo[g], qa);
            hi[g] = _mm256_add_pd(hi[g], qb);
        }
    }
    for (unsigned g = 0; g < G; ++g) {
        _mm256_storeu_pd(out + g * block_width, _mm256_sqrt_pd(lo[g]));
        _mm256_storeu_pd(out + g * block_width + 4, _mm256_sqrt_pd(hi[g]));
    }
}

VEXO_AVX2 void block_distances_avx2(const double* x, const double* blocked, unsigned dims, unsigned nblocks,
                                    double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    std::size_t b = 0;
    // Ten blocks run as groups at 0 and 4, then blocks 8 and 9 singly.
    for (; b + 4 <= nblocks; b += 4)
        block_group_avx2<4>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b < nblocks; ++b)
        block_group_avx2<1>(x, blocked + b * stride, dims, out + b * block_width);
}

VEXO_AVX2 std::uint64_t candidate_mask_avx2(const float* lb, const float* hrow, float tf, unsigned base,
                                            unsigned count)
{
    std::uint64_t bits = 0;
    unsigned i = 0;
    const __m256 t = _mm256_set1_ps(tf);
    for (; i + 8 <= count; i += 8) {
        // The ordered compare is false for a NaN, as the scalar < is.
        __m256 m = _mm256_cmp_ps(_mm256_loadu_ps(hrow + base + i), t, _CMP_LT_OS);
        if (lb)
            m = _mm256_and_ps(m, _mm256_cmp_ps(_mm256_loadu_ps(lb + base + i), t, _CMP_LT_OS));
        // Widened to 64 bits before the shift, since i reaches 56.
        bits |= static_cast<std::uint64_t>(_mm256_movemask_ps(m)) << i;
    }
    // With count 13, the SSE2 function tests 8 to 12 and leaves the lower bits 0, so the two masks
    // simply combine.
    return bits | candidate_mask_sse2_from(lb, hrow, tf, base, count, i);
}

VEXO_AVX2 void widen_avx2(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus)
{
    const std::size_t k = nclus;
    const __m256 zero = _mm256_setzero_ps();
    unsigned j = 0;
    for (; j + 8 <= nclus; j += 8) {
        __m256 v = _mm256_loadu_ps(lb + j);
        // The test is != and not <, so the walk also holds when the counter wraps past zero; 16
        // divides its range, so the slots stay in step.
        for (unsigned u = first; u != updates; ++u) {
            v = _mm256_sub_ps(v, _mm256_loadu_ps(history + (u % drift_history) * k + j));
            // Lanes below zero become 0 after each drift: 0.5 less 0.75 gives 0, not -0.25, before
            // the next is subtracted. NaN and -0 fail the compare and stay.
            v = _mm256_andnot_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OS), v);
        }
        _mm256_storeu_ps(lb + j, v);
    }
    widen_sse2_from(lb, history, first, updates, nclus, j);
}

VEXO_AVX2 std::uint64_t widen_and_mask_avx2(float* lb, const float* history, unsigned first, unsigned updates,
                                            unsigned nclus, const float* hrow, float tf, unsigned count)
{
    const std::size_t k = nclus;
    const __m256 zero = _mm256_setzero_ps(), t = _mm256_set1_ps(tf);
    std::uint64_t bits = 0;
    unsigned j = 0;
    for (; j + 8 <= nclus; j += 8) {
        __m256 v = _mm256_loadu_ps(lb + j);
        for (unsigned u = first; u != updates; ++u) {
            v = _mm256_sub_ps(v, _mm256_loadu_ps(history + (u % drift_history) * k + j));
            v = _mm256_andnot_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OS), v);
        }
        _mm256_storeu_ps(lb + j, v);
        // A register only partly inside count adds no bits here; its centers are tested after the
        // loop.
        if (j + 8 <= count) {
            const __m256 m = _mm256_and_ps(_mm256_cmp_ps(v, t, _CMP_LT_OS),
                                           _mm256_cmp_ps(_mm256_loadu_ps(hrow + j), t, _CMP_LT_OS));
            bits |= static_cast<std::uint64_t>(_mm256_movemask_ps(m)) << j;
        }
    }
    // Must come before the last mask, which reads the widened bounds back from lb.
    widen_sse2_from(lb, history, first, updates, nclus, j);
    /* the centers of the mask that no full register held */
    const unsigned masked = count < j ? count / 8 * 8 : j;
    // With nclus 24 and count 12, j ends at 24 but only centers 0 to 7 were tested, so masked is
    // 8. With both 21, it is j, 16.
    return bits | candidate_mask_sse2_from(lb, hrow, tf, 0, count, masked);
}

} // namespace

const kernel_table avx2_kernels = {"AVX2", 1, block_distances_avx2, candidate_mask_avx2, widen_avx2,
                                   widen_and_mask_avx2};

} // namespace vexo
