/* vexo_assign: assigns every point of a data file to the nearest center of a center file and writes the
 * 1-based center numbers, one per line. */
#include "data_limits.h"
#include "output_file.h"
#include "program_main.h"
#include "text_matrix.h"
#include "kmeans_steps.h"

#include <boost/program_options.hpp>

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

const char hint[] = "Try vexo_assign --help";

/* The hint after a refused input file: only where the file could not be opened or held no point, which a
 * wrong name on the command line explains. What a file holds, a failed read or a lack of memory is no mistake
 * of the command line. */
const char* hint_after_reading(const file_error& error)
{
    const std::string& message = error.message();
    const bool about_the_name =
        message.rfind("Failed to open file ", 0) == 0 || message.rfind("No points read from file ", 0) == 0;
    return about_the_name ? hint : nullptr;
}

} // namespace

/* Writes one entry per line. A file that cannot be opened, written or closed is refused and, written under a
 * temporary name, leaves any earlier file as it was. Whether the refusal is of the open is told by `opened`. */
file_error write_assignment(const std::string& filename, const std::vector<int>& assignment, bool& opened)
{
    output_file out;
    opened = out.open(filename);
    if (!opened)
        return open_failure(filename);
    char line[16];
    for (int number : assignment) {
        char* end = std::to_chars(line, line + sizeof line - 1, number).ptr;
        *end++ = '\n';
        if (!out.write(line, static_cast<std::size_t>(end - line)))
            return write_failure(out, filename);
    }
    if (!out.commit())
        return write_failure(out, filename);
    return file_error();
}

static int run(int argc, char** argv)
{
    std::string data_file, cluster_file, assignment_file;

    po::options_description generic("Generic Options");
    generic.add_options()
        ("help", "Produce help message")
        ("verbose", "Verbose output");
    po::options_description files("Input/Output Options");
    files.add_options()
        ("data", po::value<std::string>(&data_file)->default_value("data.txt"), "Data file, one datum per line")
        ("cluster", po::value<std::string>(&cluster_file)->default_value("clustercenter.txt"),
         "Output file, one cluster center per line")
        ("assignment", po::value<std::string>(&assignment_file)->default_value("assignment.txt"),
         "Output file, one cluster center per line");
    po::options_description all;
    all.add(generic).add(files);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        std::cerr << hint << std::endl;
        std::exit(1);
    }

    if (vm.count("help")) {
        std::cerr << "Assigning points to cluster center" << std::endl;
        std::cerr << all << std::endl << std::endl;
        std::cerr << "Example:" << std::endl;
        std::cerr << "  vexo_assign --data example.txt --cluster clusters.txt --assignment assignment.txt"
                  << std::endl;
        std::exit(0);
    }
    const unsigned threads = program_threads();
    // An assignment file that could never be written is refused before any file is read.
    if (const file_error error = check_output_file(assignment_file))
        exit_with(error, hint);

    std::cout << "Input file: " << data_file << std::endl;
    text_matrix points;
    if (const file_error error = read_problem_data(data_file, points, threads))
        exit_with(error, hint_after_reading(error));
    const int nof_points = static_cast<int>(points.nof_rows); // the reader refuses more than INT_MAX rows
    assert(nof_points > 0);

    std::cout << "Clustercenter file: " << cluster_file << std::endl;
    text_matrix centers;
    if (const file_error error = read_problem_data(cluster_file, centers, threads))
        exit_with(error, hint_after_reading(error));
    const int nof_clusters = static_cast<int>(centers.nof_rows);
    assert(nof_clusters > 0);

    unsigned dims = 0;
    if (const file_error error = checked_dims(points, data_file, dims))
        exit_with(error);
    assert(dims > 0);
    if (centers.width != dims) {
        std::cerr << "Dimension mismatch between points and clusters" << std::endl;
        std::exit(1);
    }
    if (const file_error error = check_coordinates(points, data_file, dims))
        exit_with(error);
    if (const file_error error = check_coordinates(centers, cluster_file, dims, true))
        exit_with(error);

    std::cout << "Starting Assignment ..." << std::endl;
    std::cout << " ... with " << nof_points << " training points " << std::endl;
    std::cout << " ... for " << nof_clusters << " clusters " << std::endl;
    std::cout << " ... in " << dims << " dimensions " << std::endl;

    // The centers already lie in one flat block, center after center, and so do the points: the core searches
    // them all in one call, with the centers laid out once for its wide kernels.
    const double* CX = centers.values.data();
    std::vector<int> assignment;
    try {
        assignment.resize(static_cast<std::size_t>(nof_points));
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory for the assignment of " << nof_points << " points" << std::endl;
        std::exit(1);
    }
    // The 0-based indices land in the list itself (an int may be accessed as unsigned) and become 1-based there.
    unsigned* nearest = reinterpret_cast<unsigned*>(assignment.data());
    vexo::assign_points_to_clusters_ordinary(points.values.data(), CX, dims, static_cast<unsigned>(nof_points),
                                             static_cast<unsigned>(nof_clusters), nearest, threads);
    for (int& entry : assignment)
        entry = static_cast<int>(static_cast<unsigned>(entry)) + 1;
    std::cout << "Done!" << std::endl;

    // A file that cannot be opened takes the hint, as it did before the run; a failed write does not.
    bool opened = false;
    if (const file_error error = write_assignment(assignment_file, assignment, opened))
        exit_with(error, opened ? nullptr : hint);
    return 0;
}

int main(int argc, char** argv)
{
    return run_program(run, argc, argv);
}
