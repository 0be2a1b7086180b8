/*
 * Loads matrices, writes assignments, and supplies the baseline search, synthetic data and timing
 * helpers that the benchmark programs share. Both kinds of matrix file pass through
 * read_file_bytes, so the whole file is in memory before its contents are interpreted. Matrices
 * are flat arrays, one row after another, so value i of point p lies at p * dims + i. The file
 * functions throw std::runtime_error on failure, while the numeric ones rely on the caller for
 * matching array sizes.
 */
#include "bench_support.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

std::string read_file_bytes(const std::string& filename)
{
    std::ifstream in(filename, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot open \"" + filename + "\" for reading");
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read \"" + filename + "\"");
    return bytes;
}

bench_matrix parse_text_matrix(const std::string& bytes, const std::string& filename)
{
    bench_matrix m;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::size_t line = 1, in_row = 0;
    while (p < end) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++p;
        } else if (c == '\n') {
            if (in_row != 0) {
                if (m.rows == 0)
                    m.cols = in_row;
                else if (in_row != m.cols)
                    throw std::runtime_error(filename + ":" + std::to_string(line) + ": ragged row");
                ++m.rows;
                in_row = 0;
            }
            ++line;
            ++p;
        } else {
            double v;
            auto [next, ec] = std::from_chars(p, end, v);
            // Out-of-range values end up here too, since from_chars reports them through ec as
            // well.
            if (ec != std::errc())
                throw std::runtime_error(filename + ":" + std::to_string(line) + ": not a number");
            m.values.push_back(v);
            ++in_row;
            p = next;
        }
    }
    if (in_row != 0) { /* last line without a newline */
        if (m.rows == 0)
            m.cols = in_row;
        else if (in_row != m.cols)
            throw std::runtime_error(filename + ":" + std::to_string(line) + ": ragged row");
        ++m.rows;
    }
    return m;
}

bench_matrix read_binary_matrix(const std::string& filename)
{
    const std::string bytes = read_file_bytes(filename);
    std::uint64_t shape[2];
    if (bytes.size() < sizeof shape)
        throw std::runtime_error("\"" + filename + "\" is too short for a matrix header");
    std::memcpy(shape, bytes.data(), sizeof shape);
    // The two counts take 16 bytes, so a 3 by 2 matrix must be exactly 16 + 48 = 64 bytes long.
    if (bytes.size() != sizeof shape + shape[0] * shape[1] * sizeof(double))
        throw std::runtime_error("\"" + filename + "\" does not hold the matrix its header announces");
    bench_matrix m;
    m.rows = shape[0];
    m.cols = shape[1];
    m.values.resize(m.rows * m.cols);
    std::memcpy(m.values.data(), bytes.data() + sizeof shape, m.values.size() * sizeof(double));
    return m;
}

void write_assignment(const std::string& filename, const unsigned* assignment, std::size_t nof_points)
{
    FILE* f = std::fopen(filename.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot open \"" + filename + "\" for writing");
    for (std::size_t p = 0; p < nof_points; ++p)
        std::fprintf(f, "%u\n", assignment[p] + 1);
    // Output is buffered, so a write error such as a full disk may only appear when fclose
    // flushes.
    if (std::fclose(f) != 0)
        throw std::runtime_error("cannot write \"" + filename + "\"");
}

unsigned plain_nearest_center(const double* point, const double* CX, unsigned dims, unsigned nclus)
{
    unsigned best = 0;
    double best_d = 0.0;
    for (unsigned j = 0; j < nclus; ++j) {
        const double* c = CX + std::size_t(j) * dims;
        double s = 0.0;
        for (unsigned i = 0; i < dims; ++i) {
            const double t = point[i] - c[i];
            s += t * t;
        }
        const double d = std::sqrt(s);
        // The j == 0 test makes the first distance the initial best, and the strict comparison
        // leaves ties with the lower index.
        if (j == 0 || d < best_d) {
            best_d = d;
            best = j;
        }
    }
    return best;
}

namespace {
std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
double uniform01(std::uint64_t& state) /* in (0, 1] */
{
    // The top 53 bits give 0 to 2^53 - 1; adding 1 before scaling rules out zero, so make_blobs
    // never takes the log of 0.
    return (double((splitmix64(state) >> 11)) + 1.0) * 0x1.0p-53;
}
} // namespace

// Centers are drawn first and points in order, so with the same seed, dims and nclus a shorter
// result is a prefix of a longer one.
std::vector<double> make_blobs(unsigned nof_points, unsigned dims, unsigned nclus, std::uint64_t seed)
{
    std::uint64_t state = seed;
    std::vector<double> centers(std::size_t(nclus) * dims);
    for (double& c : centers)
        c = 20.0 * uniform01(state) - 10.0;
    std::vector<double> X(std::size_t(nof_points) * dims);
    for (unsigned p = 0; p < nof_points; ++p) {
        const unsigned j = unsigned(splitmix64(state) % nclus);
        for (unsigned i = 0; i < dims; ++i) {
            const double g = std::sqrt(-2.0 * std::log(uniform01(state))) * std::cos(6.283185307179586 * uniform01(state));
            X[std::size_t(p) * dims + i] = centers[std::size_t(j) * dims + i] + g;
        }
    }
    return X;
}

double now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Sorts its own copy. An even count averages the middle pair, so 4, 1, 3, 2 gives 2.5; an empty
// input gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}
