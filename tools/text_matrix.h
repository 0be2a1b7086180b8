/* Text matrix files: one vector per line, decimal numbers separated by whitespace.
 *
 * The reader keeps the rows in one flat row-major block (no allocation per row); the writer prints every
 * value as printf's %.12g would, one blank between values and a newline after every row.
 * Both end the process with status 1 on failure, after a one-line message on standard error.
 */
#ifndef VEXO_TEXT_MATRIX_H
#define VEXO_TEXT_MATRIX_H

#include <cstddef>
#include <string>
#include <vector>

struct text_matrix {
    std::vector<double> values; /* nof_rows * width values, row after row */
    std::size_t nof_rows = 0;
    std::size_t width = 0; /* number of values of every row, fixed by the first row */

    const double* row(std::size_t i) const { return values.data() + i * width; }
};

/* Reads `filename` into `rows` (whatever it held is discarded) and returns the number of rows, at least 1.
 * On failure prints the message on standard error, followed by the line `hint` when it is not null
 * (for instance "Try vexo_assign --help"), and ends the process with status 1. */
int read_problem_data(const std::string& filename, text_matrix& rows, const char* hint = nullptr);

/* Prints "Writing cluster centers to \"<filename>\"" on standard output, then writes nclus rows of dims values.
 * A failure to open, write or close the file is reported on standard error and ends the process with status 1. */
void write_cluster_centers(const std::string& filename, const double* CX, unsigned nclus, unsigned dims);

#endif
