/* Text matrix files: one vector per line, decimal numbers separated by whitespace.
 *
 * The reader keeps the rows in one flat row-major block (no allocation per row); the writer prints every
 * value as printf's %.12g would, one blank between values and a newline after every row.
 * Neither ends the process: a failure comes back as a file_error holding the one line to report.
 *
 * A line ends with "\n", "\r\n" or a "\r" alone, so a file with Unix, DOS or old Mac line ends (or a mixture)
 * has the same lines; "\r\r\n" ends a line and an empty one. What a line may hold: numbers in the notation
 * that classic-locale stream extraction of a double accepts (optional sign, digits with an optional point,
 * optional exponent; no hex, no "inf" or "nan"), separated and surrounded by whitespace (blank, tab, vertical
 * tab, form feed). A line holding only whitespace is an empty line and no row. Every whitespace-separated token must be one whole number: "1,2" or "1.5x" is refused, with the
 * line number and the token in the message, and so is a number beyond the range of a double, or a row whose
 * number of values differs from that of the first row. Numbers too small for a double read as the nearest
 * double (a denormal or zero), as stream extraction reads them.
 */
#ifndef VEXO_TEXT_MATRIX_H
#define VEXO_TEXT_MATRIX_H

#include "file_error.h"

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

struct text_matrix {
    std::vector<double> values; /* nof_rows * width values, row after row */
    std::size_t nof_rows = 0;
    std::size_t width = 0; /* number of values of every row, fixed by the first row */

    const double* row(std::size_t i) const { return values.data() + i * width; }
};

/* Reads `filename` into `rows` (whatever it held is discarded): at least one row on success. Prints nothing.
 * A file that cannot be opened or read, holds no row or a line refused by the rules above, or does not fit
 * into memory is refused; the error names the file, and for a refused line its number (counting from 1,
 * empty lines included) and the offending text. The first refused line of the file is the one reported, and
 * `rows` is left empty.
 *
 * With `threads` above 1 a regular file is cut at line ends into up to that many pieces of at least 4 MiB,
 * which are parsed side by side; rows, values and errors are exactly those of one thread. Such a file
 * is read twice (once to count its values, so that they go straight to their place in one block of exactly
 * their size) and never held in memory as text. With 1 (or 0) no thread is started. */
file_error read_problem_data(const std::string& filename, text_matrix& rows, unsigned threads = 1);

/* How the reader splits its work; read_problem_data uses the defaults. Tests shrink the pieces to cut small
 * files, and the row limit to reach it. */
struct reader_settings {
    unsigned threads = 1;
    std::size_t min_piece_bytes = std::size_t(4) << 20; /* a file is cut into pieces of at least this size */
    std::size_t max_rows = INT_MAX;                      /* the row count is handed on as an int */
};

file_error read_text_matrix(const std::string& filename, text_matrix& rows, const reader_settings& settings);

/* Prints "Writing cluster centers to \"<filename>\"" on standard output, then writes nclus rows of dims values.
 * A failure to open, write or close the file is returned, after the progress line has been printed.
 * A regular file is written under a temporary name next to it and renamed over the target only when complete,
 * so a failed write leaves the previous file as it was (see output_file.h). */
file_error write_cluster_centers(const std::string& filename, const double* CX, unsigned nclus, unsigned dims);

/* The two halves of the number format, exposed for their tests. */
enum class number_status { ok, not_a_number, out_of_range };

/* Parses the token [first, last) as one whole number in the notation above. */
number_status parse_number(const char* first, const char* last, double& value);

/* Writes value as %.12g would into out (at least 32 chars) and returns the end of the text. */
char* format_number(char* out, double value);

#endif
