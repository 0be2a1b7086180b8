/* Nearest-center searches from a matrix product, with every decision the product cannot settle made exactly.
 *
 * The error bound. Let u = 2^-53 (the unit roundoff of double), gamma_m = m*u / (1 - m*u), x and c a point and
 * a center of d = dims coordinates, N = ||x||^2 + ||c||^2 and T = ||x - c||^2, both exact reals. Every
 * operation below rounds to nearest: fl(a op b) = (a op b)(1 + e), |e| <= u, apart from underflow, which is
 * taken up by an absolute term at the end. Products of terms (1 + e_i)^(+-1), m of them, are 1 + theta with
 * |theta| <= gamma_m, and gamma_a + gamma_b + gamma_a*gamma_b <= gamma_(a+b).
 *
 *  1. compute_distance's squared sum S: each term fl(fl(x_i - c_i)^2) is (x_i - c_i)^2 (1 + theta_3), and the
 *     in-order sum adds at most d - 1 roundings to every term, so |S - T| <= gamma_(d+2) T <= 2 gamma_(d+2) N,
 *     as T <= 2N (2|x.c| <= N).
 *  2. The library's inner product g: whatever tree of additions it sums the d products in, each product
 *     rounded or fused into an addition, every product meets at most d roundings: |g - x.c| <= gamma_d sum
 *     |x_i c_i| <= gamma_d ||x|| ||c|| <= gamma_d N / 2 (Cauchy-Schwarz). This holds for every algorithm that
 *     forms the classical sum of products, which BLAS dgemm does.
 *  3. The norms nx, nc, summed in any order: |nx + nc - N| <= gamma_d N.
 *  4. a = fl(nx + nc) and the estimate s = fl(a - 2g) (the factor 2 is exact):
 *     |a - 2g - T| <= u(1 + gamma_d) N + gamma_d N + gamma_d N <= (2 gamma_d + 2u) N, and the last rounding
 *     adds u |a - 2g| <= u (2 + 2 gamma_d + 2u) N, so |s - T| <= gamma_(2d+5) N.
 *  5. Hence |S - s| <= (gamma_(2d+5) + 2 gamma_(d+2)) N <= gamma_(4d+9) N. The gap is bounded between the two
 *     computed values, not only between each of them and the real distance.
 *  6. In terms of the computed a: N <= (nx + nc) / (1 - gamma_d) <= a / ((1 - u)(1 - gamma_d)), and
 *     1 / ((1 - u)(1 - gamma_d)) <= 1 + gamma_(2d+2), so |S - s| <= gamma_(6d+11) a =: E.
 *  7. The interval's ends lo = fl(s - w), hi = fl(s + w) with w = fl(fl(f a) + t) and f = 2 gamma_(6d+16):
 *     w >= f a (1 - u)^2 and |s| <= 2.1 a, so fl(s + w) >= s + w - u (2.1 a + w) >= s + E, and likewise
 *     fl(s - w) <= s - E. So S lies in [lo, hi].
 *  8. Underflow: a multiplication in the subnormal range may err by up to 2^-1075 in absolute terms (additions
 *     and subtractions are then exact). There are d of them in g (doubled with it), 2d in the norms and d in
 *     S, at most 5d half-units of the smallest subnormal before a growth below 2: t = (4d + 8) 2^-1074 covers
 *     them and the underflow of f a.
 *
 * With S in [lo, hi], compute_distance's result sqrt(S), correctly rounded and so monotone, lies in
 * [sqrt(max(lo, 0)), sqrt(hi)]. The generous constants (f is more than twice what step 6 needs) keep the bound
 * far from tight; the cost of generosity is only a few more exact distances near ties. */
#undef NDEBUG
#include "first_pass_gemm.h"

#include <cblas.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <emmintrin.h>

#include "bounds.h"
#include "exact.h"
#include "memory.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

const double unit_roundoff = DBL_EPSILON / 2;

double gamma_of(double m)
{
    const double mu = vexo::product(m, unit_roundoff);
    return mu / (1.0 - mu);
}

/* In four interleaved partial sums, so that each addition need not wait for the one before: the error bound
 * of the estimates holds for any order of summation of the norms. */
double squared_norm(const double* v, unsigned dims)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    unsigned i = 0;
    for (; i + 4 <= dims; i += 4) {
        s0 += vexo::product(v[i], v[i]);
        s1 += vexo::product(v[i + 1], v[i + 1]);
        s2 += vexo::product(v[i + 2], v[i + 2]);
        s3 += vexo::product(v[i + 3], v[i + 3]);
    }
    for (; i < dims; ++i)
        s0 += vexo::product(v[i], v[i]);
    return (s0 + s1) + (s2 + s3);
}

/* Points per matrix product: the block's products (points x centers) stay within a quarter of a megabyte,
 * in the second-level cache while the block's points are searched. */
unsigned block_points(unsigned nclus)
{
    const unsigned target = 32768 / (nclus ? nclus : 1);
    return target < 16 ? 16 : target > 512 ? 512 : target;
}

/* The interval [lo[j], hi[j]] holding compute_distance(x, center j) for the nclus centers, from the point's
 * products and norms (with Roots false: the interval of its squared sum, s - w to s + w, unclamped). A
 * non-finite estimate (data beyond the finite range) gives [0, inf] (a NaN end without Roots): nothing is
 * decided, and the exact distance reports the failure. */
template <bool Roots>
void distance_intervals(const double* products, double point_norm, const double* center_norms, unsigned nclus,
                        double factor, double floor_term, double* lo, double* hi)
{
    const __m128d xn = _mm_set1_pd(point_norm), f = _mm_set1_pd(factor), t = _mm_set1_pd(floor_term);
    const __m128d zero = _mm_setzero_pd(), inf = _mm_set1_pd(HUGE_VAL);
    unsigned j = 0;
    for (; j + 2 <= nclus; j += 2) {
        const __m128d a = _mm_add_pd(xn, _mm_loadu_pd(center_norms + j));
        const __m128d g = _mm_loadu_pd(products + j);
        const __m128d s = _mm_sub_pd(a, _mm_add_pd(g, g));
        __m128d fa = _mm_mul_pd(f, a);
        VEXO_ROUNDED(fa);
        const __m128d w = _mm_add_pd(fa, t);
        const __m128d l = _mm_sub_pd(s, w), h = _mm_add_pd(s, w);
        if (!Roots) {
            _mm_storeu_pd(lo + j, l);
            _mm_storeu_pd(hi + j, h);
            continue;
        }
        /* max(l, 0) is 0 for a NaN l; a NaN h becomes inf */
        const __m128d nan_h = _mm_cmpunord_pd(h, h);
        _mm_storeu_pd(lo + j, _mm_sqrt_pd(_mm_max_pd(l, zero)));
        _mm_storeu_pd(hi + j, _mm_sqrt_pd(_mm_or_pd(_mm_andnot_pd(nan_h, h), _mm_and_pd(nan_h, inf))));
    }
    for (; j < nclus; ++j) {
        const double a = point_norm + center_norms[j];
        const double s = a - vexo::product(2.0, products[j]);
        const double w = vexo::product(factor, a) + floor_term;
        const double l = s - w, h = s + w;
        if (!Roots) {
            lo[j] = l;
            hi[j] = h;
            continue;
        }
        lo[j] = l > 0.0 ? std::sqrt(l) : 0.0;
        hi[j] = h == h ? std::sqrt(h) : HUGE_VAL;
    }
}

/* Exact distances of one point, computed once each. */
struct exact_distances {
    const double* x;
    const double* CX;
    unsigned dims;
    unsigned computed; /* beyond the upper bound's */
    double get(unsigned j)
    {
        ++computed;
        return compute_distance(x, row(CX, j, dims), dims);
    }
    double upper_bound_of(unsigned j) const { return compute_distance(x, row(CX, j, dims), dims); }
};

/* The questions init_point_to_cluster asks, in its order, answered from the intervals where they settle it. */
unsigned init_point(unsigned p, exact_distances& exact, unsigned nclus, const double* lo, const double* hi,
                    const float* half_cluster_distance, double* upper_bound, float* lower_bound)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    unsigned best = 0;
    /* The best center's distance, as an interval until it is needed exactly. */
    double ulo = lo[0], uhi = hi[0];
    bool u_exact = false;
    auto make_u_exact = [&] {
        if (!u_exact) {
            ulo = uhi = exact.get(best);
            u_exact = true;
        }
    };
    if (lb) {
        if (bound_of(ulo) == bound_of(uhi)) {
            lb[0] = bound_of(uhi);
        } else {
            make_u_exact();
            lb[0] = bound_of(ulo);
        }
    }
    const float* hrow = half_cluster_distance;
    for (unsigned j = 1; j < nclus; ++j) {
        /* u + slack > h, monotone in u */
        const double h = static_cast<double>(hrow[j]);
        if (!(uhi + slack > h))
            continue;
        if (!(ulo + slack > h)) {
            make_u_exact();
            if (!(ulo + slack > h))
                continue;
        }
        double dlo = lo[j], dhi = hi[j];
        bool d_exact = false;
        if (lb) {
            if (bound_of(dlo) == bound_of(dhi)) {
                lb[j] = bound_of(dhi);
            } else {
                dlo = dhi = exact.get(j);
                d_exact = true;
                lb[j] = bound_of(dlo);
            }
        }
        /* d < u */
        bool closer;
        if (dhi < ulo) {
            closer = true;
        } else if (!(dlo < uhi)) {
            closer = false;
        } else {
            make_u_exact();
            if (!d_exact) {
                dlo = dhi = exact.get(j);
                d_exact = true;
            }
            closer = dlo < ulo;
        }
        if (closer) {
            best = j;
            ulo = dlo;
            uhi = dhi;
            u_exact = d_exact;
            hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
        }
    }
    if (!u_exact)
        ulo = exact.upper_bound_of(best);
    upper_bound[p] = ulo;
    return best;
}

/* The nearest of the centers whose lower ends do not exceed reach, from their exact distances, ties to the
 * lowest index. */
unsigned nearest_within(exact_distances& exact, unsigned nclus, const double* lo, double reach)
{
    double best = DBL_MAX;
    unsigned assignment = nclus;
    for (unsigned j = 0; j < nclus; ++j) {
        if (lo[j] > reach)
            continue;
        const double d = exact.get(j);
        if (d < best) {
            best = d;
            assignment = j;
        }
    }
    assert(assignment < nclus);
    return assignment;
}

/* The nearest center, ties to the lowest index, from the intervals of the squared sums and the exact
 * distances of the centers they cannot tell apart. Let `lowest` have the smallest upper end, reach. A center
 * whose squared sum exceeds reach (1 + 14u) is farther after the square roots too, strictly, whatever its
 * index: sqrt(S_j) > (1 + 6.99u) sqrt(S_lowest), more than the two roundings to nearest can close. The
 * threshold is computed upwards: reach (1 + 16u) rounded, plus 16u times the smallest normal for the
 * subnormal range. */
unsigned nearest(exact_distances& exact, unsigned nclus, const double* lo, const double* hi)
{
    /* The smallest upper end and whether every upper end is finite, two lanes at a time; with every end
     * finite there is no NaN, so the minimum is well defined and `lowest` is its first index. */
    const __m128d zero = _mm_setzero_pd(), inf = _mm_set1_pd(HUGE_VAL);
    __m128d smallest = inf, finite_lanes = _mm_cmpeq_pd(zero, zero);
    unsigned j = 0;
    for (; j + 2 <= nclus; j += 2) {
        const __m128d h = _mm_loadu_pd(hi + j);
        smallest = _mm_min_pd(smallest, h);
        finite_lanes = _mm_and_pd(finite_lanes, _mm_and_pd(_mm_cmpge_pd(h, zero), _mm_cmplt_pd(h, inf)));
    }
    bool finite = _mm_movemask_pd(finite_lanes) == 3;
    double least = std::fmin(_mm_cvtsd_f64(smallest), _mm_cvtsd_f64(_mm_unpackhi_pd(smallest, smallest)));
    for (; j < nclus; ++j) {
        finite &= (hi[j] >= 0.0) & (hi[j] < HUGE_VAL); /* false for a NaN */
        least = std::fmin(least, hi[j]);
    }
    const double margin = 16.0 * unit_roundoff;
    if (finite) {
        /* the first index of the least upper end, two lanes at a time */
        const __m128d l = _mm_set1_pd(least);
        unsigned lowest = 0;
        int equal = 0;
        for (; lowest + 2 <= nclus; lowest += 2)
            if ((equal = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(hi + lowest), l))) != 0)
                break;
        if (equal != 0)
            lowest += (equal & 1) ? 0 : 1;
        else
            while (!(hi[lowest] == least))
                ++lowest;
        const double reach = vexo::product(hi[lowest], 1.0 + margin) + margin * DBL_MIN;
        /* centers not beyond reach (a NaN lower end counts as within) */
        const __m128d r = _mm_set1_pd(reach);
        unsigned candidates = 0;
        unsigned i = 0;
        for (; i + 2 <= nclus && candidates < 2; i += 2) {
            const unsigned within = static_cast<unsigned>(_mm_movemask_pd(_mm_cmpngt_pd(_mm_loadu_pd(lo + i), r)));
            candidates += (within & 1) + (within >> 1);
        }
        for (; i < nclus && candidates < 2; ++i)
            candidates += !(lo[i] > reach);
        if (candidates == 1)
            return lowest; /* every other center is farther beyond doubt */
        return nearest_within(exact, nclus, lo, reach);
    }
    return nearest_within(exact, nclus, lo, HUGE_VAL);
}

/* Points [begin, end) of X one block after another: products, norms, intervals, then the search of each point
 * (by its index in X). center_norms[j] is squared_norm of center j. */
template <bool Roots, class Search>
void search_by_blocks(const double* X, unsigned begin, unsigned end, const double* CX, unsigned dims, unsigned nclus,
                      const double* center_norms, const product_search_scratch& scratch, inner_products_fn products,
                      product_search_counts* counts, Search search)
{
    const unsigned block = block_points(nclus);
    const std::size_t k = nclus;
    const double factor = product_error_factor(dims), floor_term = product_error_floor(dims);
    for (unsigned first = begin; first < end; first += block) {
        const unsigned m = end - first < block ? end - first : block;
        if (dims == 0)
            std::memset(scratch.products, 0, sizeof(double) * m * k);
        else
            products(row(X, first, dims), m, CX, nclus, dims, scratch.products);
        for (unsigned i = 0; i < m; ++i) {
            const unsigned p = first + i;
            const double* x = row(X, p, dims);
            distance_intervals<Roots>(scratch.products + i * k, squared_norm(x, dims), center_norms, nclus, factor,
                                      floor_term, scratch.lo, scratch.hi);
            exact_distances exact = {x, CX, dims, 0};
            search(p, exact, scratch.lo, scratch.hi);
            if (counts) {
                counts->estimated += k;
                counts->exact += exact.computed;
                counts->points_with_exact += exact.computed != 0;
            }
        }
    }
}

/* search_by_blocks over all points, with arrays of its own. */
template <bool Roots, class Search>
void search_all_by_blocks(const double* X, unsigned nof_points, const double* CX, unsigned dims, unsigned nclus,
                          inner_products_fn products, product_search_counts* counts, Search search)
{
    const std::size_t k = nclus;
    buffer<double> center_norms = obtain_or_fail<double>(k, "Failed to allocate mem for center norms");
    buffer<double> block_products = obtain_or_fail<double>(static_cast<std::size_t>(block_points(nclus)) * k,
                                                           "Failed to allocate mem for inner products");
    buffer<double> lo = obtain_or_fail<double>(k, "Failed to allocate mem for distance intervals");
    buffer<double> hi = obtain_or_fail<double>(k, "Failed to allocate mem for distance intervals");
    for (unsigned j = 0; j < nclus; ++j)
        center_norms[j] = squared_norm(row(CX, j, dims), dims);
    search_by_blocks<Roots>(X, 0, nof_points, CX, dims, nclus, center_norms.get(),
                            product_search_scratch{block_products.get(), lo.get(), hi.get()}, products, counts, search);
}

} // namespace

namespace {

/* OpenBLAS built for OpenMP, opened when a search first needs it, never at load: its initialisation takes
 * tens of megabytes and, should the system refuse them, waits for them for ever, which a program that never
 * multiplies must not risk. It takes its thread count from the calling thread's OpenMP setting. */
struct blas_library {
    decltype(&cblas_dgemm) dgemm = nullptr;
    int (*get_threads)() = nullptr;      /* omp_get_max_threads */
    void (*set_threads)(int) = nullptr;  /* omp_set_num_threads */
};

const blas_library& opened_blas()
{
    static const blas_library library = [] {
        blas_library lib;
        void* handle = dlopen(VEXO_OPENBLAS_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return lib;
        lib.dgemm = reinterpret_cast<decltype(&cblas_dgemm)>(dlsym(handle, "cblas_dgemm"));
        lib.get_threads = reinterpret_cast<int (*)()>(dlsym(handle, "omp_get_max_threads"));
        lib.set_threads = reinterpret_cast<void (*)(int)>(dlsym(handle, "omp_set_num_threads"));
        if (!lib.dgemm || !lib.get_threads || !lib.set_threads)
            lib = blas_library();
        return lib;
    }();
    return library;
}

/* The library lends each product a working buffer from a pool of 128, of which its own threads keep one per
 * processor it counts (up to 64). A caller that finds none free is served from an overflow table whose release
 * clears another caller's entry, so that one buffer can then serve two products at once, and which, once
 * exhausted, leaves a release writing past its end (hundreds of threads crash the process so). No more than
 * this many products run at once, the rest waiting their turn: with the library's own buffers they stay well
 * inside the pool, leaving room for a host that calls the same library. */
const unsigned concurrent_products_max = 32;

class product_turns {
public:
    void enter()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_free_.wait(lock, [this] { return running_ < concurrent_products_max; });
        ++running_;
    }
    void leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        turn_free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_free_;
    unsigned running_ = 0;
};

product_turns& turns()
{
    static product_turns shared;
    return shared;
}

} // namespace

bool blas_available()
{
    return opened_blas().dgemm != nullptr;
}

/* One thread for the duration of the call, so that each product runs on the pool's thread that asks for it,
 * and the caller's OpenMP setting (a host's own OpenMP work) restored afterwards. With one thread the library
 * never touches its shared thread count, whose change would release buffers of its own threads unlocked. */
void blas_inner_products(const double* X, unsigned npoints, const double* CX, unsigned nclus, unsigned dims,
                         double* products)
{
    const blas_library& blas = opened_blas();
    assert(blas.dgemm);
    const int threads = blas.get_threads();
    blas.set_threads(1);
    turns().enter();
    blas.dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(npoints), static_cast<int>(nclus),
                static_cast<int>(dims), 1.0, X, static_cast<int>(dims), CX, static_cast<int>(dims), 0.0, products,
                static_cast<int>(nclus));
    turns().leave();
    blas.set_threads(threads);
}

double product_error_factor(unsigned dims)
{
    return 2.0 * gamma_of(vexo::product(6.0, dims) + 16.0);
}

double product_error_floor(unsigned dims)
{
    return (vexo::product(4.0, dims) + 8.0) * DBL_TRUE_MIN;
}

void init_points_by_products(const double* X, unsigned nof_points, const double* CX, unsigned dims,
                             unsigned nclus, const float* half_cluster_distance, double* upper_bound,
                             float* lower_bound, unsigned* assignment, inner_products_fn products,
                             product_search_counts* counts)
{
    if (nclus == 0)
        return;
    search_all_by_blocks<true>(X, nof_points, CX, dims, nclus, products, counts,
                     [&](unsigned p, exact_distances& exact, const double* lo, const double* hi) {
                         assignment[p] = init_point(p, exact, nclus, lo, hi, half_cluster_distance, upper_bound,
                                                    lower_bound);
                     });
}

void assign_points_by_products(const double* X, const double* CX, unsigned dims, unsigned nof_points,
                               unsigned nclus, unsigned* assignment, inner_products_fn products,
                               product_search_counts* counts)
{
    if (nclus == 0) {
        /* as the one-point search: no center is no result */
        for (unsigned p = 0; p < nof_points; ++p)
            assignment[p] = assign_point_to_cluster_ordinary(row(X, p, dims), CX, dims, nclus);
        return;
    }
    search_all_by_blocks<false>(X, nof_points, CX, dims, nclus, products, counts,
                     [&](unsigned p, exact_distances& exact, const double* lo, const double* hi) {
                         assignment[p] = nearest(exact, nclus, lo, hi);
                     });
}

/* The center norms, then one thread's arrays after another (a block's products, lo and hi), each thread's a
 * whole number of cache-line pairs from the next one's. */
bool product_search::obtain(unsigned dims_, unsigned nclus_, unsigned workers)
{
    /* The library takes a working buffer of tens of megabytes per calling thread and, should the system refuse
     * it, waits for it for ever: under a limit on the address space or the data segment the searches keep to
     * the kernels, whose every allocation fails with a message. */
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
            return false;
    }
    if (!blas_available())
        return false;
    dims = dims_;
    nclus = nclus_;
    const std::size_t k = nclus ? nclus : 1;
    const std::size_t span = false_sharing_span / sizeof(double);
    const std::size_t per_worker = static_cast<std::size_t>(block_points(nclus) + 2) * k;
    stride = per_worker / span * span + (per_worker % span != 0 ? span : 0);
    if (workers == 0)
        workers = 1;
    const std::size_t scratch = vexo::elements(stride, workers);
    center_norms.reset(scratch > SIZE_MAX - k ? nullptr : vexo::obtain<double>(scratch + k, false));
    return center_norms != nullptr;
}

void product_search::load(const double* CX)
{
    for (unsigned j = 0; j < nclus; ++j)
        center_norms[j] = squared_norm(row(CX, j, dims), dims);
}

void product_search::init_range(const double* X, unsigned begin, unsigned end, const double* CX,
                                const float* half_cluster_distance, double* upper_bound, float* lower_bound,
                                unsigned* assignment, unsigned worker) const
{
    if (nclus == 0)
        return;
    search_by_blocks<true>(X, begin, end, CX, dims, nclus, center_norms.get(), scratch_of(worker),
                           blas_inner_products, nullptr,
                           [&](unsigned p, exact_distances& exact, const double* lo, const double* hi) {
                               assignment[p] = init_point(p, exact, nclus, lo, hi, half_cluster_distance,
                                                          upper_bound, lower_bound);
                           });
}

void product_search::nearest_range(const double* X, unsigned begin, unsigned end, const double* CX,
                                   unsigned* assignment, unsigned worker) const
{
    if (nclus == 0) {
        for (unsigned p = begin; p < end; ++p)
            assignment[p] = assign_point_to_cluster_ordinary(row(X, p, dims), CX, dims, nclus);
        return;
    }
    search_by_blocks<false>(X, begin, end, CX, dims, nclus, center_norms.get(), scratch_of(worker),
                            blas_inner_products, nullptr,
                            [&](unsigned p, exact_distances& exact, const double* lo, const double* hi) {
                                assignment[p] = nearest(exact, nclus, lo, hi);
                            });
}

product_search_scratch product_search::scratch_of(unsigned worker) const
{
    const std::size_t k = nclus ? nclus : 1;
    double* base = center_norms.get() + k + stride * worker;
    double* products = base;
    double* lo = products + static_cast<std::size_t>(block_points(nclus)) * k;
    return product_search_scratch{products, lo, lo + k};
}

} // namespace vexo
