/* Who the ranks of a vexo_kmeans_mpi job are: every rank's host and process, known to every rank, so that the
 * ranks of one machine are counted without a collective of MPI's own that builds a communicator, and so that a
 * rank that is lost can be named by the ranks of its machine that survive it.
 *
 * Before any collective: a rank whose MPI start-up came too close to its address-space limit (ulimit -v) may
 * have had allocations of Open MPI's refused without a word (a shared-memory segment of a peer on its machine
 * that could not be mapped left every rank waiting for ever in the first collective). Such a rank says so,
 * naming itself and its host, and ends the job.
 */
#ifndef VEXO_MPI_RANK_ROSTER_H
#define VEXO_MPI_RANK_ROSTER_H

#include "collective.h"

#include <string>
#include <sys/types.h>
#include <vector>

/* Ends the job with status 1 and a message naming this rank and its host when MPI's start-up peaked too close
 * to this rank's address-space limit to be sure all its blocks were had. Not collective; call it right after
 * MPI_Init. */
void check_room_after_start(const ranks& r);

struct rank_roster {
    std::vector<std::string> hosts; /* of every rank */
    std::vector<pid_t> pids;        /* of every rank, on its host */

    bool same_host(int a, int b) const
    {
        return hosts[static_cast<std::size_t>(a)] == hosts[static_cast<std::size_t>(b)];
    }
};

/* Every rank's host and process. Collective. */
rank_roster gather_roster(const ranks& r);

/* From now on, when the launcher ends the job (SIGTERM) because a rank was lost, the lowest surviving rank of
 * each machine says on standard error which ranks of its machine were lost: "Lost rank 1 (host node2): its
 * process ended before the job was done". A job that ends by itself (finish) no longer reports. */
void report_lost_ranks(const ranks& r, const rank_roster& roster);

/* The job ends by this rank's own choice: a peer that ends meanwhile is not reported as lost. */
void job_ending();

#endif
