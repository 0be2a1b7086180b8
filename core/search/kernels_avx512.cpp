/* The AVX-512F kernels of the table: each returns what the scalar arithmetic of its contract (kernels.h)
 * returns, bit for bit. Compiled for AVX-512F function by function; offered only where the processor has it. */
#undef NDEBUG
#include <cassert>

#include <immintrin.h>

#include "blocked_centers.h"
#include "exact.h"
#include "kernels.h"
#include "lazy_lower_bounds.h"

namespace vexo {

namespace {

#define VEXO_AVX512 __attribute__((target("avx512f")))

/* G blocks side by side, one register per block; the square rounded before it is added, as in
 * compute_distance. */
template <unsigned G>
VEXO_AVX512 inline void block_group_avx512(const double* x, const double* blocked, unsigned dims, double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    __m512d s[G];
    for (unsigned g = 0; g < G; ++g)
        s[g] = _mm512_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m512d xi = _mm512_set1_pd(x[i]);
        for (unsigned g = 0; g < G; ++g) {
            const __m512d a =
                _mm512_sub_pd(xi, _mm512_load_pd(blocked + g * stride + static_cast<std::size_t>(i) * block_width));
            __m512d q = _mm512_mul_pd(a, a);
            VEXO_ROUNDED_WIDE(q);
            s[g] = _mm512_add_pd(s[g], q);
        }
    }
    for (unsigned g = 0; g < G; ++g)
        _mm512_storeu_pd(out + g * block_width, _mm512_maskz_sqrt_pd(0xFF, s[g]));
}

VEXO_AVX512 void block_distances_avx512(const double* x, const double* blocked, unsigned dims, unsigned nblocks,
                                        double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    std::size_t b = 0;
    for (; b + 8 <= nblocks; b += 8)
        block_group_avx512<8>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b + 4 <= nblocks; b += 4)
        block_group_avx512<4>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b < nblocks; ++b)
        block_group_avx512<1>(x, blocked + b * stride, dims, out + b * block_width);
}

VEXO_AVX512 std::uint64_t candidate_mask_avx512(const float* lb, const float* hrow, float tf, unsigned base,
                                                unsigned count)
{
    std::uint64_t bits = 0;
    const __m512 t = _mm512_set1_ps(tf);
    for (unsigned i = 0; i < count; i += 16) {
        /* the last centers of the block in a masked load: lanes beyond the block are neither read nor set */
        const __mmask16 within = count - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - i)) - 1);
        __mmask16 m = _mm512_mask_cmp_ps_mask(within, _mm512_maskz_loadu_ps(within, hrow + base + i), t, _CMP_LT_OS);
        if (lb)
            m = _mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(within, lb + base + i), t, _CMP_LT_OS);
        bits |= static_cast<std::uint64_t>(m) << i;
    }
    return bits;
}

VEXO_AVX512 void widen_avx512(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus)
{
    const std::size_t k = nclus;
    const __m512 zero = _mm512_setzero_ps();
    unsigned j = 0;
    /* Full registers only: a masked store would stall the search's loads of the same row right after. */
    for (; j + 16 <= nclus; j += 16) {
        __m512 v = _mm512_loadu_ps(lb + j);
        for (unsigned u = first; u != updates; ++u) {
            v = _mm512_sub_ps(v, _mm512_loadu_ps(history + (u % drift_history) * k + j));
            /* 0 where v < 0, else v as it is (NaN and -0 included), as the scalar select */
            v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_NLT_US), v);
        }
        _mm512_storeu_ps(lb + j, v);
    }
    widen_sse2_from(lb, history, first, updates, nclus, j);
}

VEXO_AVX512 std::uint64_t widen_and_mask_avx512(float* lb, const float* history, unsigned first, unsigned updates,
                                                unsigned nclus, const float* hrow, float tf, unsigned count)
{
    const std::size_t k = nclus;
    const __m512 zero = _mm512_setzero_ps(), t = _mm512_set1_ps(tf);
    std::uint64_t bits = 0;
    unsigned j = 0;
    for (; j + 16 <= nclus; j += 16) {
        __m512 v = _mm512_loadu_ps(lb + j);
        for (unsigned u = first; u != updates; ++u) {
            v = _mm512_sub_ps(v, _mm512_loadu_ps(history + (u % drift_history) * k + j));
            v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_NLT_US), v);
        }
        _mm512_storeu_ps(lb + j, v);
        if (j + 16 <= count) {
            const __mmask16 m = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(v, t, _CMP_LT_OS),
                                                        _mm512_loadu_ps(hrow + j), t, _CMP_LT_OS);
            bits |= static_cast<std::uint64_t>(m) << j;
        }
    }
    widen_sse2_from(lb, history, first, updates, nclus, j);
    /* the centers of the mask that no full register held */
    const unsigned masked = count < j ? count / 16 * 16 : j;
    return bits | candidate_mask_sse2_from(lb, hrow, tf, 0, count, masked);
}

} // namespace

const kernel_table avx512_kernels = {"AVX-512F", 2, block_distances_avx512, candidate_mask_avx512, widen_avx512,
                                     widen_and_mask_avx512};

} // namespace vexo
