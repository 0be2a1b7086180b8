/* Reading one rank's share of a text matrix file.
 *
 * The file's bytes are split into as many equal ranges as there are ranks, and a line belongs to the rank in
 * whose range it starts; so every line is read by exactly one rank, and the ranks' rows, in rank order, are the
 * rows of the file in file order. No rank reads more than its range and the rest of its last line.
 *
 * The grammar is the single-process reader's (parse_number of tools/text_matrix.h). So are the messages: a
 * malformed file is reported once, by rank 0, with the message and the line number a single process reading
 * the whole file gives (of several faults, the one nearest the start of the file), and every rank ends with
 * status 1. As in the single process's reading on threads, a share is counted before it is parsed, so that its
 * values go straight into one block of their number: a block that cannot be had is reported with "0 rows read",
 * before any refused line. A file without positions (a pipe, a terminal) is refused, and a file that ranks other
 * than rank 0 cannot open is reported with the lowest such rank and its host.
 */
#ifndef VEXO_MPI_SHARE_READER_H
#define VEXO_MPI_SHARE_READER_H

#include "collective.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct share {
    std::vector<double> values; /* this rank's rows, row after row */
    std::size_t nof_rows = 0;   /* rows of this rank */
    std::size_t width = 0;      /* values per row: that of the file's first row, on every rank */
    std::uint64_t first_row = 0;   /* file row number (0-based) of this rank's first row */
    std::uint64_t total_rows = 0;  /* rows of the whole file, at least 1 */
};

/* Reads this rank's share of `filename`. Collective; on failure does not return (see above). A file of more
 * than max_rows rows is refused as the single-process reader refuses it, at the line of the first row beyond
 * (tests lower the limit to reach it). */
void read_share(const ranks& r, const std::string& filename, share& out, std::size_t max_rows = INT_MAX);

#endif
