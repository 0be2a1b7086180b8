#undef NDEBUG
#include <cassert>

#include "kmeanspp.h"

#include "best_run.h"
#include "bounds.h"
#include "candidate_sweep.h"
#include "exact.h"
#include "kernels.h"
#include "memory.h"
#include "ordered_chunks.h"
#include "random_source.h"
#include "thread_count.h"
#include "thread_pool.h"
#include "kmeans_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vexo {

namespace {

using doubles = buffer<double>;

/* Points per chunk of a parallel pass: enough work per chunk to pay for handing it to a thread. */
const std::size_t chunk_points = 4096;

/* Most candidates a step tries: 2 + floor(ln(2^32 - 1)) = 24. */
const unsigned max_candidates = 24;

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

/* Point p's term of the potential: its squared distance times its weight. */
inline double weighed(const double* weights, std::size_t p, double term)
{
    return weights ? product(weights[p], term) : term;
}

/* running_sum[p] = the sum of weight[q] * nearest[q] * scale over q <= p, in index order. */
void scaled_running_sums(const double* nearest, const double* weights, unsigned nof_points, double scale,
                         double* running_sum)
{
    double sum = 0.0;
    for (unsigned p = 0; p < nof_points; ++p) {
        sum += weights ? product(weights[p], product(nearest[p], scale)) : product(nearest[p], scale);
        running_sum[p] = sum;
    }
}

/* potentials[t] += w[r] * terms[r * L + t] (times scale, when not 1) for the rows of sweep_terms in order: the
 * sums of sweep_add_terms (or sweep_add_scaled_terms) with every term weighed. */
void add_weighted_terms(const double* terms, const double* w, std::size_t rows, unsigned count, double scale,
                        double* potentials)
{
    const std::size_t lanes = static_cast<std::size_t>(sweep_groups_of(count)) * sweep_group;
    for (std::size_t r = 0; r < rows; ++r)
        for (unsigned t = 0; t < count; ++t) {
            const double term = terms[r * lanes + t];
            potentials[t] += scale == 1.0 ? product(w[r], term) : product(w[r], product(term, scale));
        }
}

/* The first of the least of count potentials. */
unsigned first_least(const double* potential, unsigned count)
{
    unsigned best = 0;
    for (unsigned t = 1; t < count; ++t)
        if (potential[t] < potential[best])
            best = t;
    return best;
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
    kmeanspp_centers(CX, chosen, X, nullptr, dims, nof_points, nclus, next, state, threads);
}

void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, const double* weights, unsigned dims,
                      unsigned nof_points, unsigned nclus, unsigned (*next)(void*), void* state, unsigned threads)
{
    kmeanspp_centers(CX, chosen, X, weights, dims, nof_points, nclus, next, state, threads, nullptr);
}

void kmeanspp_centers(double* CX, unsigned* chosen, const double* X, const double* weights, unsigned dims,
                      unsigned nof_points, unsigned nclus, unsigned (*next)(void*), void* state, unsigned threads,
                      const seeding_check* check)
{
    assert(nclus >= 1 && nclus <= nof_points && dims >= 1);
    const unsigned candidates = kmeanspp_candidates(nclus);
    assert(candidates <= max_candidates);
    const unsigned level = active_kernels().level;
    doubles nearest = obtain_or_fail<double>(nof_points, "Failed to allocate mem for k-means++ distances");
    doubles running_sum = obtain_or_fail<double>(nof_points, "Failed to allocate mem for k-means++ sums");
    /* Bit t of closer[p]: candidate t of the step is nearer to point p than its nearest center so far. */
    buffer<unsigned> closer(obtain<unsigned>(nof_points, false));
    if (!closer)
        vexo::kmeans_error("Failed to allocate mem for k-means++ marks");
    doubles grouped = obtain_or_fail<double>(sweep_layout_size(dims, max_candidates),
                                             "Failed to allocate mem for k-means++ candidates");
    const unsigned workers = threads_for_items(threads, nof_points, chunk_points);
    /* On several threads, what the points of a chunk add to each candidate's potential, in a ring of a few
     * chunks (terms of point i of chunk c at ring[((c % ring_chunks) * slot_rows + i) * lanes + t]):
     * the potentials are still summed in point order, chunk after chunk, while the terms are in a cache. One
     * thread sums the potentials as it sweeps, and needs the ring (of one chunk) only where they overflow. */
    const unsigned lanes = sweep_groups_of(candidates) * sweep_group;
    const fixed_split split(nof_points, chunk_points);
    const std::size_t ring_chunks =
        workers > 1 ? std::min<std::size_t>(split.chunks(), 2 * static_cast<std::size_t>(workers) + 2) : 1;
    const std::size_t slot_rows = std::min<std::size_t>(nof_points, chunk_points);
    doubles ring = obtain_or_fail<double>(elements(ring_chunks * slot_rows, lanes),
                                          "Failed to allocate mem for k-means++ potentials");
    ordered_chunks order;
    if (!order.obtain(split.chunks()))
        vexo::kmeans_error("Failed to allocate mem for k-means++ chunks");
    thread_pool pool(workers);
    /* The weighted potentials are folded from the sweep's terms, chunk by chunk, as several threads fold them. */
    const bool one_sweep = pool.size() == 1 && !weights;
    const double scale = overflow_scale(nof_points);

    auto take = [&](unsigned j, unsigned p) {
        std::memcpy(row(CX, j, dims), row(X, p, dims), sizeof(double) * dims);
        if (chosen)
            chosen[j] = p;
    };
    /* The running sums of nearest[], in index order, chunk after chunk (on several threads, each chunk as soon
     * as it and those before it have their distances). */
    double running = 0.0;
    auto sum_chunk = [&](std::size_t chunk) {
        double sum = running; /* a local, which the stores below cannot alias: it stays in a register */
        for (std::size_t p = split.chunk_begin(chunk); p < split.chunk_end(chunk); ++p) {
            sum += weighed(weights, p, nearest[p]);
            running_sum[p] = sum;
        }
        running = sum;
    };
    /* nearest[p] = the squared distance to candidate t (at c) where the sweep found it nearer, with the
     * running sums: the points' terms of that candidate, the distances computed again as the sweep did. */
    auto update_nearest = [&](const double* c, unsigned t) {
        const unsigned bit = 1u << t;
        auto update = [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p)
                if (closer[p] & bit)
                    nearest[p] = squared_distance(row(X, static_cast<unsigned>(p), dims), c, dims);
        };
        running = 0.0;
        if (pool.size() == 1) {
            for (std::size_t chunk = 0; chunk < split.chunks(); ++chunk) {
                update(split.chunk_begin(chunk), split.chunk_end(chunk));
                sum_chunk(chunk);
            }
            return;
        }
        order.begin_pass();
        pool.parallel_for(split, [&](std::size_t begin, std::size_t end, unsigned) {
            update(begin, end);
            order.finished(split.chunk_of(begin), sum_chunk);
        });
        order.drain(sum_chunk);
    };

    if (weights) {
        /* The first center by the running sums of the weights, as the others by those of their terms: with
         * every weight 1 the sums are 1, 2, ..., n and the point is the one of floor(u * n). */
        double sum = 0.0;
        for (unsigned p = 0; p < nof_points; ++p) {
            sum += weights[p];
            running_sum[p] = sum;
        }
        take(0, pick(running_sum.get(), nof_points, uniform(next, state) * sum));
    } else {
        const unsigned first = static_cast<unsigned>(uniform(next, state) * nof_points);
        take(0, std::min(first, nof_points - 1));
    }
    pool.parallel_for(split, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t p = begin; p < end; ++p)
            nearest[p] = squared_distance(row(X, static_cast<unsigned>(p), dims), CX, dims);
    });
    running = 0.0;
    for (std::size_t chunk = 0; chunk < split.chunks(); ++chunk)
        sum_chunk(chunk);

    /* The candidates' terms in parallel, chunk by chunk, each chunk's handed to fold_terms(chunk's terms,
     * rows) in chunk order: each potential summed in index order. */
    auto chunked_sweep = [&](auto&& fold_terms) {
        auto slot = [&](std::size_t chunk) { return ring.get() + (chunk % ring_chunks) * slot_rows * lanes; };
        auto fold = [&](std::size_t chunk) {
            fold_terms(slot(chunk), split.chunk_end(chunk) - split.chunk_begin(chunk), split.chunk_begin(chunk));
        };
        order.begin_pass();
        pool.parallel_for(split, [&](std::size_t begin, std::size_t end, unsigned) {
            const std::size_t chunk = split.chunk_of(begin);
            if (chunk >= ring_chunks)
                order.wait_until_folded(chunk - ring_chunks + 1, fold);
            sweep_terms(X, dims, begin, end, grouped.get(), candidates, nearest.get(), slot(chunk),
                        closer.get(), level);
            order.finished(chunk, fold);
        });
        order.drain(fold);
    };

    unsigned ids[max_candidates];
    const double* candidate[max_candidates];
    double potential[sweep_max_groups * sweep_group];
    for (unsigned j = 1; j < nclus; ++j) {
        if (check && check->between_rounds)
            check->between_rounds(check->context);
        double total = running_sum[nof_points - 1];
        if (std::isinf(total)) {
            /* The potential overflowed: the points are drawn by their scaled running sums instead. */
            scaled_running_sums(nearest.get(), weights, nof_points, scale, running_sum.get());
            total = running_sum[nof_points - 1];
        }
        for (unsigned t = 0; t < candidates; ++t) {
            ids[t] = pick(running_sum.get(), nof_points, uniform(next, state) * total);
            candidate[t] = row(X, ids[t], dims);
        }
        sweep_layout(candidate, dims, candidates, grouped.get());
        for (double& sum : potential)
            sum = 0.0;
        if (one_sweep) {
            sweep_potentials(X, dims, 0, nof_points, grouped.get(), candidates, nearest.get(), potential,
                             closer.get(), level);
        } else if (weights) {
            chunked_sweep([&](const double* terms, std::size_t rows, std::size_t begin) {
                add_weighted_terms(terms, weights + begin, rows, candidates, 1.0, potential);
            });
        } else {
            chunked_sweep([&](const double* terms, std::size_t rows, std::size_t) {
                sweep_add_terms(terms, rows, candidates, potential);
            });
        }
        unsigned best = first_least(potential, candidates);
        if (std::isinf(potential[best])) {
            /* Every candidate's potential overflowed: they are ranked by their scaled potentials. Where only
             * some overflow, the finite ones already rank below them, as they would without the limit. */
            for (double& sum : potential)
                sum = 0.0;
            chunked_sweep([&](const double* terms, std::size_t rows, std::size_t begin) {
                if (weights)
                    add_weighted_terms(terms, weights + begin, rows, candidates, scale, potential);
                else
                    sweep_add_scaled_terms(terms, rows, candidates, scale, potential);
            });
            best = first_least(potential, candidates);
        }
        take(j, ids[best]);
        update_nearest(candidate[best], best);
    }
}

} // namespace vexo
