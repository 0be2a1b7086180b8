/* Distances computed ahead of need, four or eight at a time: each returns what compute_distance returns for
 * its center, bit for bit (one chain of additions in index order per center, the chains side by side). */
#ifndef VEXO_LOOKAHEAD_H
#define VEXO_LOOKAHEAD_H

#include <cmath>

#include <immintrin.h>

#include "bounds.h"
#include "exact.h"
#include "kmeans_steps.h"

namespace vexo {

const unsigned max_ahead = 8; /* distances computed together */

/* The squared sums of x to four centers; lanes of one SSE2 register are separate chains. */
inline void squared_sums4(const double* x, const double* c0, const double* c1, const double* c2, const double* c3,
                          unsigned dims, double* out)
{
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m128d xi = _mm_set1_pd(x[i]);
        const __m128d d01 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c0 + i), c1 + i));
        const __m128d d23 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c2 + i), c3 + i));
        __m128d q01 = _mm_mul_pd(d01, d01), q23 = _mm_mul_pd(d23, d23);
        VEXO_ROUNDED(q01);
        VEXO_ROUNDED(q23);
        s01 = _mm_add_pd(s01, q01);
        s23 = _mm_add_pd(s23, q23);
    }
    _mm_storeu_pd(out, s01);
    _mm_storeu_pd(out + 2, s23);
}

/* The squared sums of x to eight centers. */
inline void squared_sums8(const double* x, const double* const* c, unsigned dims, double* out)
{
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd(), s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
    for (unsigned i = 0; i < dims; ++i) {
        const __m128d xi = _mm_set1_pd(x[i]);
        const __m128d d01 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[0] + i), c[1] + i));
        const __m128d d23 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[2] + i), c[3] + i));
        const __m128d d45 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[4] + i), c[5] + i));
        const __m128d d67 = _mm_sub_pd(xi, _mm_loadh_pd(_mm_load_sd(c[6] + i), c[7] + i));
        __m128d q01 = _mm_mul_pd(d01, d01), q23 = _mm_mul_pd(d23, d23);
        __m128d q45 = _mm_mul_pd(d45, d45), q67 = _mm_mul_pd(d67, d67);
        VEXO_ROUNDED(q01);
        VEXO_ROUNDED(q23);
        VEXO_ROUNDED(q45);
        VEXO_ROUNDED(q67);
        s01 = _mm_add_pd(s01, q01);
        s23 = _mm_add_pd(s23, q23);
        s45 = _mm_add_pd(s45, q45);
        s67 = _mm_add_pd(s67, q67);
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

/* Distances from one point to up to max_ahead centers (idx[0..count-1]) of CX, computed together. */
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

/* The distances of one point asked for by a search: when a distance is asked for that is not at hand, it is
 * computed together with those of up to seven further centers that the search is likely to ask for next. A
 * search that uses it asks exactly the questions the sequential search asks and gets the same answers. */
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
    double get(const double* x, const double* CX, unsigned dims, unsigned j, const unsigned* more, unsigned nmore)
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

} // namespace vexo

#endif
