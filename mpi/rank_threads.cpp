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

unsigned rank_thread_count(const ranks& r, std::string* message)
{
    /* The ranks of this machine, and the CPUs each may run on. */
    cpu_set_t mine;
    CPU_ZERO(&mine);
    const bool known = sched_getaffinity(0, sizeof mine, &mine) == 0;
    MPI_Comm node;
    MPI_Comm_split_type(r.comm, MPI_COMM_TYPE_SHARED, r.rank, MPI_INFO_NULL, &node);
    int local_ranks = 1;
    MPI_Comm_size(node, &local_ranks);
    std::vector<cpu_set_t> masks(static_cast<std::size_t>(local_ranks));
    MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, masks.data(), static_cast<int>(sizeof mine),
                  MPI_BYTE, node);
    MPI_Comm_free(&node);

    if (std::getenv("VEXO_THREADS"))
        return configured_thread_count(message);
    /* Without a mask of its own, a rank counts every rank of its machine as sharing its CPUs. */
    unsigned sharing = static_cast<unsigned>(local_ranks);
    if (known) {
        sharing = 0;
        for (cpu_set_t& other : masks) {
            cpu_set_t common;
            CPU_AND(&common, &mine, &other);
            sharing += CPU_COUNT(&common) > 0 ? 1 : 0;
        }
    }
    return cpu_share(default_thread_count(), sharing);
}
