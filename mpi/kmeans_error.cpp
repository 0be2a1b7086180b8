/* The error path of the core in vexo_kmeans_mpi, for a failure that only one rank meets: the core's message on
 * standard output, then the whole job ends with status 255 (mpirun stops the other ranks). The failures the
 * ranks can agree on first end every rank alike instead (agree() in collective.h). */
#include <mpi.h>

#include <cstdio>
#include <cstdlib>

#include "vexo_kmeans.h"

void kmeans_error(const char* message)
{
    std::printf("%s", message);
    std::fflush(stdout);
    MPI_Abort(MPI_COMM_WORLD, 255);
    std::abort();
}
