/* Lower bounds widened lazily: every row read or written holds exactly the floats that the bound update of
 * the whole matrix after every center update (lb - drift in float, 0 when negative) would have left in it. */
#ifndef VEXO_LAZY_LOWER_BOUNDS_H
#define VEXO_LAZY_LOWER_BOUNDS_H

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace vexo {

/* The update is applied to a point's row only when the row is next read or written: by the point's own
 * search, or by a merge that clears a column. A point whose search ends at its first test leaves its row
 * alone. Every bound still undergoes the same float operations in the same order; the matrix is just touched
 * far less.
 *
 * A re-seeding's column clears are one more entry of the history: FLT_MAX in each cleared column, 0 in the
 * others. Every bound lies in [0, FLT_MAX] (bound_of), so lb - FLT_MAX clamps to 0, the clear, and lb - 0 is
 * lb; a cleared 0 stays 0 under every later update, so the row may take its clears whenever it next catches
 * up: equal, bit for bit, to clearing the column in every row at once (run_state::clear_lower_bound_column). */
const unsigned drift_history = 16; /* entries kept; a row never lags further behind */

struct lazy_lower_bounds {
    float* history = nullptr;    /* drift_history rows of nclus drifts: the drifts of update u in row u % drift_history */
    unsigned* applied = nullptr; /* per point: the number of updates its row has had */
    unsigned updates = 0;        /* entries so far: center updates and re-seedings' clears */
    void (*widen)(float*, const float*, unsigned, unsigned, unsigned) = nullptr;
    bool clears_open = false; /* the entry after the last holds a re-seeding's clears, still being written */

    /* Whether row p must catch up at this search of its point: before the next come at most two entries (a
     * re-seeding's clears and a center update), and a row never lags more than the history keeps. */
    bool full(unsigned p) const { return updates - applied[p] >= drift_history - 1; }

    /* Brings row lb (of point p) up to date with the updates it has missed. */
    void catch_up(float* lb, unsigned p, unsigned nclus)
    {
        const unsigned first = applied[p];
        if (first == updates)
            return;
        applied[p] = updates;
        widen(lb, history, first, updates, nclus);
    }

    /* catch_up when the row lags, then the candidate mask of its first `count` centers under hrow and tf;
     * the mask taken in the same sweep as the catch-up (`kernels.widen_and_mask`). */
    std::uint64_t catch_up_and_mask(float* lb, unsigned p, unsigned nclus, const float* hrow, float tf,
                                    unsigned count, const kernel_table& kernels)
    {
        const unsigned first = applied[p];
        if (first == updates)
            return kernels.candidate_mask(lb, hrow, tf, 0, count);
        applied[p] = updates;
        return kernels.widen_and_mask(lb, history, first, updates, nclus, hrow, tf, count);
    }

    /* Column j of every row cleared, as part of the re-seeding's entry; no row catches up until close_clears. */
    void clear_column(unsigned j, unsigned nclus)
    {
        float* slot = history + static_cast<std::size_t>(updates % drift_history) * nclus;
        if (!clears_open) {
            for (unsigned c = 0; c < nclus; ++c)
                slot[c] = 0.0f;
            clears_open = true;
        }
        slot[j] = FLT_MAX;
    }

    /* The re-seeding's clears recorded, when it cleared any column. */
    void close_clears()
    {
        if (clears_open)
            ++updates;
        clears_open = false;
    }

    /* Records the drifts of a center update (nclus floats). */
    void record(const float* drift, unsigned nclus)
    {
        float* slot = history + static_cast<std::size_t>(updates % drift_history) * nclus;
        for (unsigned j = 0; j < nclus; ++j)
            slot[j] = drift[j];
        ++updates;
    }
};

} // namespace vexo

#endif
