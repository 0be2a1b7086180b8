/* vexo_kmeans_mpi: vexo_kmeans across the ranks of an MPI job. Same options, console lines, center file and exit
 * statuses; every rank reads its share of the data file, rank 0 prints and writes the centers, and every rank
 * ends with the same status. */
#include "collective.h"
#include "data_limits.h"
#include "distributed_kmeans.h"
#include "kmeans_command_line.h"
#include "lower_bounds_notice.h"
#include "output_file.h"
#include "program_main.h"
#include "rank_roster.h"
#include "rank_threads.h"
#include "share_reader.h"
#include "text_matrix.h"
#include "kmeans_steps.h"

#include <malloc.h>
#include <mpi.h>
#include <sys/resource.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

ranks job;

/* The first coordinate of all ranks, in file order, beyond what the core's distances can square and sum. */
void check_coordinates(const share& rows, const std::string& filename, unsigned dims)
{
    const double limit = vexo::max_coordinate_magnitude(dims);
    failure mine;
    const std::size_t i = first_beyond(rows.values.data(), rows.values.size(), limit);
    if (i < rows.values.size()) {
        const std::uint64_t file_row = rows.first_row + i / rows.width;
        mine.order = file_row * rows.width + i % rows.width;
        mine.message = too_large_coordinate(rows.values[i], file_row + 1, filename, limit, dims);
    }
    agree(job, mine);
}

/* calloc of `count` values on every rank, or a message and status 1 on every rank; the message gives the count
 * vexo_kmeans gives, that of all ranks' values where a rank holds a share of them. */
template <typename T>
T* allocate_zeroed(std::size_t count, std::uint64_t all_ranks_count, const char* what)
{
    T* block = static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T)));
    agree_on_rank(job, block != nullptr,
                  "Not enough memory for " + std::string(what) + " (" + std::to_string(all_ranks_count) +
                      " values of " + std::to_string(sizeof(T)) + " bytes)");
    return block;
}

/* The notice of vexo_kmeans, once per program run from rank 0, naming the rank (or the ranks of one machine)
 * whose lower bounds could not be had; on one rank it is vexo_kmeans's line. */
lower_bounds_report lower_bounds_notice_once(unsigned nclus)
{
    return [nclus, noticed = false](const lower_bounds_shortfall& s) mutable {
        if (noticed || !job.first())
            return;
        noticed = true;
        const unsigned long long* available = s.available_known ? &s.available : nullptr;
        std::string whose;
        if (job.size > 1 && s.ranks_counted > 1)
            whose = " of the " + std::to_string(s.ranks_counted) + " ranks on the machine of rank " +
                    std::to_string(s.rank);
        else if (job.size > 1)
            whose = " of rank " + std::to_string(s.rank);
        if (s.bookkeeping_bytes == 0) {
            std::cerr << lower_bounds_notice_of(whose, s.points, nclus, available) << std::endl;
            return;
        }
        /* vexo_kmeans's notice of the bookkeeping ("the bookkeeping of the lower bounds (...)"), the rank named
         * after "the lower bounds" as in the notice of the rows. */
        std::string text = lower_bounds_notice(s.bookkeeping_bytes, static_cast<unsigned>(s.points), nclus, available);
        const std::string bounds = "the lower bounds";
        const std::size_t at = text.find(bounds);
        if (at != std::string::npos)
            text.insert(at + bounds.size(), whose);
        std::cerr << text << std::endl;
    };
}

int run(int argc, char** argv)
{
    /* Every rank parses the same command line, so all reach the same verdict without a word exchanged. */
    const kmeans_command_line line = parse_kmeans_command_line(argc, argv, "vexo_kmeans_mpi", job.first());
    if (!line.run)
        finish(line.status);
    const std::string& data_file = line.data_file;
    const std::string& output_file = line.output_file;
    const int k = line.k, restarts = line.restarts, maxiter = line.maxiter;
    const unsigned nclus = static_cast<unsigned>(k);
    /* Every rank's host and process: the ranks of a machine share its CPUs, and those of a machine that survive
     * a lost rank name it. */
    const rank_roster roster = gather_roster(job);
    report_lost_ranks(job, roster);
    /* VEXO_THREADS is refused as vexo_kmeans refuses it; by default the ranks of a machine share its CPUs. */
    std::string thread_message;
    const unsigned threads = rank_thread_count(job, roster, &thread_message);
    agree(job, threads != 0, "Error: " + thread_message);
    /* A center file that rank 0 could never write is refused before any rank reads its share. */
    const file_error output_error = job.first() ? check_output_file(output_file) : file_error();
    agree(job, !output_error, output_error.message());

    if (job.first())
        std::cout << "Training file: " << data_file << std::endl;
    share rows;
    read_share(job, data_file, rows);
    agree(job, rows.width <= UINT_MAX,
          "Too many values per row in file \"" + data_file + "\": " + std::to_string(rows.width) + ", at most " +
              std::to_string(UINT_MAX) + " can be handled");
    const unsigned dims = static_cast<unsigned>(rows.width);
    const unsigned nof_points = static_cast<unsigned>(rows.total_rows);
    assert(nof_points > 0);
    assert(dims > 0);
    check_coordinates(rows, data_file, dims);
    agree(job, nclus <= SIZE_MAX / sizeof(double) / dims,
          "Too many cluster centers: " + std::to_string(nclus) + " centers of " + std::to_string(dims) +
              " values do not fit into this program's address space");

    point_share points;
    points.X = rows.values.data();
    points.dims = dims;
    points.nof_points = nof_points;
    points.starts.resize(static_cast<std::size_t>(job.size) + 1);
    unsigned first = static_cast<unsigned>(rows.first_row);
    MPI_Allgather(&first, 1, MPI_UNSIGNED, points.starts.data(), 1, MPI_UNSIGNED, job.comm);
    points.starts.back() = nof_points;

    if (job.first()) {
        std::cout << "Starting Kmeans ..." << std::endl;
        std::cout << " ... with " << nof_points << " training points " << std::endl;
        std::cout << " ... for " << k << " clusters " << std::endl;
    }

    unsigned* assignment = allocate_zeroed<unsigned>(rows.nof_rows, nof_points, "the assignment");
    double* CX = allocate_zeroed<double>(std::size_t(nclus) * dims, std::size_t(nclus) * dims, "the cluster centers");

    const double sse = distributed_kmeans(job, points, CX, assignment, nclus, static_cast<unsigned>(maxiter),
                                          static_cast<unsigned>(restarts), threads, lower_bounds_notice_once(nclus),
                                          [](unsigned run, unsigned runs, vexo::run_ending how, unsigned passes) {
                                              if (job.first())
                                                  std::cerr << measured_end_notice(run, runs, how, passes) << std::endl;
                                          });
    std::vector<double>().swap(rows.values);
    std::free(assignment);

    /* Every rank has finished the run when rank 0 gets here: nothing is written before. Rank 0 prints every
     * console line, so its standard output alone is checked, after the center file as in vexo_kmeans, and the
     * job ends with its verdict. */
    int status = 0;
    if (job.first()) {
        std::cout << "Done!" << std::endl;
        std::cout << "Sum of Squared Error : " << sse << std::endl;
        if (const file_error error = write_cluster_centers(output_file, CX, nclus, dims)) {
            std::cerr << error.message() << std::endl;
            status = 1;
        } else if (!standard_output_written()) {
            status = 1;
        }
    }
    MPI_Bcast(&status, 1, MPI_INT, 0, job.comm);
    std::free(CX);
    return status;
}

/* Under an address-space limit every thread's first allocation would reserve an arena of its own (64 MB of
 * address space, 128 MB while it is aligned): MPI_Init's threads then met a refused reservation at limits
 * well above what the job needs, and Open MPI crashed or hung in the first collective call. One arena for all
 * threads reserves nothing; without a limit the arenas are left as they are. Before MPI starts any thread. */
void one_arena_under_address_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
}

} // namespace

int main(int argc, char** argv)
{
    one_arena_under_address_limit();
    /* A rank's threads never call MPI: only the thread that initialised it does. */
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    ignore_closed_pipes();
    job = world();
    /* Before any collective: one rank short of room at start-up would leave every rank waiting. */
    check_room_after_start(job);
    try {
        finish(run(argc, argv));
    } catch (const std::bad_alloc&) {
        /* A small allocation failed on this rank alone: the others cannot be told in step, so the job ends. */
        job_ending();
        std::cerr << "Not enough memory" << on_rank(job) << std::endl;
        MPI_Abort(job.comm, 1);
    }
    return 1;
}
