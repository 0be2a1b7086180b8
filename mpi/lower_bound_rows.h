/* The optional lower bounds of a run across ranks: every rank has its rows, or none has, and all know why.
 *
 * A rank that went on without its lower bounds while the others kept theirs would still end with the same
 * centers where no point is within the bounds' slack of a tie; where one is, the ranks could decide it
 * differently from the single process, whose run has the bounds or not as a whole. So the ranks take the
 * decision together. */
#ifndef VEXO_MPI_LOWER_BOUND_ROWS_H
#define VEXO_MPI_LOWER_BOUND_ROWS_H

#include "collective.h"

#include <cstdint>
#include <functional>

/* Why a run goes without lower bounds, as the lowest rank that could not have its rows saw it. */
struct lower_bounds_shortfall {
    int rank = 0;
    /* The ranks whose rows were weighed together: every rank on that rank's machine when their rows together
     * did not fit in the memory the machine had available; 1 when the rank's own allocation was refused. */
    int ranks_counted = 1;
    std::uint64_t points = 0;  /* the points of those ranks */
    std::uint64_t bytes = 0;   /* their rows, 4 bytes per point and cluster, saturated at 2^64 - 1 */
    bool available_known = false;
    unsigned long long available = 0; /* the memory that machine had available, when known */
    /* The block of the rows' bookkeeping that could not be had, in bytes, when the rows were had on every rank
     * but that was not; 0 when it was the rows themselves. */
    std::uint64_t bookkeeping_bytes = 0;
};

/* Told on every rank, with the same shortfall, when a run goes without lower bounds. */
using lower_bounds_report = std::function<void(const lower_bounds_shortfall&)>;

/* This rank's rows of lower bounds, nl rows of nclus floats (zero-filled, and one float more, so that a rank
 * without points has a block too), from calloc; or null on every rank. The rows are had when the rows of the
 * ranks on each machine together fit in the memory it has available and every rank's allocation succeeds.
 * Collective; `report` (may be empty) is called on every rank when the rows are not had. */
float* obtain_lower_bound_rows(const ranks& r, unsigned nl, unsigned nclus, const lower_bounds_report& report);

/* The bookkeeping of the rows' delayed updates, as optional as the rows: the last drift_history center drifts
 * (history, drift_history rows of nclus floats) and the updates each of the nl rows has had (applied,
 * zero-filled), from calloc on every rank; or both null on every rank, `report` told why, and the caller drops
 * the rows. Collective. */
bool obtain_lower_bound_bookkeeping(const ranks& r, unsigned nl, unsigned nclus, float*& history,
                                    unsigned*& applied, const lower_bounds_report& report);

#endif
