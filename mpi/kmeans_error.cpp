/* The error path of the core in vexo_kmeans_mpi, for a failure that only one rank meets: the core's message on
 * standard output, on any rank but rank 0 followed by a line naming it on standard error, then the whole job
 * ends with status 255 (mpirun stops the other ranks). The failures the ranks can agree on first end every rank
 * alike instead (agree() in collective.h). */
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "collective.h"
#include "rank_roster.h"
#include "kmeans_steps.h"

void kmeans_error(const char* message)
{
    job_ending();
    std::printf("%s", message);
    std::fflush(stdout);
    const std::string place = on_rank(world());
    if (!place.empty())
        std::cerr << "Failed" << place << std::endl;
    MPI_Abort(MPI_COMM_WORLD, 255);
    std::abort();
}
