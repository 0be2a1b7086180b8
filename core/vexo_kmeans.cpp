/* vexo clustering core: distances, incremental means, the exhaustive search, random permutations,
 * the bound-accelerated k-means run and the public entry with restarts. */
#include "vexo_kmeans.h"

#include "end_rule.h"
#include "run_options.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <immintrin.h>

namespace {

/* Every buffer the core obtains is owned by one of these, so that it is released on every path, including
 * an exception thrown by a host's kmeans_error. */
struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using buffer = std::unique_ptr<T[], free_deleter>;

/* count elements of T from calloc (zero) or malloc; null when the size does not fit the address space or the
 * system refuses. A request for no elements still yields a valid (one-element) block, so that null always
 * means failure. */
template <class T>
T* obtain(std::size_t count, bool zero)
{
    if (count == 0)
        count = 1;
    if (count == SIZE_MAX || count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

/* a*b elements, or SIZE_MAX (which obtain() refuses) when the product does not fit a size_t. */
std::size_t elements(std::size_t a, std::size_t b)
{
    if (a != 0 && b > SIZE_MAX / a)
        return SIZE_MAX;
    return a * b;
}

template <class T>
buffer<T> obtain_or_fail(std::size_t count, bool zero, const char* message)
{
    buffer<T> b(obtain<T>(count, zero));
    if (!b)
        kmeans_error(message);
    return b;
}

const double slack = 1e-6;

/* A distance stored as a bound. Beyond the float range the largest float is kept: still a valid lower bound,
 * where infinity would rule the center out for good. */
inline float bound_of(double d)
{
    return d < static_cast<double>(FLT_MAX) ? static_cast<float>(d) : FLT_MAX;
}

inline const double* row(const double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}
inline double* row(double* m, unsigned i, unsigned dims)
{
    return m + static_cast<std::size_t>(i) * dims;
}

struct permutation_record {
    double key;
    double index;
};
static_assert(sizeof(permutation_record) == 16, "permutation records are two doubles");

/* Several distances in flight. Each squared distance is one chain of additions in index order, the same
 * arithmetic as compute_distance; the chains of different centers are independent, so four of them proceed
 * in parallel and every result is bit-identical to compute_distance's. */
inline void squared_sums4(const double* x, const double* c0, const double* c1, const double* c2, const double* c3,
                          unsigned dims, double* out)
{
    /* Lanes of one SSE2 register are separate chains: (c0, c1) in one, (c2, c3) in the other. */
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m128d xi = _mm_set1_pd(x[i]);
        const __m128d d01 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c0 + i), c1 + i));
        const __m128d d23 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c2 + i), c3 + i));
        s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
        s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
    }
    _mm_storeu_pd(out, s01);
    _mm_storeu_pd(out + 2, s23);
}

inline void squared_sums8(const double* x, const double* const* c, unsigned dims, double* out)
{
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd(), s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m128d xi = _mm_set1_pd(x[i]);
        const __m128d d01 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[0] + i), c[1] + i));
        const __m128d d23 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[2] + i), c[3] + i));
        const __m128d d45 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[4] + i), c[5] + i));
        const __m128d d67 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[6] + i), c[7] + i));
        s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
        s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
        s45 = _mm_add_pd(s45, _mm_mul_pd(d45, d45));
        s67 = _mm_add_pd(s67, _mm_mul_pd(d67, d67));
    }
    _mm_storeu_pd(out, s01);
    _mm_storeu_pd(out + 2, s23);
    _mm_storeu_pd(out + 4, s45);
    _mm_storeu_pd(out + 6, s67);
}

/* The distance from a squared sum; a sum that compute_distance would refuse is handed to it, so that its
 * assertion reports the failure. */
inline double distance_of(double sum, const double* x, const double* c, unsigned dims)
{
    if (!(sum >= 0.0))
        return compute_distance(x, c, dims);
    return std::sqrt(sum);
}

const unsigned max_ahead = 8; /* distances computed together */

/* Distances from one point to up to max_ahead centers, computed together. */
inline void distances_ahead(const double* x, const double* CX, unsigned dims, const unsigned* idx, unsigned count,
                            double* out)
{
    const double* c[max_ahead];
    for (unsigned l = 0; l < max_ahead; ++l)
        c[l] = row(CX, idx[l < count ? l : 0], dims);
    double sums[max_ahead];
    if (count <= 4)
        squared_sums4(x, c[0], c[1], c[2], c[3], dims, sums);
    else
        squared_sums8(x, c, dims, sums);
    for (unsigned l = 0; l < count; ++l)
        out[l] = distance_of(sums[l], x, c[l], dims);
}

/* The smallest float not below t: for every float f, (double)f >= t exactly when f >= ceil_to_float(t). Lets
 * the bound tests against a double run on floats, four at a time. */
inline float ceil_to_float(double t)
{
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) {
        /* t > 0 here, so the next float up is the next bit pattern (FLT_MAX goes to infinity). */
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        ++bits;
        std::memcpy(&f, &bits, sizeof bits);
    }
    return f;
}

/* Bit i set when center base+i may pass the bound tests: its lower bound (if any) and its half distance to the
 * current best center are both below the threshold tf. A clear bit is a center the tests skip as long as the
 * upper bound does not grow and the best center does not change. Float compares, exact at any width; the wider
 * kernels hand the last centers of a block to this one (from position i on). */
inline std::uint64_t candidate_mask_from(const float* lb, const float* hrow, float tf, unsigned base, unsigned count,
                                         unsigned i)
{
    std::uint64_t bits = 0;
    const __m128 t = _mm_set1_ps(tf);
    if (lb) {
        for (; i + 4 <= count; i += 4) {
            const __m128 a = _mm_cmplt_ps(_mm_loadu_ps(lb + base + i), t);
            const __m128 b = _mm_cmplt_ps(_mm_loadu_ps(hrow + base + i), t);
            bits |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_and_ps(a, b))) << i;
        }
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

std::uint64_t candidate_mask_sse2(const float* lb, const float* hrow, float tf, unsigned base, unsigned count)
{
    return candidate_mask_from(lb, hrow, tf, base, count, 0);
}

__attribute__((target("avx2"))) std::uint64_t candidate_mask_avx2(const float* lb, const float* hrow, float tf,
                                                                  unsigned base, unsigned count)
{
    std::uint64_t bits = 0;
    unsigned i = 0;
    const __m256 t = _mm256_set1_ps(tf);
    for (; i + 8 <= count; i += 8) {
        __m256 m = _mm256_cmp_ps(_mm256_loadu_ps(hrow + base + i), t, _CMP_LT_OS);
        if (lb)
            m = _mm256_and_ps(m, _mm256_cmp_ps(_mm256_loadu_ps(lb + base + i), t, _CMP_LT_OS));
        bits |= static_cast<std::uint64_t>(_mm256_movemask_ps(m)) << i;
    }
    return bits | candidate_mask_from(lb, hrow, tf, base, count, i);
}

__attribute__((target("avx512f"))) std::uint64_t candidate_mask_avx512(const float* lb, const float* hrow, float tf,
                                                                      unsigned base, unsigned count)
{
    std::uint64_t bits = 0;
    unsigned i = 0;
    const __m512 t = _mm512_set1_ps(tf);
    for (; i < count; i += 16) {
        /* the last centers of the block in a masked load: lanes beyond the block are neither read nor set */
        const __mmask16 within = count - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - i)) - 1);
        __mmask16 m = _mm512_mask_cmp_ps_mask(within, _mm512_maskz_loadu_ps(within, hrow + base + i), t, _CMP_LT_OS);
        if (lb)
            m = _mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(within, lb + base + i), t, _CMP_LT_OS);
        bits |= static_cast<std::uint64_t>(m) << i;
    }
    return bits;
}

typedef std::uint64_t (*candidate_mask_fn)(const float*, const float*, float, unsigned, unsigned);

/* Lower bounds widened lazily. The bound update after every center update (lb - drift in float, 0 when
 * negative) is applied to a point's row only when the row is next read or written: by the point's own search,
 * or by a re-seeding that clears a column. A point whose search ends at its first test leaves its row alone.
 * Every bound still undergoes the same float operations in the same order, so the bounds read are exactly
 * those of an update of the whole matrix after every center update; the matrix is just touched far less. */
const unsigned drift_history = 16; /* center updates kept; a row never lags further behind */

/* The missed updates first..updates-1 applied to one row (from position j on in the shared tail). Each element
 * on its own, so any width gives the same floats. */
inline void widen_from(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus, unsigned j)
{
    const std::size_t k = nclus;
    const __m128 zero = _mm_setzero_ps();
    for (; j + 4 <= nclus; j += 4) {
        __m128 v = _mm_loadu_ps(lb + j);
        for (unsigned u = first; u != updates; ++u) {
            v = _mm_sub_ps(v, _mm_loadu_ps(history + (u % drift_history) * k + j));
            v = _mm_andnot_ps(_mm_cmplt_ps(v, zero), v);
        }
        _mm_storeu_ps(lb + j, v);
    }
    for (; j < nclus; ++j) {
        float v = lb[j];
        for (unsigned u = first; u != updates; ++u) {
            v = v - history[(u % drift_history) * k + j];
            v = v < 0.0f ? 0.0f : v;
        }
        lb[j] = v;
    }
}

void widen_sse2(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus)
{
    widen_from(lb, history, first, updates, nclus, 0);
}

__attribute__((target("avx2"))) void widen_avx2(float* lb, const float* history, unsigned first, unsigned updates,
                                                unsigned nclus)
{
    const std::size_t k = nclus;
    const __m256 zero = _mm256_setzero_ps();
    unsigned j = 0;
    for (; j + 8 <= nclus; j += 8) {
        __m256 v = _mm256_loadu_ps(lb + j);
        for (unsigned u = first; u != updates; ++u) {
            v = _mm256_sub_ps(v, _mm256_loadu_ps(history + (u % drift_history) * k + j));
            v = _mm256_andnot_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OS), v);
        }
        _mm256_storeu_ps(lb + j, v);
    }
    widen_from(lb, history, first, updates, nclus, j);
}

__attribute__((target("avx512f"))) void widen_avx512(float* lb, const float* history, unsigned first,
                                                     unsigned updates, unsigned nclus)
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
    widen_from(lb, history, first, updates, nclus, j);
}

typedef void (*widen_fn)(float*, const float*, unsigned, unsigned, unsigned);

struct lazy_lower_bounds {
    float* history;     /* drift_history rows of nclus drifts: the drifts of update u in row u % drift_history */
    unsigned* applied;  /* per point: the number of updates its row has had */
    unsigned updates;   /* center updates so far */
    widen_fn widen;
};

/* Brings row p up to date with the updates it has missed. */
inline void catch_up(float* lb, unsigned p, lazy_lower_bounds& lazy, unsigned nclus)
{
    const unsigned first = lazy.applied[p];
    if (first == lazy.updates)
        return;
    lazy.applied[p] = lazy.updates;
    lazy.widen(lb, lazy.history, first, lazy.updates, nclus);
}

/* Distances of one point computed ahead: when a distance is asked for that is not at hand, it is computed
 * together with those of up to three further centers that the search is likely to ask for next. A search
 * that uses it asks exactly the questions the sequential search asks and gets the same answers. */
struct lookahead {
    unsigned idx[max_ahead];
    double val[max_ahead];
    unsigned count = 0;

    bool find(unsigned j, double* d) const
    {
        for (unsigned l = 0; l < count; ++l)
            if (idx[l] == j) {
                *d = val[l];
                return true;
            }
        return false;
    }

    /* The distance to center j; `more` lists up to max_ahead - 1 likely next centers. */
    double get(const double* x, const double* CX, unsigned dims, unsigned j, const unsigned* more,
               unsigned nmore)
    {
        double d;
        if (find(j, &d))
            return d;
        idx[0] = j;
        count = 1;
        for (unsigned l = 0; l < nmore && count < max_ahead; ++l)
            idx[count++] = more[l];
        if (count == 1) {
            val[0] = compute_distance(x, row(CX, j, dims), dims);
            return val[0];
        }
        distances_ahead(x, CX, dims, idx, count, val);
        return val[0];
    }
};

/* Centers in blocks of eight: block b holds centers 8b..8b+7 dimension by dimension, so that one load brings
 * the same coordinate of eight centers. The missing centers of the last block are zeros; their distances are
 * computed and never read. The copy is exact, and every distance is still one chain of additions in index
 * order per center, so each equals compute_distance's. */
const unsigned block_width = 8;

inline unsigned blocks_of(unsigned nclus)
{
    return nclus / block_width + (nclus % block_width != 0);
}

void block_centers(double* blocked, const double* CX, unsigned dims, unsigned nclus)
{
    for (unsigned b = 0; b < blocks_of(nclus); ++b)
        for (unsigned i = 0; i < dims; ++i)
            for (unsigned l = 0; l < block_width; ++l) {
                const unsigned j = b * block_width + l;
                blocked[(static_cast<std::size_t>(b) * dims + i) * block_width + l] =
                    j < nclus ? row(CX, j, dims)[i] : 0.0;
            }
}

/* Distances from x to all centers of nblocks blocks, out[8b + l]. A NaN is left as it is: only a distance the
 * search asks for (see checked_distance) must fail compute_distance's assertion. One kernel per instruction
 * set; the wider ones run G blocks side by side, enough independent chains to hide the latency of an add.
 * No fused multiply-add anywhere: the square is rounded before it is added, as in compute_distance. */
void block_distances_sse2(const double* x, const double* blocked, unsigned dims, unsigned nblocks, double* out)
{
    for (unsigned b = 0; b < nblocks; ++b) {
        const double* c = blocked + static_cast<std::size_t>(b) * dims * block_width;
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
        for (unsigned i = 0; i < dims; ++i, c += block_width) {
            const __m128d xi = _mm_set1_pd(x[i]);
            const __m128d d0 = _mm_sub_pd(xi, _mm_load_pd(c)), d1 = _mm_sub_pd(xi, _mm_load_pd(c + 2));
            const __m128d d2 = _mm_sub_pd(xi, _mm_load_pd(c + 4)), d3 = _mm_sub_pd(xi, _mm_load_pd(c + 6));
            s0 = _mm_add_pd(s0, _mm_mul_pd(d0, d0));
            s1 = _mm_add_pd(s1, _mm_mul_pd(d1, d1));
            s2 = _mm_add_pd(s2, _mm_mul_pd(d2, d2));
            s3 = _mm_add_pd(s3, _mm_mul_pd(d3, d3));
        }
        double* o = out + static_cast<std::size_t>(b) * block_width;
        _mm_storeu_pd(o, _mm_sqrt_pd(s0));
        _mm_storeu_pd(o + 2, _mm_sqrt_pd(s1));
        _mm_storeu_pd(o + 4, _mm_sqrt_pd(s2));
        _mm_storeu_pd(o + 6, _mm_sqrt_pd(s3));
    }
}

/* The wider distance kernels. Their instruction sets include fused multiply-add, which a compiler left to
 * contract would put in place of the rounded square and the add: kept off here whatever the build's flags. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#define VEXO_DISTANCE_KERNEL(isa) __attribute__((target(isa)))
#else
#define VEXO_DISTANCE_KERNEL(isa) __attribute__((target(isa), optimize("fp-contract=off")))
#endif

template <unsigned G>
VEXO_DISTANCE_KERNEL("avx2") inline void block_group_avx2(const double* x, const double* blocked, unsigned dims,
                                                          double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    __m256d lo[G], hi[G];
    for (unsigned g = 0; g < G; ++g)
        lo[g] = hi[g] = _mm256_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m256d xi = _mm256_set1_pd(x[i]);
        for (unsigned g = 0; g < G; ++g) {
            const double* c = blocked + g * stride + i * block_width;
            const __m256d a = _mm256_sub_pd(xi, _mm256_load_pd(c)), b = _mm256_sub_pd(xi, _mm256_load_pd(c + 4));
            lo[g] = _mm256_add_pd(lo[g], _mm256_mul_pd(a, a));
            hi[g] = _mm256_add_pd(hi[g], _mm256_mul_pd(b, b));
        }
    }
    for (unsigned g = 0; g < G; ++g) {
        _mm256_storeu_pd(out + g * block_width, _mm256_sqrt_pd(lo[g]));
        _mm256_storeu_pd(out + g * block_width + 4, _mm256_sqrt_pd(hi[g]));
    }
}

VEXO_DISTANCE_KERNEL("avx2") void block_distances_avx2(const double* x, const double* blocked, unsigned dims,
                                                       unsigned nblocks, double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    unsigned b = 0;
    for (; b + 4 <= nblocks; b += 4)
        block_group_avx2<4>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b < nblocks; ++b)
        block_group_avx2<1>(x, blocked + b * stride, dims, out + b * block_width);
}

template <unsigned G>
VEXO_DISTANCE_KERNEL("avx512f") inline void block_group_avx512(const double* x, const double* blocked,
                                                               unsigned dims, double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    __m512d s[G];
    for (unsigned g = 0; g < G; ++g)
        s[g] = _mm512_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m512d xi = _mm512_set1_pd(x[i]);
        for (unsigned g = 0; g < G; ++g) {
            const __m512d a = _mm512_sub_pd(xi, _mm512_load_pd(blocked + g * stride + i * block_width));
            s[g] = _mm512_add_pd(s[g], _mm512_mul_pd(a, a));
        }
    }
    for (unsigned g = 0; g < G; ++g)
        _mm512_storeu_pd(out + g * block_width, _mm512_maskz_sqrt_pd(0xFF, s[g]));
}

VEXO_DISTANCE_KERNEL("avx512f") void block_distances_avx512(const double* x, const double* blocked,
                                                            unsigned dims, unsigned nblocks, double* out)
{
    const std::size_t stride = static_cast<std::size_t>(dims) * block_width;
    unsigned b = 0;
    for (; b + 8 <= nblocks; b += 8)
        block_group_avx512<8>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b + 4 <= nblocks; b += 4)
        block_group_avx512<4>(x, blocked + b * stride, dims, out + b * block_width);
    for (; b < nblocks; ++b)
        block_group_avx512<1>(x, blocked + b * stride, dims, out + b * block_width);
}

typedef void (*block_distances_fn)(const double*, const double*, unsigned, unsigned, double*);

} // namespace

/* The widest kernels in use: 0 SSE2, 1 AVX2, 2 AVX-512F, as far as the processor has them. Test builds of the
 * core lower it, so that one machine checks every kernel against the plain arithmetic. */
#ifndef VEXO_KERNEL_CEILING
#define VEXO_KERNEL_CEILING 2
#endif

namespace {

/* The kernels of one instruction set; all give the same results. */
struct kernels {
    block_distances_fn block_distances;
    candidate_mask_fn candidate_mask;
    widen_fn widen;
};

kernels choose_kernels()
{
    if (VEXO_KERNEL_CEILING >= 2 && __builtin_cpu_supports("avx512f"))
        return {block_distances_avx512, candidate_mask_avx512, widen_avx512};
    if (VEXO_KERNEL_CEILING >= 1 && __builtin_cpu_supports("avx2"))
        return {block_distances_avx2, candidate_mask_avx2, widen_avx2};
    return {block_distances_sse2, candidate_mask_sse2, widen_sse2};
}

/* A distance computed ahead, once it is asked for: a NaN fails compute_distance's assertion as it would have
 * had it been computed there. */
inline double checked_distance(double d, const double* x, const double* c, unsigned dims)
{
    return d >= 0.0 ? d : compute_distance(x, c, dims);
}

/* The first search of the run (init_point_to_cluster's questions in its order) with every distance at hand. */
unsigned init_point_with_distances(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus,
                                   const double* dist, double* upper_bound, float* lower_bound,
                                   const float* half_cluster_distance)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = checked_distance(dist[0], x, CX, dims);
    if (lb)
        lb[0] = bound_of(u);
    unsigned best = 0;
    const float* hrow = half_cluster_distance;
    for (unsigned j = 1; j < nclus; ++j) {
        if (!(u + slack > static_cast<double>(hrow[j])))
            continue;
        const double d = checked_distance(dist[j], x, row(CX, j, dims), dims);
        if (lb)
            lb[j] = bound_of(d);
        if (d < u) {
            u = d;
            best = j;
            hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
        }
    }
    upper_bound[p] = u;
    return best;
}

/* assign_point_to_cluster_ordinary with every distance at hand. */
unsigned nearest_with_distances(const double* x, const double* CX, unsigned dims, unsigned nclus, const double* dist)
{
    double best = DBL_MAX;
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        const double d = checked_distance(dist[j], x, row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

} // namespace

double compute_distance(const double* first, const double* second, unsigned dims)
{
    if (dims == 0)
        return 0.0;
    double d = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double diff = first[i] - second[i];
        d += diff * diff;
    }
    assert(d>=0.0);
    return std::sqrt(d);
}

double compute_sserror(const double* CX, const double* X, const unsigned* assignment, unsigned dims,
                       unsigned nof_points)
{
    if (nof_points == 0)
        return 0.0;
    double sse = 0.0;
    for (unsigned p = 0; p < nof_points; ++p) {
        const double d = compute_distance(row(X, p, dims), row(CX, assignment[p], dims), dims);
        sse += d * d;
    }
    assert(sse>=0.0);
    return sse;
}

void add_point_to_cluster(unsigned cluster, double* means, const double* point, unsigned* counts, unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n == 0) {
        counts[cluster] = 1;
        std::memcpy(mean, point, sizeof(double) * dims);
        return;
    }
    counts[cluster] = n + 1;
    const double r = 1.0 / (static_cast<double>(n) + 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] + point[d]) * r;
}

void remove_point_from_cluster(unsigned cluster, double* means, const double* point, unsigned* counts,
                               unsigned dims)
{
    double* mean = row(means, cluster, dims);
    const unsigned n = counts[cluster];
    if (n < 2) {
        for (unsigned d = 0; d < dims; ++d)
            mean[d] = 0.0;
        counts[cluster] = 0;
        return;
    }
    counts[cluster] = n - 1;
    const double r = 1.0 / (static_cast<double>(n) - 1.0);
    const double nd = static_cast<double>(n);
    for (unsigned d = 0; d < dims; ++d)
        mean[d] = (nd * mean[d] - point[d]) * r;
}

unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus)
{
    double best = DBL_MAX;
    unsigned assignment = nclus;
    unsigned j = 0;
    for (; j + max_ahead <= nclus; j += max_ahead) {
        const double* c[max_ahead];
        for (unsigned l = 0; l < max_ahead; ++l)
            c[l] = row(CX, j + l, dims);
        double sums[max_ahead];
        squared_sums8(point, c, dims, sums);
        for (unsigned l = 0; l < max_ahead; ++l) {
            const double d = distance_of(sums[l], point, c[l], dims);
            if (d < best) {
                best = d;
                assignment = j + l;
            }
        }
    }
    for (; j < nclus; ++j) {
        const double d = compute_distance(point, row(CX, j, dims), dims);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

// Equal keys compare as 0, leaving their order to the sort. Cutting the difference to int is exact
// for whole keys from 0 to 2^31 - 1.
int comp_randperm(const void* first, const void* second)
{
    const double a = static_cast<const permutation_record*>(first)->key;
    const double b = static_cast<const permutation_record*>(second)->key;
    return static_cast<int>(a - b);
}

void randperm(unsigned* out, unsigned n)
{
    if (n == 0)
        return;
    buffer<permutation_record> records =
        obtain_or_fail<permutation_record>(n, false, "Failed to allocate mem for random permutation");
#if RAND_MAX <= 0xFFFFFFFF
    /* The records in key order, equal keys in the order they were drawn: the order a stable sort of the
     * records gives (glibc's merge sort, and so qsort with comp_randperm here), on every platform alike. The
     * records' space holds two arrays of n values (key << 32 | index), sorted by a radix sort over the key
     * bits, which is stable and far cheaper than n log n comparisons. */
    std::uint64_t* a = reinterpret_cast<std::uint64_t*>(records.get());
    std::uint64_t* b = a + n;
    for (unsigned i = 0; i < n; ++i)
        a[i] = static_cast<std::uint64_t>(static_cast<unsigned>(std::rand())) << 32 | i;
    if (n < 64) {
        for (unsigned i = 1; i < n; ++i) {
            const std::uint64_t v = a[i];
            unsigned j = i;
            for (; j > 0 && a[j - 1] > v; --j)
                a[j] = a[j - 1];
            a[j] = v;
        }
    } else {
        const unsigned digit_bits = 11, buckets = 1u << digit_bits;
        unsigned start[buckets];
        for (unsigned shift = 32; shift < 64; shift += digit_bits) {
            std::memset(start, 0, sizeof start);
            for (unsigned i = 0; i < n; ++i)
                ++start[(a[i] >> shift) & (buckets - 1)];
            unsigned sum = 0;
            for (unsigned d = 0; d < buckets; ++d) {
                const unsigned c = start[d];
                start[d] = sum;
                sum += c;
            }
            for (unsigned i = 0; i < n; ++i)
                b[start[(a[i] >> shift) & (buckets - 1)]++] = a[i];
            std::uint64_t* t = a;
            a = b;
            b = t;
        }
    }
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(a[i] & 0xFFFFFFFFu);
#else
    for (unsigned i = 0; i < n; ++i) {
        records[i].key = static_cast<double>(std::rand());
        records[i].index = static_cast<double>(i);
    }
    std::qsort(records.get(), n, sizeof(permutation_record), comp_randperm);
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned>(records[i].index);
#endif
}

double max_coordinate_magnitude(unsigned dims)
{
    if (dims == 0)
        return DBL_MAX;
    /* A hair below 0.5*sqrt(DBL_MAX/dims): the rounding of the squares and of their running sum (at most
     * dims*DBL_EPSILON relative, dims < 2^32) must not carry a sum at the limit past DBL_MAX. */
    return 0.5 * std::sqrt(DBL_MAX / static_cast<double>(dims)) * (1.0 - 1.0 / 1048576.0);
}

namespace {

/* Bits of a 64-center block above position i. */
inline std::uint64_t bits_above(unsigned i)
{
    return i >= 63 ? 0 : ~std::uint64_t(0) << (i + 1);
}

inline unsigned lowest_bit(std::uint64_t bits)
{
    return static_cast<unsigned>(__builtin_ctzll(bits));
}

/* The bound-pruned search of a point in a later pass; with `lazy`, the point's row first gets the bound
 * updates it has missed (the first test reads no lower bound, so a search that ends there may leave them
 * pending). The search asks the questions of the sequential search in the same order; only centers whose
 * bounds rule them out are passed over in blocks, and distances are computed a few at a time ahead of need. */
unsigned assign_point(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus, unsigned m,
                      double* upper_bound, const float* cluster_separation, const float* half_cluster_distance,
                      float* lower_bound, lazy_lower_bounds* lazy, candidate_mask_fn candidate_mask)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = upper_bound[p];
    const bool settled = u + slack <= static_cast<double>(cluster_separation[m]);
    if (lb && lazy && (!settled || lazy->updates - lazy->applied[p] == drift_history))
        catch_up(lb, p, *lazy, nclus);
    if (settled)
        return m;
    unsigned best = m;
    bool tight = false;
    const float* hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
    lookahead ahead;
    for (unsigned base = 0; base < nclus; base += 64) {
        const unsigned count = nclus - base < 64 ? nclus - base : 64;
        double u_mask = u;
        std::uint64_t bits = candidate_mask(lb, hrow, ceil_to_float(u + slack), base, count);
        while (bits) {
            const unsigned j = base + lowest_bit(bits);
            bits &= bits - 1;
            if (j == m)
                continue;
            if (lb && u + slack <= static_cast<double>(lb[j]))
                continue;
            const double h = static_cast<double>(hrow[j]);
            if (h >= u + slack)
                continue;
            unsigned more[max_ahead - 1], nmore = 0;
            if (!tight) {
                more[nmore++] = j;
                for (std::uint64_t rest = bits; rest && nmore < max_ahead - 1; rest &= rest - 1)
                    if (base + lowest_bit(rest) != m)
                        more[nmore++] = base + lowest_bit(rest);
                u = ahead.get(x, CX, dims, best, more, nmore);
                if (lb)
                    lb[best] = bound_of(u);
                tight = true;
                if (u > u_mask) {
                    /* A larger bound than the one the block was sifted with: sift the rest again. */
                    u_mask = u;
                    bits = candidate_mask(lb, hrow, ceil_to_float(u + slack), base, count) & bits_above(j - base);
                }
            }
            if (lb && u <= static_cast<double>(lb[j]) + slack && u <= h + slack)
                continue;
            double d;
            if (!ahead.find(j, &d)) {
                nmore = 0;
                for (std::uint64_t rest = bits; rest && nmore < max_ahead - 1; rest &= rest - 1) {
                    const unsigned c = base + lowest_bit(rest);
                    if (c == m || (lb && u + slack <= static_cast<double>(lb[c])))
                        continue;
                    const double hc = static_cast<double>(hrow[c]);
                    if (hc >= u + slack || (lb && u <= static_cast<double>(lb[c]) + slack && u <= hc + slack))
                        continue;
                    more[nmore++] = c;
                }
                d = ahead.get(x, CX, dims, j, more, nmore);
            }
            if (lb)
                lb[j] = bound_of(d);
            if (d < u) {
                u = d;
                best = j;
                hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
                u_mask = u;
                bits = candidate_mask(lb, hrow, ceil_to_float(u + slack), base, count) & bits_above(j - base);
            }
        }
    }
    upper_bound[p] = u;
    return best;
}

} // namespace

unsigned init_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                               double* upper_bound, float* lower_bound, const float* half_cluster_distance)
{
    const candidate_mask_fn candidate_mask = choose_kernels().candidate_mask;
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = compute_distance(point, CX, dims);
    if (lb)
        lb[0] = bound_of(u);
    unsigned best = 0;
    const float* hrow = half_cluster_distance;
    lookahead ahead;
    for (unsigned base = 0; base < nclus; base += 64) {
        const unsigned count = nclus - base < 64 ? nclus - base : 64;
        /* u only falls here, so a center sifted out stays out until the best center changes. */
        std::uint64_t bits = candidate_mask(nullptr, hrow, ceil_to_float(u + slack), base, count);
        if (base == 0)
            bits &= ~std::uint64_t(1);
        while (bits) {
            const unsigned j = base + lowest_bit(bits);
            bits &= bits - 1;
            if (!(u + slack > static_cast<double>(hrow[j])))
                continue;
            double d;
            if (!ahead.find(j, &d)) {
                unsigned more[max_ahead - 1], nmore = 0;
                for (std::uint64_t rest = bits; rest && nmore < max_ahead - 1; rest &= rest - 1) {
                    const unsigned c = base + lowest_bit(rest);
                    if (u + slack > static_cast<double>(hrow[c]))
                        more[nmore++] = c;
                }
                d = ahead.get(point, CX, dims, j, more, nmore);
            }
            if (lb)
                lb[j] = bound_of(d);
            if (d < u) {
                u = d;
                best = j;
                hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
                bits = candidate_mask(nullptr, hrow, ceil_to_float(u + slack), base, count) & bits_above(j - base);
            }
        }
    }
    upper_bound[p] = u;
    return best;
}

unsigned assign_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned cluster, double* upper_bound, float* cluster_separation,
                                 float* half_cluster_distance, float* lower_bound)
{
    return assign_point(p, point, CX, dims, nclus, cluster, upper_bound, cluster_separation, half_cluster_distance,
                        lower_bound, nullptr, choose_kernels().candidate_mask);
}

void compute_cluster_distances(float* half_cluster_distance, float* cluster_separation, const double* CX,
                               unsigned dims, unsigned nclus, const bool* cluster_changed)
{
    for (unsigned j = 0; j < nclus; ++j)
        cluster_separation[j] = FLT_MAX;
    for (unsigned i = 0; i < nclus; ++i) {
        const double* ci = row(CX, i, dims);
        unsigned idx[max_ahead], count = 0;
        for (unsigned j = i + 1; j <= nclus; ++j) {
            if (j < nclus && !cluster_changed[i] && !cluster_changed[j])
                continue;
            if (j < nclus)
                idx[count++] = j;
            if (count == max_ahead || (j == nclus && count > 0)) {
                double d[max_ahead];
                distances_ahead(ci, CX, dims, idx, count, d);
                for (unsigned l = 0; l < count; ++l) {
                    const float h = bound_of(0.5 * d[l]);
                    half_cluster_distance[static_cast<std::size_t>(i) * nclus + idx[l]] = h;
                    half_cluster_distance[static_cast<std::size_t>(idx[l]) * nclus + i] = h;
                    if (h < cluster_separation[i])
                        cluster_separation[i] = h;
                    if (h < cluster_separation[idx[l]])
                        cluster_separation[idx[l]] = h;
                }
                count = 0;
            }
        }
    }
}

bool remove_identical_clusters(double* means, float* half_cluster_distance, const double* X, unsigned* counts,
                               unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points)
{
    bool found = false;
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(half_cluster_distance[static_cast<std::size_t>(i) * nclus + j]) > slack)
                continue;
            found = true;
            for (unsigned k = 0; k < nof_points; ++k) {
                if (assignment[k] != j)
                    continue;
                remove_point_from_cluster(j, means, row(X, k, dims), counts, dims);
                assignment[k] = i;
                add_point_to_cluster(i, means, row(X, k, dims), counts, dims);
            }
        }
    }
    return found;
}

namespace {

/* remove_identical_clusters for the run, with the number of points that `assignment` gives to every cluster
 * (members, scratch of nclus values): a pair whose higher center has no point needs no pass over the points,
 * and a pass ends with the last of them. The same points move in the same order. Also tells, for every
 * cluster, the lower one it was merged into (merged_into, nclus for none) and which centers the merge moved
 * (moved: a point changed clusters between them). Returns whether any center moved. */
bool merge_identical_clusters(double* means, const float* half_cluster_distance, const double* X, unsigned* counts,
                              unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points,
                              unsigned* members, unsigned* merged_into, bool* moved)
{
    std::memset(members, 0, sizeof(unsigned) * nclus);
    for (unsigned k = 0; k < nof_points; ++k)
        if (assignment[k] < nclus)
            ++members[assignment[k]];
    bool any_moved = false;
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
    }
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(half_cluster_distance[static_cast<std::size_t>(i) * nclus + j]) > slack)
                continue;
            if (merged_into[j] == nclus)
                merged_into[j] = i;
            unsigned left = members[j];
            if (left > 0)
                moved[i] = moved[j] = any_moved = true;
            for (unsigned k = 0; left > 0; ++k) {
                if (assignment[k] != j)
                    continue;
                remove_point_from_cluster(j, means, row(X, k, dims), counts, dims);
                assignment[k] = i;
                add_point_to_cluster(i, means, row(X, k, dims), counts, dims);
                --left;
            }
            members[i] += members[j];
            members[j] = 0;
        }
    }
    return any_moved;
}

/* Whether a block of the given size fits in the memory the machine has available. On Linux a huge zero-filled
 * block can be granted and the process killed later, when its pages are touched, so the grant alone is no
 * answer. Unknown availability counts as enough. */
bool fits_available_memory(std::size_t bytes)
{
    unsigned long long available = 0;
    bool known = false;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = kb * 1024ull;
                known = true;
                break;
            }
        }
        std::fclose(f);
    }
    if (!known) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            available = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
            known = true;
        }
    }
    return !known || bytes <= available;
}

/* The optional n*k lower-bound matrix; null when it cannot be had, and the run goes on without it. */
float* obtain_lower_bounds(unsigned nof_points, unsigned nclus)
{
    const std::size_t count = elements(nof_points, nclus);
    if (count > SIZE_MAX / sizeof(float) || !fits_available_memory(count * sizeof(float)))
        return nullptr;
    return obtain<float>(count, true);
}

} // namespace

double kmeans_run(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                  unsigned nclus, unsigned maxiter)
{
    return kmeans_run_options(CX, X, assignment, dims, nof_points, nclus, maxiter, run_options());
}

double kmeans_run_bounds(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, bool use_lower_bounds)
{
    run_options options;
    options.use_lower_bounds = use_lower_bounds;
    return kmeans_run_options(CX, X, assignment, dims, nof_points, nclus, maxiter, options);
}

namespace {

struct settle_context {
    float* lb;
    lazy_lower_bounds* lazy;
    unsigned nof_points, nclus;
};

/* Every row of the lower bounds brought up to date with its delayed updates, for the end rule's comparison. */
void settle_all_rows(void* context)
{
    settle_context& c = *static_cast<settle_context*>(context);
    for (unsigned q = 0; q < c.nof_points; ++q)
        catch_up(c.lb + static_cast<std::size_t>(q) * c.nclus, q, *c.lazy, c.nclus);
}

} // namespace

double kmeans_run_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                          unsigned nclus, unsigned maxiter, const run_options& options)
{
    const bool use_lower_bounds = options.use_lower_bounds;
    const std::size_t k = nclus;
    buffer<double> cluster_means =
        obtain_or_fail<double>(elements(k, dims), true, "Failed to allocate mem for Cluster points");
    buffer<unsigned> cluster_count = obtain_or_fail<unsigned>(k, true, "Failed to allocate mem for cluster count");
    if (CX == NULL)
        kmeans_error("Failed to allocate mem for assignment");
    buffer<unsigned> old_assignment =
        obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for temp assignment");
    buffer<float> lower_bound(use_lower_bounds ? obtain_lower_bounds(nof_points, nclus) : nullptr);
    buffer<float> half_cluster_distance =
        obtain_or_fail<float>(elements(k, k), true, "Failed to allocate mem for cluster-cluster distance");
    buffer<float> cluster_separation = obtain_or_fail<float>(k, false, "Failed to allocate mem for assignment");
    buffer<float> cluster_drift =
        obtain_or_fail<float>(k, false, "Failed to allocate mem for bound points-nearest cluster");
    buffer<double> upper_bound =
        obtain_or_fail<double>(nof_points, false, "Failed to allocate mem for bound points-clusters");
    buffer<bool> cluster_changed =
        obtain_or_fail<bool>(k, false, "Failed to allocate mem for variable cluster_changed");
    /* The merge works on a copy of the member counts: cluster_count stays the number of members averaged in
     * cluster_means, which the assignment step then moves one by one. */
    buffer<unsigned> merge_count = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");
    buffer<unsigned> merged_into = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");
    buffer<bool> merge_moved = obtain_or_fail<bool>(k, false, "Failed to allocate mem for merge counts");
    buffer<bool> merge_flags = obtain_or_fail<bool>(k, false, "Failed to allocate mem for merge counts");
    buffer<unsigned> merge_members = obtain_or_fail<unsigned>(k, false, "Failed to allocate mem for merge counts");

    float* lb = lower_bound.get();
    float* hcd = half_cluster_distance.get();
    double* ub = upper_bound.get();
    unsigned* count = cluster_count.get();
    double* means = cluster_means.get();
    bool* changed = cluster_changed.get();
    for (unsigned p = 0; p < nof_points; ++p)
        ub[p] = DBL_MAX;
    for (unsigned j = 0; j < nclus; ++j)
        changed[j] = true;

    buffer<float> drift_rows;
    buffer<unsigned> rows_applied;
    const kernels kernel = choose_kernels();
    lazy_lower_bounds lazy = {nullptr, nullptr, 0, kernel.widen};
    if (lb) {
        /* The bookkeeping of the lower bounds' delayed updates is as optional as the bounds themselves. */
        drift_rows.reset(obtain<float>(elements(drift_history, k), false));
        rows_applied.reset(obtain<unsigned>(nof_points, true));
        if (drift_rows && rows_applied) {
            lazy.history = drift_rows.get();
            lazy.applied = rows_applied.get();
        } else {
            lower_bound.reset();
            lb = nullptr;
        }
    }
    /* The centers in blocks (block_centers) and one point's distances to all of them, for the searches that
     * need (nearly) every distance: the first assignment and the final one after the pass limit. */
    const unsigned nblocks = blocks_of(nclus);
    const std::size_t blocked_values = elements(elements(nblocks, block_width), dims);
    buffer<double> blocked_centers;
    if (blocked_values <= (SIZE_MAX - 63) / sizeof(double))
        blocked_centers.reset(static_cast<double*>(
            std::aligned_alloc(64, (blocked_values * sizeof(double) + 64) / 64 * 64)));
    if (!blocked_centers)
        kmeans_error("Failed to allocate mem for blocked cluster centers");
    buffer<double> point_distances = obtain_or_fail<double>(
        elements(nblocks, block_width), false, "Failed to allocate mem for point-cluster distances");
    const block_distances_fn block_distances = kernel.block_distances;
    double* blocked = blocked_centers.get();
    double* dist = point_distances.get();

    /* The end rules (end_rule.h) apply to runs without a pass limit. */
    const bool end_rules = options.end_rule && maxiter == 0;
    settle_context settle = {lb, &lazy, nof_points, nclus};
    const run_arrays arrays = {X, CX, means, count, assignment, ub, lb, hcd, changed, dims, nof_points, nclus,
                               lb ? settle_all_rows : nullptr, &settle};
    repeated_state_rule repeated_state(arrays);
    int fewer_distinct = -1; /* whether X holds fewer distinct points than clusters, once asked */
    unsigned collapsed_passes = 0;
    run_end ended = run_end::converged;
    for (unsigned pass = 0;; ++pass) {
        compute_cluster_distances(hcd, cluster_separation.get(), CX, dims, nclus, changed);
        std::memcpy(merge_count.get(), count, sizeof(unsigned) * k);
        if (merge_identical_clusters(CX, hcd, X, merge_count.get(), assignment, dims, nclus, nof_points,
                                     merge_members.get(), merged_into.get(), merge_moved.get())) {
            /* The merge moved centers the bounds and center distances still place where they were: compute
             * the distances of the moved centers again, let no lower bound to them stand, and make the points
             * of a moved center search afresh. */
            for (unsigned j = 0; j < nclus; ++j)
                merge_flags[j] = changed[j] || merge_moved[j];
            compute_cluster_distances(hcd, cluster_separation.get(), CX, dims, nclus, merge_flags.get());
            if (pass > 0) {
                for (unsigned q = 0; q < nof_points; ++q) {
                    if (merge_moved[old_assignment[q]])
                        ub[q] = DBL_MAX;
                    if (lb) {
                        float* lbq = lb + static_cast<std::size_t>(q) * k;
                        catch_up(lbq, q, lazy, nclus);
                        for (unsigned j = 0; j < nclus; ++j)
                            if (merge_moved[j])
                                lbq[j] = 0.0f;
                    }
                }
            }
        }

        unsigned changes = 0;
        if (pass == 0) {
            block_centers(blocked, CX, dims, nclus);
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* x = row(X, p, dims);
                block_distances(x, blocked, dims, nblocks, dist);
                const unsigned j = init_point_with_distances(p, x, CX, dims, nclus, dist, ub, lb, hcd);
                assignment[p] = j;
                add_point_to_cluster(j, means, x, count, dims);
            }
            changes = nof_points;
        } else {
            for (unsigned j = 0; j < nclus; ++j)
                changed[j] = false;
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* x = row(X, p, dims);
                const unsigned m = old_assignment[p];
                const unsigned j = assign_point(p, x, CX, dims, nclus, m, ub, cluster_separation.get(), hcd, lb,
                                                lb ? &lazy : nullptr, kernel.candidate_mask);
                assignment[p] = j;
                if (j != m) {
                    ++changes;
                    changed[j] = true;
                    changed[m] = true;
                    remove_point_from_cluster(m, means, x, count, dims);
                    add_point_to_cluster(j, means, x, count, dims);
                }
            }
        }

        /* Empty clusters. End rule: when re-seeding could only duplicate a center, the run ends here, each
         * empty center on the center that took its points over. */
        bool any_empty = false;
        for (unsigned j = 0; j < nclus && !any_empty; ++j)
            any_empty = count[j] == 0;
        if (end_rules && any_empty && reseeding_only_duplicates(arrays, fewer_distinct)) {
            place_empty_centers(arrays, merged_into.get(), old_assignment.get(), pass > 0);
            ended = run_end::duplicate_seeds;
            break;
        }
        if (end_rules && collapse_lasts(arrays, any_empty, collapsed_passes)) {
            place_empty_centers(arrays, merged_into.get(), old_assignment.get(), pass > 0);
            ended = run_end::lasting_collapse;
            break;
        }
        bool reseeded = false;
        for (unsigned j = 0; j < nclus; ++j) {
            if (count[j] != 0)
                continue;
            buffer<unsigned> perm =
                obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for permutation");
            randperm(perm.get(), nof_points);
            for (unsigned i = 0; i < nof_points; ++i) {
                const unsigned d = perm[i];
                const unsigned from = assignment[d];
                if (count[from] < 2)
                    continue;
                changed[from] = true;
                changed[j] = true;
                const double* x = row(X, d, dims);
                remove_point_from_cluster(from, means, x, count, dims);
                assignment[d] = j;
                add_point_to_cluster(j, means, x, count, dims);
                ub[d] = 0.0;
                if (lb) {
                    for (unsigned q = 0; q < nof_points; ++q) {
                        float* lbq = lb + static_cast<std::size_t>(q) * k;
                        catch_up(lbq, q, lazy, nclus);
                        lbq[j] = 0.0f;
                    }
                }
                ++changes;
                reseeded = true;
                break;
            }
        }

        if (changes == 0)
            break;

        float* drift = cluster_drift.get();
        for (unsigned j = 0; j < nclus; ++j) {
            drift[j] = 0.0f;
            if (changed[j]) {
                drift[j] = static_cast<float>(compute_distance(row(CX, j, dims), row(means, j, dims), dims));
                std::memcpy(row(CX, j, dims), row(means, j, dims), sizeof(double) * dims);
            }
        }

        /* Bound update; the lower bounds take it lazily (see lazy_lower_bounds). */
        if (lb) {
            std::memcpy(lazy.history + (lazy.updates % drift_history) * k, drift, sizeof(float) * k);
            ++lazy.updates;
        }
        for (unsigned q = 0; q < nof_points; ++q)
            ub[q] += static_cast<double>(drift[assignment[q]]);

        std::memcpy(old_assignment.get(), assignment, sizeof(unsigned) * nof_points);

        if (maxiter != 0 && pass + 1 >= maxiter) {
            block_centers(blocked, CX, dims, nclus);
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* x = row(X, p, dims);
                block_distances(x, blocked, dims, nblocks, dist);
                assignment[p] = nearest_with_distances(x, CX, dims, nclus, dist);
            }
            ended = run_end::pass_limit;
            break;
        }
        /* End rule: a state that repeats, with no re-seeding in between, repeats for ever. */
        if (end_rules && repeated_state.after_pass(reseeded)) {
            ended = run_end::repeated_state;
            break;
        }
        if (options.pass_cap != 0 && pass + 1 >= options.pass_cap) {
            ended = run_end::pass_cap;
            break;
        }
    }

    if (options.ended)
        *options.ended = ended;
    return compute_sserror(CX, X, assignment, dims, nof_points);
}

void assign_points_to_clusters_ordinary(const double* X, const double* CX, unsigned dims, unsigned nof_points,
                                        unsigned nclus, unsigned* assignment)
{
    const unsigned nblocks = blocks_of(nclus);
    const std::size_t blocked_values = elements(elements(nblocks, block_width), dims);
    buffer<double> blocked;
    if (blocked_values <= (SIZE_MAX - 63) / sizeof(double))
        blocked.reset(static_cast<double*>(std::aligned_alloc(64, (blocked_values * sizeof(double) + 64) / 64 * 64)));
    buffer<double> dist(obtain<double>(elements(nblocks, block_width), false));
    if (nclus == 0 || !blocked || !dist) {
        /* Without room for the blocked copy the search goes one point at a time, with the same result. */
        for (unsigned p = 0; p < nof_points; ++p)
            assignment[p] = assign_point_to_cluster_ordinary(row(X, p, dims), CX, dims, nclus);
        return;
    }
    block_centers(blocked.get(), CX, dims, nclus);
    const block_distances_fn block_distances = choose_kernels().block_distances;
    for (unsigned p = 0; p < nof_points; ++p) {
        const double* x = row(X, p, dims);
        block_distances(x, blocked.get(), dims, nblocks, dist.get());
        assignment[p] = nearest_with_distances(x, CX, dims, nclus, dist.get());
    }
}

extern "C" double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, unsigned restarts)
{
    const std::size_t center_values = elements(nclus, dims);
    if (nof_points <= nclus) {
        /* Every point is a center of its own. Without a center matrix only the assignment can say so. */
        if (CX == NULL) {
            for (unsigned i = 0; i < nof_points; ++i)
                assignment[i] = i;
            return 0.0;
        }
        const std::size_t point_values = static_cast<std::size_t>(nof_points) * dims;
        std::memcpy(CX, X, sizeof(double) * point_values);
        for (std::size_t v = point_values; v < center_values; ++v)
            CX[v] = 0.0;
        return 0.0;
    }
    if (nclus == 0)
        kmeans_error("Error: Number of clusters is 0\n");

    buffer<unsigned> perm;
    auto draw_centers = [&] {
        if (!perm)
            perm = obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for permutation");
        randperm(perm.get(), nof_points);
        for (unsigned i = 0; i < nclus; ++i)
            std::memcpy(row(CX, i, dims), row(X, perm[i], dims), sizeof(double) * dims);
    };

    buffer<double> own_centers;
    if (CX == NULL) {
        own_centers.reset(obtain<double>(center_values, true));
        CX = own_centers.get();
        assert(CX != __null);
        draw_centers();
    }

    double sse = kmeans_run(CX, X, assignment, dims, nof_points, nclus, maxiter);
    if (restarts == 0)
        return sse;

    buffer<double> best_centers =
        obtain_or_fail<double>(center_values, false, "Failed to allocate mem for best cluster centers");
    buffer<unsigned> best_assignment =
        obtain_or_fail<unsigned>(nof_points, false, "Failed to allocate mem for best assignment");
    std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
    std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
    double best_sse = sse;
    for (unsigned r = 0; r < restarts; ++r) {
        draw_centers();
        sse = kmeans_run(CX, X, assignment, dims, nof_points, nclus, maxiter);
        if (sse < best_sse) {
            std::memcpy(best_centers.get(), CX, sizeof(double) * center_values);
            std::memcpy(best_assignment.get(), assignment, sizeof(unsigned) * nof_points);
            best_sse = sse;
        }
    }
    std::memcpy(CX, best_centers.get(), sizeof(double) * center_values);
    std::memcpy(assignment, best_assignment.get(), sizeof(unsigned) * nof_points);
    return best_sse;
}
