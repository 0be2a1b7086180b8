/*
 * Turns the arguments into one of three verdicts: make the run, stop with status 0, or stop with
 * status 1. The option table is bound to the fields of the result, so parsing fills them directly.
 * Parse errors are handled first, then --help, then negative counts: --help wins over a negative
 * count, but not over an option that cannot be parsed.
 */
#include "kmeans_command_line.h"

#include <boost/program_options.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace po = boost::program_options;

namespace {

/* The verdict on a refused command line: the reason, the hint, status 1. */
kmeans_command_line refused(const std::string& message, const char* program, bool speak)
{
    if (speak) {
        std::cerr << "Error: " << message << std::endl;
        std::cerr << "Try " << program << " --help" << std::endl;
    }
    // Starts from a fresh object, so `run` stays false and no value of the refused line reaches
    // the caller.
    kmeans_command_line line;
    line.status = 1;
    return line;
}

/* The counts are handed to the core as unsigned; a negative one would wrap to billions. The name of the first
 * negative one, or null. */
const char* negative_count(const kmeans_command_line& line, int* value)
{
    // The order decides which option is named: --maxiter=-1 --k=-2 reports k with -2.
    const std::pair<int, const char*> counts[] = {
        {line.k, "k"}, {line.restarts, "restarts"}, {line.maxiter, "maxiter"}};
    for (const auto& count : counts)
        if (count.first < 0) {
            *value = count.first;
            // The name is a string literal, so the pointer outlives the local table.
            return count.second;
        }
    return nullptr;
}

} // namespace

kmeans_command_line parse_kmeans_command_line(int argc, char** argv, const char* program, bool speak)
{
    kmeans_command_line line;

    po::options_description generic("Generic Options");
    generic.add_options()
        ("help", "Produce help message")
        ("verbose", "Verbose output");
    po::options_description files("Input/Output Options");
    files.add_options()
        ("data", po::value<std::string>(&line.data_file)->default_value("data.txt"),
         "Training file, one datum per line")
        ("output", po::value<std::string>(&line.output_file)->default_value("output.txt"),
         "Output file, one cluster center per line");
    po::options_description kmeans("K-Means Options");
    kmeans.add_options()
        ("k", po::value<int>(&line.k)->default_value(100), "Number of clusters to generate")
        ("restarts", po::value<int>(&line.restarts)->default_value(0), "Number of K-Means restarts. (0: single run)")
        ("maxiter", po::value<int>(&line.maxiter)->default_value(0),
         "Maximum number of K-Means iterations. (0: infinity)");
    po::options_description all;
    all.add(generic).add(files).add(kmeans);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).run(), vm);
        // store() only fills `vm`; notify() copies the values, defaults included, into `line`.
        // Until then `k` is 0, not 100.
        po::notify(vm);
    } catch (const std::exception& e) {
        return refused(e.what(), program, speak);
    }

    if (vm.count("help")) {
        if (speak) {
            std::cerr << "K-Means clustering" << std::endl;
            std::cerr << all << std::endl << std::endl;
            std::cerr << "Example:" << std::endl;
            std::cerr << "  " << program << " --k 2 --data example.txt --output clusters.txt" << std::endl;
        }
        line.status = 0;
        return line;
    }
    int value = 0;
    // `value` is set only when a name comes back; --restarts=-3 gives "restarts" and -3.
    if (const char* option = negative_count(line, &value))
        return refused("the argument ('" + std::to_string(value) + "') for option '--" + option +
                           "' is invalid: it must not be negative",
                       program, speak);
    // Set only after the checks, so no earlier return can ask for a run.
    line.run = true;
    return line;
}
