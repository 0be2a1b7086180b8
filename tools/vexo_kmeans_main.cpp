/* vexo_kmeans: clusters the points of a data file with k-means and writes the cluster centers, one per line. */
#include "data_limits.h"
#include "kmeans_command_line.h"
#include "memory.h"
#include "output_file.h"
#include "program_main.h"
#include "run_display.h"
#include "run_options.h"
#include "text_matrix.h"
#include "kmeans_steps.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

/* A zero-filled block with a message instead of a crash when the memory is not there. */
template <typename T>
vexo::buffer<T> allocate_zeroed(std::size_t count, const char* what)
{
    vexo::buffer<T> block(vexo::obtain<T>(count, true));
    if (!block) {
        std::cerr << "Not enough memory for " << what << " (" << count << " values of " << sizeof(T)
                  << " bytes)" << std::endl;
        std::exit(1);
    }
    return block;
}

} // namespace

static int run(int argc, char** argv)
{
    const kmeans_command_line line = parse_kmeans_command_line(argc, argv, "vexo_kmeans", true);
    if (!line.run)
        return line.status;
    const std::string& data_file = line.data_file;
    const std::string& output_file = line.output_file;
    const int k = line.k, restarts = line.restarts, maxiter = line.maxiter;
    const unsigned nclus = static_cast<unsigned>(k);
    const unsigned threads = program_threads();
    // A center file that could never be written is refused before the data is read and clustered.
    if (const file_error error = check_output_file(output_file))
        exit_with(error);

    std::cout << "Training file: " << data_file << std::endl;
    text_matrix rows;
    if (const file_error error = read_problem_data(data_file, rows, threads))
        exit_with(error);
    const int nof_points = static_cast<int>(rows.nof_rows); // the reader refuses more than INT_MAX rows
    unsigned dims = 0;
    if (const file_error error = checked_dims(rows, data_file, dims))
        exit_with(error);
    assert(nof_points > 0);
    assert(dims > 0);
    if (const file_error error = check_coordinates(rows, data_file, dims))
        exit_with(error);
    if (nclus > SIZE_MAX / sizeof(double) / dims) {
        std::cerr << "Too many cluster centers: " << nclus << " centers of " << dims
                  << " values do not fit into this program's address space" << std::endl;
        std::exit(1);
    }

    // The reader's flat block of rows is X itself: point after point, nothing to copy.
    std::vector<double> X;
    X.swap(rows.values);

    std::cout << "Starting Kmeans ..." << std::endl;
    std::cout << " ... with " << nof_points << " training points " << std::endl;
    std::cout << " ... for " << k << " clusters " << std::endl;

    // The core's first pass reads the assignment before writing it, so it starts zero-filled; all centers of
    // the first run start at the origin.
    vexo::buffer<unsigned> assignment =
        allocate_zeroed<unsigned>(static_cast<std::size_t>(nof_points), "the assignment");
    vexo::buffer<double> CX = allocate_zeroed<double>(std::size_t(nclus) * dims, "the cluster centers");

    double sse;
    {
        run_display display(static_cast<unsigned>(nof_points), nclus);
        vexo::run_options options;
        options.threads = threads;
        options.progress = display.observer();
        sse = vexo::kmeans_options(CX.get(), X.data(), assignment.get(), dims, static_cast<unsigned>(nof_points),
                                   nclus, static_cast<unsigned>(maxiter), static_cast<unsigned>(restarts), options);
        display.erase();
    }
    std::vector<double>().swap(X);
    assignment.reset(); // the assignment is not written anywhere

    std::cout << "Done!" << std::endl;
    std::cout << "Sum of Squared Error : " << sse << std::endl;

    if (const file_error error = write_cluster_centers(output_file, CX.get(), nclus, dims))
        exit_with(error);
    return 0;
}

int main(int argc, char** argv)
{
    return run_program(run, argc, argv);
}
