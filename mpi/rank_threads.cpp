#include "rank_threads.h"

#include "thread_count.h"

#include <sched.h>

#include <cstdlib>
#include <vector>

unsigned cpu_share(unsigned cpus, unsigned sharing_ranks)
{
    const unsigned share = cpus / (sharing_ranks == 0 ? 1 : sharing_ranks);
    return share == 0 ? 1 : share;
}

unsigned rank_thread_count(const ranks& r, const rank_roster& roster, std::string* message)
{
    /* The CPUs every rank may run on; those of the ranks of this machine count. */
    cpu_set_t mine;
    CPU_ZERO(&mine);
    const bool known = sched_getaffinity(0, sizeof mine, &mine) == 0;
    std::vector<cpu_set_t> masks(static_cast<std::size_t>(r.size));
    MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, masks.data(), static_cast<int>(sizeof mine),
                  MPI_BYTE, r.comm);

    if (std::getenv("VEXO_THREADS"))
        return vexo::configured_thread_count(message);
    /* Without a mask of its own, a rank counts every rank of its machine as sharing its CPUs. */
    unsigned local_ranks = 0, sharing = 0;
    for (int k = 0; k < r.size; ++k) {
        if (!roster.same_host(k, r.rank))
            continue;
        ++local_ranks;
        cpu_set_t common;
        CPU_AND(&common, &mine, &masks[static_cast<std::size_t>(k)]);
        sharing += CPU_COUNT(&common) > 0 ? 1 : 0;
    }
    if (!known)
        sharing = local_ranks;
    return cpu_share(vexo::default_thread_count(), sharing);
}
