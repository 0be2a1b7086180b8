/* The fast later search and center distances of the run: they return and write what assign_point_to_cluster
 * and compute_cluster_distances return and write, bit for bit. */
#undef NDEBUG
#include <cassert>

#include "fast_search.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "bounds.h"
#include "candidate_mask.h"
#include "lookahead.h"
#include "thread_pool.h"

namespace vexo {

unsigned assign_point_fast(unsigned p, const double* x, const double* CX, unsigned dims, unsigned nclus, unsigned m,
                           double* upper_bound, const float* cluster_separation, const float* half_cluster_distance,
                           float* lower_bound, lazy_lower_bounds* lazy, const kernel_table& kernels)
{
    const std::size_t k = nclus;
    float* lb = lower_bound ? lower_bound + static_cast<std::size_t>(p) * k : nullptr;
    double u = upper_bound[p];
    const bool settled = u + slack <= static_cast<double>(cluster_separation[m]);
    if (settled) {
        if (lb && lazy && lazy->full(p))
            lazy->catch_up(lb, p, nclus);
        return m;
    }
    const auto candidate_mask = kernels.candidate_mask;
    unsigned best = m;
    bool tight = false;
    const float* hrow = half_cluster_distance + static_cast<std::size_t>(best) * k;
    /* The row catches up in the same sweep that sifts its first block. */
    const unsigned first_count = nclus < 64 ? nclus : 64;
    const std::uint64_t first_bits =
        lb && lazy ? lazy->catch_up_and_mask(lb, p, nclus, hrow, ceil_to_float(u + slack), first_count, kernels)
                   : candidate_mask(lb, hrow, ceil_to_float(u + slack), 0, first_count);
    lookahead ahead;
    for (unsigned base = 0; base < nclus; base += 64) {
        const unsigned count = nclus - base < 64 ? nclus - base : 64;
        double u_mask = u;
        std::uint64_t bits = base == 0 ? first_bits : candidate_mask(lb, hrow, ceil_to_float(u + slack), base, count);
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
                if (u != u_mask) {
                    /* A larger bound than the one the block was sifted with: sift the rest again; a smaller one
                     * passes over fewer of them. */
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

namespace {

/* The half distances from center i to the flagged centers above it, into row i only, eight at a time. */
void half_distances_of_row(float* half_cluster_distance, const double* CX, unsigned dims, unsigned nclus,
                           const bool* cluster_changed, unsigned i)
{
    const std::size_t k = nclus;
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
            for (unsigned l = 0; l < count; ++l)
                half_cluster_distance[i * k + idx[l]] = bound_of(0.5 * d[l]);
            count = 0;
        }
    }
}

/* Center j's mirror halves (from its column above the diagonal) and its separation, over its pairs in the
 * order the plain loop meets them: (0, j) .. (j - 1, j), then (j, j + 1) .. (j, nclus - 1). Writes row j's
 * entries below the diagonal and separation j only, so rows may go side by side once every row's distances
 * above the diagonal are in. */
void mirror_and_separation_of_row(float* half_cluster_distance, float* cluster_separation, unsigned nclus,
                                  const bool* cluster_changed, unsigned j)
{
    const std::size_t k = nclus;
    float separation = FLT_MAX;
    for (unsigned i = 0; i < j; ++i) {
        if (!cluster_changed[i] && !cluster_changed[j])
            continue;
        const float h = half_cluster_distance[i * k + j];
        half_cluster_distance[j * k + i] = h;
        if (h < separation)
            separation = h;
    }
    for (unsigned l = j + 1; l < nclus; ++l) {
        if (!cluster_changed[j] && !cluster_changed[l])
            continue;
        const float h = half_cluster_distance[j * k + l];
        if (h < separation)
            separation = h;
    }
    cluster_separation[j] = separation;
}

/* Below this many coordinate differences (pairs times dims) the center distances are not worth a pass on the
 * threads. */
const std::size_t parallel_center_work = std::size_t(1) << 16;
/* Below this many entries of the matrix the mirror halves and separations (a read and a compare each) are
 * not worth a pass on the threads either. */
const std::size_t parallel_mirror_work = std::size_t(1) << 18;

} // namespace

void compute_cluster_distances_fast(float* half_cluster_distance, float* cluster_separation, const double* CX,
                                    unsigned dims, unsigned nclus, const bool* cluster_changed, thread_pool* pool)
{
    const std::size_t k = nclus;
    /* The rows' distances above the diagonal, then the mirror halves and separations: each on the threads
     * when there is enough of its work. */
    const bool threads = pool && pool->size() > 1;
    if (threads && k * k / 2 * dims >= parallel_center_work) {
        pool->parallel_for(nclus, 1, [&](std::size_t begin, std::size_t, unsigned) {
            half_distances_of_row(half_cluster_distance, CX, dims, nclus, cluster_changed,
                                  static_cast<unsigned>(begin));
        });
    } else {
        for (unsigned i = 0; i < nclus; ++i)
            half_distances_of_row(half_cluster_distance, CX, dims, nclus, cluster_changed, i);
    }
    if (threads && k * k >= parallel_mirror_work) {
        const std::size_t rows = k / (static_cast<std::size_t>(pool->size()) * 8);
        pool->parallel_for(nclus, rows == 0 ? 1 : rows, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t j = begin; j < end; ++j)
                mirror_and_separation_of_row(half_cluster_distance, cluster_separation, nclus, cluster_changed,
                                             static_cast<unsigned>(j));
        });
    } else {
        for (unsigned j = 0; j < nclus; ++j)
            mirror_and_separation_of_row(half_cluster_distance, cluster_separation, nclus, cluster_changed, j);
    }
}

} // namespace vexo
