/* The first assignment of a run and the exhaustive nearest-center search, from a matrix product, exactly.
 *
 * Both searches need nearly every point-center distance. Here the squared distances are first estimated for
 * a block of points at once as ||x||^2 - 2 x.c + ||c||^2, the inner products x.c coming from one matrix
 * product (a BLAS dgemm), together with a bound on how far each estimate can lie from the squared distance that
 * compute_distance sums in index order (see first_pass_gemm.cpp). The estimate settles only what it settles
 * beyond doubt; every question its interval leaves open, and the distance kept as a point's upper bound, is
 * answered by compute_distance itself. So the results are those of the plain searches, bit for bit, whatever
 * order of summation, fused multiply-adds or threads the library uses. */
#ifndef VEXO_FIRST_PASS_GEMM_H
#define VEXO_FIRST_PASS_GEMM_H

#include <cstddef>
#include <cstdint>

#include "memory.h"

namespace vexo {

/* products[p*nclus + j] = the inner product of point p of X (npoints points) with center j of CX, in any order
 * of summation (see product_error_factor). */
typedef void (*inner_products_fn)(const double* X, unsigned npoints, const double* CX, unsigned nclus,
                                  unsigned dims, double* products);

/* Whether the library of blas_inner_products can be had (it is opened on the first call). */
bool blas_available();

/* inner_products_fn through cblas_dgemm (blas_available() must hold). */
void blas_inner_products(const double* X, unsigned npoints, const double* CX, unsigned nclus, unsigned dims,
                         double* products);

/* f such that f*(||x||^2 + ||c||^2), with both norms as squared_norm sums them, plus product_error_floor(dims),
 * bounds the gap between the estimate and compute_distance's squared sum, the rounding of the interval's ends
 * included. */
double product_error_factor(unsigned dims);
double product_error_floor(unsigned dims);

/* How much the estimates settled: distances estimated, and those computed exactly beyond the one kept as
 * each point's upper bound, with the number of points that needed any. */
struct product_search_counts {
    std::uint64_t estimated = 0;
    std::uint64_t exact = 0;
    std::uint64_t points_with_exact = 0;
};

/* Decides what init_point_to_cluster decides and stores what it stores, bit for bit, for points 0 to
 * nof_points-1 of X: assignment[p] = init_point_to_cluster(p, point p, CX, dims, nclus, upper_bound,
 * lower_bound, half_cluster_distance), lower_bound may be null. */
void init_points_by_products(const double* X, unsigned nof_points, const double* CX, unsigned dims,
                             unsigned nclus, const float* half_cluster_distance, double* upper_bound,
                             float* lower_bound, unsigned* assignment,
                             inner_products_fn products = blas_inner_products,
                             product_search_counts* counts = nullptr);

/* assignment[p] = assign_point_to_cluster_ordinary(point p of X, CX, dims, nclus) for every point, bit for
 * bit: the nearest center, of equally near ones the lowest index. */
void assign_points_by_products(const double* X, const double* CX, unsigned dims, unsigned nof_points,
                               unsigned nclus, unsigned* assignment,
                               inner_products_fn products = blas_inner_products,
                               product_search_counts* counts = nullptr);

/* From this many dimensions on, the searches that need every distance of a point take them from the product.
 * Below it the blocked kernels compute a point's distances to all centers no slower than the estimates can be
 * had and checked: the product's cost per distance falls with the dimension, while the work of the intervals
 * (norms, bounds, a square root per center) and of the exact distances near ties does not. */
const unsigned product_search_min_dims = 32;

/* One thread's working arrays of the searches by products: a block's products and one point's intervals. */
struct product_search_scratch {
    double* products;
    double* lo;
    double* hi;
};

/* The searches by products over ranges of points, each range on a thread of its own: the center norms,
 * shared, and per thread its working arrays, all obtained on the calling thread beforehand, so that a search
 * run on a worker thread allocates nothing and cannot fail. The library computes each product on the thread
 * that asks (it is linked single-threaded): the threads are the pool's, the split is the pool's chunks. */
class product_search {
public:
    /* False (and nothing held) when the arrays cannot be had: the caller then searches otherwise. */
    bool obtain(unsigned dims, unsigned nclus, unsigned workers);
    explicit operator bool() const { return center_norms != nullptr; }
    /* The norms of the centers CX (nclus x dims), before any search with them. */
    void load(const double* CX);
    /* init_points_by_products for points [begin, end) of X, each stored at its own index. */
    void init_range(const double* X, unsigned begin, unsigned end, const double* CX,
                    const float* half_cluster_distance, double* upper_bound, float* lower_bound,
                    unsigned* assignment, unsigned worker) const;
    /* assign_points_by_products for points [begin, end) of X. */
    void nearest_range(const double* X, unsigned begin, unsigned end, const double* CX, unsigned* assignment,
                       unsigned worker) const;

private:
    product_search_scratch scratch_of(unsigned worker) const;
    buffer<double> center_norms; /* nclus norms, then the threads' arrays */
    unsigned dims = 0, nclus = 0;
    std::size_t stride = 0;
};

} // namespace vexo

#endif
