/*
 * Turns text into a matrix of doubles and a matrix back into text. Reading goes from
 * read_problem_data through read_text_matrix to read_rows, which tries the piecewise reader when
 * more than one thread is asked for and otherwise streams the file through a single parser. Both
 * paths fill the caller's text_matrix, and read_text_matrix empties it again on any error. Writing
 * formats one row at a time and counts as successful only after the output file's commit.
 */
#include "text_matrix.h"

#include "line_parser.h"
#include "output_file.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <locale.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Whether [p, last) is exactly: [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)? */
bool is_decimal_number(const char* p, const char* last)
{
    if (p != last && (*p == '+' || *p == '-'))
        ++p;
    const char* digits = p;
    while (p != last && is_digit(*p))
        ++p;
    // At least one digit must stand on either side of the point: "5." and ".5" pass, "." and "+"
    // do not.
    bool mantissa = p != digits;
    if (p != last && *p == '.') {
        ++p;
        const char* fraction = p;
        while (p != last && is_digit(*p))
            ++p;
        mantissa = mantissa || p != fraction;
    }
    if (!mantissa)
        return false;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != last && (*p == '+' || *p == '-'))
            ++p;
        const char* exponent = p;
        while (p != last && is_digit(*p))
            ++p;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused as a whole instead
        // of being read as 1.
        if (p == exponent)
            return false;
    }
    return p == last;
}

/* Closes the descriptor on every way out. */
struct descriptor_closer {
    int fd;
    ~descriptor_closer() { close(fd); }
};

/* Opens and parses the file; the caller refuses a file without rows. */
file_error read_rows(const std::string& filename, text_matrix& rows, const reader_settings& settings)
{
    using namespace text_matrix_detail;
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return file_error("Failed to open file " + quoted(filename) + " for reading.");
    // Declared only once the descriptor is known to be valid, and before the parser and source, so
    // it is destroyed after them.
    const descriptor_closer closer{fd};
    struct stat info;
    // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here. If
    // fstat itself fails, reading goes ahead.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        return file_error("Failed to open file " + quoted(filename) + " for reading.");
    file_error error;
    if (settings.threads > 1) {
        try {
            // True means the piecewise reader settled the outcome, good or bad, in error; false
            // falls through to the single parser below.
            if (read_in_pieces(fd, filename, settings, rows, error))
                return error;
        } catch (const std::bad_alloc&) {
            return memory_failure(filename, 0);
        } catch (const std::length_error&) {
            return memory_failure(filename, 0);
        }
    }

    line_parser<appended_values> parser(filename, appended_values{rows.values}, settings.max_rows, parse_start());
    byte_source source(fd);
    error = parser.run(source);
    rows.nof_rows = parser.rows();
    rows.width = parser.width();
    return error;
}

} // namespace

number_status parse_number(const char* first, const char* last, double& value)
{
    // This check keeps out "inf" and "nan", which from_chars would accept. It also refuses an
    // empty token, so *first below is never read past the end.
    if (!is_decimal_number(first, last))
        return number_status::not_a_number;
    // from_chars takes no leading '+'; the sign is otherwise its own business.
    const char* digits = *first == '+' ? first + 1 : first;
    const std::from_chars_result result = std::from_chars(digits, last, value);
    if (result.ec == std::errc() && result.ptr == last)
        return number_status::ok;
    if (result.ec != std::errc::result_out_of_range)
        return number_status::not_a_number;
    // from_chars reports underflow too; a number too small for a double reads as the nearest one (zero or a
    // denormal), as stream extraction has it. Only overflow is out of range. This path is rare: strtod will do.
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string token(first, last);
    // strtod_l needs the terminated copy, and the fixed "C" locale keeps the point as decimal
    // separator whatever the process locale is. For example, 1e-400 becomes 0 and is ok, while
    // 1e400 becomes infinity and is out_of_range.
    value = strtod_l(token.c_str(), nullptr, classic);
    return std::isinf(value) ? number_status::out_of_range : number_status::ok;
}

char* format_number(char* out, double value)
{
    // No terminating zero is written, so callers must use the returned end. Twelve significant
    // digits need at most 19 characters, as in -1.23456789012e-308.
    return std::to_chars(out, out + 32, value, std::chars_format::general, 12).ptr;
}

file_error read_text_matrix(const std::string& filename, text_matrix& rows, const reader_settings& settings)
{
    rows = text_matrix();
    file_error error = read_rows(filename, rows, settings);
    if (!error && rows.nof_rows == 0)
        error = file_error("No points read from file \"" + filename + "\"");
    // Rows parsed before the refused line may already be stored, together with their counts.
    if (error)
        rows = text_matrix(); // a refused file leaves nothing behind
    return error;
}

file_error read_problem_data(const std::string& filename, text_matrix& rows, unsigned threads)
{
    reader_settings settings;
    settings.threads = threads;
    return read_text_matrix(filename, rows, settings);
}

file_error write_cluster_centers(const std::string& filename, const double* CX, unsigned nclus, unsigned dims)
{
    std::cout << "Writing cluster centers to \"" << filename << "\"" << std::endl;
    output_file out;
    if (!out.open(filename))
        return open_failure(filename);
    std::vector<char> line;
    char number[32];
    for (unsigned i = 0; i < nclus; ++i) {
        line.clear();
        for (unsigned j = 0; j < dims; ++j) {
            if (j > 0)
                line.push_back(' ');
            // The index is widened before multiplying: 70000 centers of 70000 values would
            // overflow a 32-bit product.
            char* end = format_number(number, CX[std::size_t(i) * dims + j]);
            line.insert(line.end(), number, end);
        }
        line.push_back('\n');
        if (!out.write(line.data(), line.size()))
            return write_failure(out, filename);
    }
    if (!out.commit())
        return write_failure(out, filename);
    return file_error();
}
