/* Lower bounds widened lazily: every row read or written holds exactly the floats that the bound update of
 * the whole matrix after every center update (lb - drift in float, 0 when negative) would have left in it. */
#ifndef VEXO_LAZY_LOWER_BOUNDS_H
#define VEXO_LAZY_LOWER_BOUNDS_H

#include <cstddef>

#include "kernels.h"

namespace vexo {

/* The update is applied to a point's row only when the row is next read or written: by the point's own
 * search, or by a re-seeding or merge that clears a column. A point whose search ends at its first test
 * leaves its row alone. Every bound still undergoes the same float operations in the same order; the matrix
 * is just touched far less. */
const unsigned drift_history = 16; /* center updates kept; a row never lags further behind */

struct lazy_lower_bounds {
    float* history = nullptr;    /* drift_history rows of nclus drifts: the drifts of update u in row u % drift_history */
    unsigned* applied = nullptr; /* per point: the number of updates its row has had */
    unsigned updates = 0;        /* center updates so far */
    void (*widen)(float*, const float*, unsigned, unsigned, unsigned) = nullptr;

    /* Whether row p has missed as many updates as the history keeps: it must catch up before the next. */
    bool full(unsigned p) const { return updates - applied[p] == drift_history; }

    /* Brings row lb (of point p) up to date with the updates it has missed. */
    void catch_up(float* lb, unsigned p, unsigned nclus)
    {
        const unsigned first = applied[p];
        if (first == updates)
            return;
        applied[p] = updates;
        widen(lb, history, first, updates, nclus);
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
