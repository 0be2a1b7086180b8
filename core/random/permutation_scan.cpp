/* Re-seeds and random starts from one pass over the keys. */
#include "permutation_scan.h"

#include <algorithm>
#include <cstdint>

#include "exact.h"
#include "memory.h"
#include "random_keys.h"
#include "kmeans_steps.h"

namespace vexo {

namespace {

/* Keys are drawn this many at a time: a buffer that stays in the first-level cache. */
const unsigned chunk = 2048;

/* (key, index) as one integer whose order is the permutation's order: keys are below 2^32. */
inline std::uint64_t pair_of(unsigned key, unsigned index)
{
    return static_cast<std::uint64_t>(key) << 32 | index;
}

} // namespace

void draw_rand_keys(void*, unsigned* out, unsigned n)
{
    draw_rand_values(out, n);
}

void draw_stretch_keys(void* state, unsigned* out, unsigned n)
{
    static_cast<rand_stretch*>(state)->draw(out, n);
}

void draw_source_keys(void* state, unsigned* out, unsigned n)
{
    const random_source& random = *static_cast<const random_source*>(state);
    if (random.next == process_rand().next) {
        draw_rand_values(out, n);
        return;
    }
    for (unsigned i = 0; i < n; ++i)
        out[i] = random.next(random.state);
}

unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points, key_draw_fn draw,
                      void* state, unsigned* chosen_key)
{
    unsigned keys[chunk];
    /* Indices rise through the pass, so a later point comes first only with a strictly smaller key. */
    std::uint64_t best_key = std::uint64_t(1) << 32; /* above every key */
    unsigned chosen = nof_points;
    for (unsigned base = 0; base < nof_points; base += chunk) {
        const unsigned m = nof_points - base < chunk ? nof_points - base : chunk;
        draw(state, keys, m);
        for (unsigned i = 0; i < m; ++i) {
            if (keys[i] >= best_key)
                continue;
            const unsigned p = base + i;
            if (counts[assignment[p]] < 2)
                continue;
            best_key = keys[i];
            chosen = p;
        }
    }
    if (chosen_key && chosen != nof_points)
        *chosen_key = static_cast<unsigned>(best_key);
    return chosen;
}

unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points)
{
    return reseed_point(assignment, counts, nof_points, draw_rand_keys, nullptr);
}

void permutation_prefix(unsigned* first, unsigned count, unsigned n, key_draw_fn draw, void* state)
{
    buffer<std::uint64_t> pairs;
    if (count > 0) {
        pairs.reset(obtain<std::uint64_t>(count, false));
        if (!pairs)
            vexo::kmeans_error("Failed to allocate mem for permutation");
    }
    permutation_prefix_pairs(pairs.get(), count, n, draw, state);
    const unsigned size = count < n ? count : n;
    for (unsigned i = 0; i < size; ++i)
        first[i] = static_cast<unsigned>(pairs[i] & 0xFFFFFFFFu);
}

void permutation_prefix_pairs(std::uint64_t* pairs, unsigned count, unsigned n, key_draw_fn draw, void* state)
{
    unsigned keys[chunk];
    if (count == 0) {
        /* Nothing to select, but the draws are made all the same. */
        for (unsigned base = 0; base < n; base += chunk)
            draw(state, keys, n - base < chunk ? n - base : chunk);
        return;
    }
    /* A max-heap of the count smallest pairs seen so far: a new pair enters only below the largest of them. */
    std::uint64_t* h = pairs;
    unsigned size = 0;
    for (unsigned base = 0; base < n; base += chunk) {
        const unsigned m = n - base < chunk ? n - base : chunk;
        draw(state, keys, m);
        unsigned i = 0;
        for (; i < m && size < count; ++i) {
            h[size++] = pair_of(keys[i], base + i);
            if (size == count)
                std::make_heap(h, h + count);
        }
        for (; i < m; ++i) {
            const std::uint64_t v = pair_of(keys[i], base + i);
            if (v >= h[0])
                continue;
            std::pop_heap(h, h + count);
            h[count - 1] = v;
            std::push_heap(h, h + count);
        }
    }
    std::sort(h, h + size);
}

void permutation_prefix(unsigned* first, unsigned count, unsigned n)
{
    permutation_prefix(first, count, n, draw_rand_keys, nullptr);
}

unsigned reseed_point(const unsigned* assignment, const unsigned* counts, unsigned nof_points,
                      const random_source& random)
{
    return reseed_point(assignment, counts, nof_points, draw_source_keys, const_cast<random_source*>(&random));
}

void permutation_prefix(unsigned* first, unsigned count, unsigned n, const random_source& random)
{
    permutation_prefix(first, count, n, draw_source_keys, const_cast<random_source*>(&random));
}

void weighted_sample(unsigned* chosen, unsigned count, unsigned n, const double* weights,
                     const random_source& random)
{
    if (count == 0)
        return;
    unsigned differ = 1;
    while (differ < n && weights[differ] == weights[0])
        ++differ;
    if (differ == n) {
        permutation_prefix(chosen, count, n, random);
        return;
    }
    buffer<double> running(obtain<double>(n, false));
    buffer<unsigned char> taken(obtain<unsigned char>(n, true));
    if (!running || !taken)
        vexo::kmeans_error("Failed to allocate mem for permutation");
    /* running[p]: the weights left among points 0 to p, summed in index order; a drawn point adds nothing. Only
     * the sums from a drawn point on change, and they are formed again from there in the same order. */
    auto sum_from = [&](unsigned begin) {
        double sum = begin == 0 ? 0.0 : running[begin - 1];
        for (unsigned p = begin; p < n; ++p) {
            if (!taken[p])
                sum += weights[p];
            running[p] = sum;
        }
    };
    sum_from(0);
    for (unsigned j = 0; j < count; ++j) {
        const double total = running[n - 1];
        const double u = uniform(random.next, random.state);
        unsigned p = n;
        if (total > 0.0) {
            const double target = product(u, total);
            p = static_cast<unsigned>(std::upper_bound(running.get(), running.get() + n, target) - running.get());
            if (p == n) {
                /* target rounded up to the total: the last point left of positive weight */
                p = n - 1;
                while (taken[p] || !(weights[p] > 0.0))
                    --p;
            }
        } else {
            /* Every point of positive weight is drawn: the r-th point left, r uniform over those left. */
            const unsigned left = n - j;
            unsigned r = static_cast<unsigned>(product(u, static_cast<double>(left)));
            if (r >= left)
                r = left - 1;
            for (p = 0;; ++p) {
                if (taken[p])
                    continue;
                if (r == 0)
                    break;
                --r;
            }
        }
        chosen[j] = p;
        taken[p] = 1;
        if (j + 1 < count)
            sum_from(p);
    }
}

} // namespace vexo
