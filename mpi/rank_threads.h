/* How many threads a rank of vexo_kmeans_mpi uses.
 *
 * VEXO_THREADS, when set, is every rank's count, refused as vexo_kmeans refuses it. By default a rank shares
 * the CPUs it may run on (its affinity mask, lowered to a cgroup CPU quota, as a single process counts them)
 * with the other ranks of its machine that may run on any of them: ranks that mpirun binds to cores of their
 * own take one thread each (or as many as the cores bound to them), ranks left free to run anywhere on a
 * machine of c CPUs take c / (ranks on that machine) each, rounded down, at least 1. So the ranks of a machine
 * together start no more threads than it has CPUs for them. Results never depend on the count.
 */
#ifndef VEXO_MPI_RANK_THREADS_H
#define VEXO_MPI_RANK_THREADS_H

#include "collective.h"
#include "rank_roster.h"

#include <string>

/* This rank's thread count, or 0 with *message set when VEXO_THREADS is unusable; the ranks of a machine are
 * those of one host in `roster`. Collective. */
unsigned rank_thread_count(const ranks& r, const rank_roster& roster, std::string* message);

/* The default share of one rank: cpus / sharing_ranks rounded down, at least 1 (sharing_ranks counts the rank
 * itself; 0 is taken as 1). */
unsigned cpu_share(unsigned cpus, unsigned sharing_ranks);

#endif
