#include "lower_bound_rows.h"

#include "lazy_lower_bounds.h"
#include "memory.h"

#include <cstdint>
#include <cstdlib>

namespace {

/* 4 bytes per point and cluster, saturated at 2^64 - 1 as the core reports it. */
std::uint64_t row_bytes(std::uint64_t points, unsigned nclus)
{
    const std::uint64_t k = nclus;
    return points != 0 && k > UINT64_MAX / sizeof(float) / points ? UINT64_MAX : points * k * sizeof(float);
}

/* Whether no rank failed; otherwise every rank tells `report` the shortfall of the lowest rank that failed. */
bool agree_on_rows(const ranks& r, bool failed, lower_bounds_shortfall mine, const lower_bounds_report& report)
{
    int first_failed = failed ? r.rank : r.size;
    MPI_Allreduce(MPI_IN_PLACE, &first_failed, 1, MPI_INT, MPI_MIN, r.comm);
    if (first_failed == r.size)
        return true;

    mine.rank = r.rank;
    std::uint64_t told[7] = {static_cast<std::uint64_t>(mine.rank), static_cast<std::uint64_t>(mine.ranks_counted),
                             mine.points, mine.bytes, mine.available_known ? 1u : 0u, mine.available,
                             mine.bookkeeping_bytes};
    MPI_Bcast(told, 7, MPI_UINT64_T, first_failed, r.comm);
    lower_bounds_shortfall shortfall;
    shortfall.rank = static_cast<int>(told[0]);
    shortfall.ranks_counted = static_cast<int>(told[1]);
    shortfall.points = told[2];
    shortfall.bytes = told[3];
    shortfall.available_known = told[4] != 0;
    shortfall.available = told[5];
    shortfall.bookkeeping_bytes = told[6];
    if (report)
        report(shortfall);
    return false;
}

} // namespace

float* obtain_lower_bound_rows(const ranks& r, unsigned nl, unsigned nclus, const lower_bounds_report& report)
{
    /* The ranks on this machine share its memory: their rows are weighed together. */
    MPI_Comm machine;
    MPI_Comm_split_type(r.comm, MPI_COMM_TYPE_SHARED, r.rank, MPI_INFO_NULL, &machine);
    int on_machine = 1;
    MPI_Comm_size(machine, &on_machine);
    std::uint64_t machine_points = nl;
    MPI_Allreduce(MPI_IN_PLACE, &machine_points, 1, MPI_UINT64_T, MPI_SUM, machine);
    MPI_Comm_free(&machine);

    lower_bounds_shortfall mine;
    mine.available_known = vexo::available_memory(&mine.available);
    const std::uint64_t machine_bytes = row_bytes(machine_points, nclus);
    const std::uint64_t bytes = row_bytes(nl, nclus);
    float* rows = nullptr;
    bool failed = true;
    if (machine_bytes > SIZE_MAX || (mine.available_known && machine_bytes > mine.available)) {
        /* Linux grants a block beyond the available memory and kills the process once its pages are touched,
         * so the grant is no answer: weigh the rows against what is available, as the single process does. */
        mine.ranks_counted = on_machine;
        mine.points = machine_points;
        mine.bytes = machine_bytes;
    } else {
        if (bytes <= SIZE_MAX - sizeof(float))
            rows = static_cast<float*>(std::calloc(static_cast<std::size_t>(nl) * nclus + 1, sizeof(float)));
        failed = rows == nullptr;
        mine.points = nl;
        mine.bytes = bytes;
    }

    if (agree_on_rows(r, failed, mine, report))
        return rows;
    std::free(rows);
    return nullptr;
}

bool obtain_lower_bound_bookkeeping(const ranks& r, unsigned nl, unsigned nclus, float*& history,
                                    unsigned*& applied, const lower_bounds_report& report)
{
    /* Sized as the core sizes them, and the failure told as it tells it: the drifts first, then the rows'. */
    const std::size_t drifts = vexo::elements(vexo::drift_history, nclus);
    history = vexo::obtain<float>(drifts, true);
    applied = history ? vexo::obtain<unsigned>(nl, true) : nullptr;
    lower_bounds_shortfall mine;
    mine.available_known = vexo::available_memory(&mine.available);
    mine.points = nl;
    mine.bookkeeping_bytes = history ? std::uint64_t(nl > 0 ? nl : 1) * sizeof(unsigned) : drifts * sizeof(float);
    if (agree_on_rows(r, applied == nullptr, mine, report))
        return true;
    std::free(history);
    std::free(applied);
    history = nullptr;
    applied = nullptr;
    return false;
}
