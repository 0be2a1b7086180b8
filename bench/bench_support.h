/* Helpers shared by the benchmark programs: matrix files, a bare from_chars parser, the plain nearest-center
 * search the core is measured against, and small synthetic data for the microbenchmarks. */
#ifndef VEXO_BENCH_SUPPORT_H
#define VEXO_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bench_matrix {
    std::vector<double> values; /* rows * cols values, row after row */
    std::size_t rows = 0;
    std::size_t cols = 0;
};

/* The whole file as bytes; throws std::runtime_error naming the file when it cannot be read. */
std::string read_file_bytes(const std::string& filename);

/* The baseline reader: the whole file in one read, then std::from_chars over it, rows split at newlines.
 * Throws std::runtime_error on a malformed number or a ragged row, naming the file and the line. */
bench_matrix parse_text_matrix(const std::string& bytes, const std::string& filename);

/* Binary matrix of the benchmark data folder: two little-endian uint64 (rows, cols), then rows*cols doubles. */
bench_matrix read_binary_matrix(const std::string& filename);

/* Writes the 1-based cluster of every point, one per line (the assignment file format). */
void write_assignment(const std::string& filename, const unsigned* assignment, std::size_t nof_points);

/* Nearest center, one distance at a time: squared differences summed in index order, one sqrt per center, the
 * lowest index kept on ties. The straightforward loop that the core's exhaustive search is measured against. */
unsigned plain_nearest_center(const double* point, const double* CX, unsigned dims, unsigned nclus);

/* Deterministic Gaussian blobs (splitmix64 + Box-Muller): nclus centers uniform in [-10, 10)^dims, unit spread.
 * Small fixtures for the microbenchmarks; the comparison data come from bench/bench_data.py. */
std::vector<double> make_blobs(unsigned nof_points, unsigned dims, unsigned nclus, std::uint64_t seed);

/* Seconds on a monotonic clock. */
double now_seconds();

double median(std::vector<double> values);

#endif
