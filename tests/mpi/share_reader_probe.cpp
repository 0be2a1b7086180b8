/* Reads a text matrix file with a row limit, in one process or in shares over the ranks of an MPI job, and
 * prints what was read or the reader's message, so that a test can compare the two readings.
 *
 *     share_reader_probe single FILE MAX_ROWS
 *     mpirun -np P share_reader_probe shares FILE MAX_ROWS
 *
 * Prints "rows R width W hash H" on standard output (H: a hash of the values' bytes in file order) and ends
 * with status 0, or the reader's message on standard error and status 1. */
#include "collective.h"
#include "share_reader.h"
#include "text_matrix.h"

#include <mpi.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

namespace {

/* FNV-1a over the bytes of the values, continued from `hash`. */
std::uint64_t hash_values(std::uint64_t hash, const double* values, std::size_t count)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values);
    for (std::size_t i = 0; i < count * sizeof(double); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211u;
    return hash;
}

const std::uint64_t hash_start = 14695981039346656037u;

void print(std::uint64_t rows, std::uint64_t width, std::uint64_t hash)
{
    std::cout << "rows " << rows << " width " << width << " hash " << hash << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: share_reader_probe single|shares FILE MAX_ROWS" << std::endl;
        return 2;
    }
    const std::string mode = argv[1], filename = argv[2];
    const std::size_t max_rows = std::stoul(argv[3]);
    if (mode == "single") {
        reader_settings settings;
        settings.max_rows = max_rows;
        text_matrix rows;
        if (const file_error error = read_text_matrix(filename, rows, settings)) {
            std::cerr << error.message() << std::endl;
            return 1;
        }
        print(rows.nof_rows, rows.width, hash_values(hash_start, rows.values.data(), rows.values.size()));
        return 0;
    }
    MPI_Init(&argc, &argv);
    const ranks job = world();
    share rows;
    read_share(job, filename, rows, max_rows);
    std::uint64_t hash = hash_start;
    in_rank_order(job, {{&hash, sizeof hash}},
                  [&] { hash = hash_values(hash, rows.values.data(), rows.values.size()); });
    if (job.first())
        print(rows.total_rows, rows.width, hash);
    finish(0);
}
