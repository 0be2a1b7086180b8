#undef NDEBUG
#include <cassert>

#include "kmeanspp.h"

#include "candidate_sweep.h"
#include "exact.h"
#include "kernels.h"
#include "memory.h"
#include "thread_count.h"
#include "thread_pool.h"
#include "vexo_kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using vexo::product;

namespace {

using doubles = vexo::buffer<double>;

doubles obtain_doubles(std::size_t count, const char* message)
{
    doubles block(vexo::obtain<double>(count, false));
    if (!block)
        kmeans_error(message);
    return block;
}

/* Points per chunk of a parallel pass: enough work per chunk to pay for handing it to a thread. */
const std::size_t chunk_points = 4096;

/* Most candidates a step tries: 2 + floor(ln(2^32 - 1)) = 24. */
const unsigned max_candidates = 24;

/* 53 random bits from two 31-bit values, scaled into [0, 1). Exact: no rounding can reach 1. */
double uniform(unsigned (*next)(void*), void* state)
{
    const unsigned long long high = next(state);
    const unsigned long long low = next(state) >> 9;
    return static_cast<double>(high << 22 | low) * 0x1p-53;
}

/* The squared Euclidean distance, summed in index order: compute_distance's sum before its root. */
inline double squared_distance(const double* x, const double* c, unsigned dims)
{
    double sum = 0.0;
    for (unsigned d = 0; d < dims; ++d) {
        const double diff = x[d] - c[d];
        sum += product(diff, diff);
    }
    return sum;
}

inline const double* point(const double* X, unsigned p, unsigned dims)
{
    return X + static_cast<std::size_t>(p) * dims;
}

/* The first point whose running sum of squared distances exceeds target (the points before it hold at most
 * target of the potential), or the last point when none does. */
unsigned pick(const double* running_sum, unsigned nof_points, double target)
{
    const double* found = std::upper_bound(running_sum, running_sum + nof_points, target);
    return found == running_sum + nof_points ? nof_points - 1 : static_cast<unsigned>(found - running_sum);
}

}  // namespace

unsigned kmeanspp_candidates(unsigned nclus)
{
    assert(nclus >= 1);
    return 2 + static_cast<unsigned>(std::floor(std::log(static_cast<double>(nclus))));
}

void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, unsigned dims, unsigned nof_points,
                      unsigned nclus, unsigned (*next)(void*), void* state, unsigned threads)
{
    assert(nclus >= 1 && nclus <= nof_points && dims >= 1);
    const unsigned candidates = kmeanspp_candidates(nclus);
    assert(candidates <= max_candidates);
    const unsigned level = vexo::active_kernels().level;
    doubles nearest = obtain_doubles(nof_points, "Failed to allocate mem for k-means++ distances");
    doubles running_sum = obtain_doubles(nof_points, "Failed to allocate mem for k-means++ sums");
    doubles grouped = obtain_doubles(vexo::sweep_layout_size(dims, max_candidates),
                                     "Failed to allocate mem for k-means++ candidates");
    const unsigned workers = threads_for_items(threads, nof_points, chunk_points);
    /* On several threads, terms[p * candidates + t]: what point p adds to the potential of candidate t, so
     * that the potentials can still be summed in point order. One thread sums them as it goes. */
    doubles terms;
    if (workers > 1)
        terms = obtain_doubles(vexo::elements(nof_points, candidates),
                               "Failed to allocate mem for k-means++ potentials");
    thread_pool pool(workers);
    const bool one_sweep = pool.size() == 1;

    auto take = [&](unsigned j, unsigned p) {
        std::memcpy(CX + static_cast<std::size_t>(j) * dims, point(X, p, dims), sizeof(double) * dims);
        if (chosen)
            chosen[j] = p;
    };
    /* The running sums of nearest[], in index order, on the calling thread. */
    auto sum_up = [&] {
        double sum = 0.0;
        for (unsigned p = 0; p < nof_points; ++p) {
            sum += nearest[p];
            running_sum[p] = sum;
        }
    };

    const unsigned first = static_cast<unsigned>(uniform(next, state) * nof_points);
    take(0, std::min(first, nof_points - 1));
    pool.parallel_for(nof_points, chunk_points, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t p = begin; p < end; ++p)
            nearest[p] = squared_distance(point(X, static_cast<unsigned>(p), dims), CX, dims);
    });
    sum_up();

    unsigned ids[max_candidates];
    const double* candidate[max_candidates];
    double potential[vexo::sweep_max_groups * vexo::sweep_group];
    for (unsigned j = 1; j < nclus; ++j) {
        const double total = running_sum[nof_points - 1];
        for (unsigned t = 0; t < candidates; ++t) {
            ids[t] = pick(running_sum.get(), nof_points, uniform(next, state) * total);
            candidate[t] = point(X, ids[t], dims);
        }
        vexo::sweep_layout(candidate, dims, candidates, grouped.get());
        for (double& sum : potential)
            sum = 0.0;
        if (one_sweep) {
            vexo::sweep_potentials(X, dims, 0, nof_points, grouped.get(), candidates, nearest.get(), potential,
                                   level);
        } else {
            /* The terms in parallel, point by point; each potential then summed in index order. */
            pool.parallel_for(nof_points, chunk_points, [&](std::size_t begin, std::size_t end, unsigned) {
                vexo::sweep_terms(X, dims, begin, end, grouped.get(), candidates, nearest.get(), terms.get(),
                                  level);
            });
            for (unsigned p = 0; p < nof_points; ++p) {
                const double* in = terms.get() + static_cast<std::size_t>(p) * candidates;
                for (unsigned t = 0; t < candidates; ++t)
                    potential[t] += in[t];
            }
        }
        unsigned best = 0;
        for (unsigned t = 1; t < candidates; ++t)
            if (potential[t] < potential[best])
                best = t;
        take(j, ids[best]);
        if (one_sweep) {
            /* The chosen candidate's terms again, as the sweep computed them, with their running sums. */
            const double* c = candidate[best];
            double sum = 0.0;
            for (unsigned p = 0; p < nof_points; ++p) {
                const double d = squared_distance(point(X, p, dims), c, dims);
                const double current = nearest[p];
                nearest[p] = d < current ? d : current;
                sum += nearest[p];
                running_sum[p] = sum;
            }
        } else {
            pool.parallel_for(nof_points, chunk_points, [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t p = begin; p < end; ++p)
                    nearest[p] = terms[p * candidates + best];
            });
            sum_up();
        }
    }
}
