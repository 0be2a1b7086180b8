#include "text_matrix.h"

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
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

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
        if (p == exponent)
            return false;
    }
    return p == last;
}

/* Messages name the token; a token of a few megabytes is shortened. */
std::string quoted_token(const char* first, const char* last)
{
    const std::size_t limit = 60;
    const std::size_t n = static_cast<std::size_t>(last - first);
    std::string text = "\"" + std::string(first, n < limit ? n : limit);
    return text + (n < limit ? "\"" : "...\"");
}

std::string in_line(std::size_t line, const std::string& filename)
{
    return " in line " + std::to_string(line) + " of file \"" + filename + "\"";
}

/* Parses the whole file, one line at a time, from a buffer refilled by read(), and stops at the first
 * line it refuses. */
class problem_reader {
public:
    problem_reader(const std::string& filename, text_matrix& rows) : filename_(filename), rows_(rows) {}

    file_error run(int fd)
    {
        std::vector<char> buffer(std::size_t(1) << 20);
        std::size_t held = 0; // bytes of an unfinished line at the start of buffer
        for (;;) {
            if (held == buffer.size())
                buffer.resize(buffer.size() * 2); // a line longer than the buffer
            const ssize_t n = read(fd, buffer.data() + held, buffer.size() - held);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return file_error("Failed to read file \"" + filename_ + "\": " + std::strerror(errno));
            }
            if (n == 0)
                break;
            const char* begin = buffer.data();
            const char* end = begin + held + static_cast<std::size_t>(n);
            const char* line = begin;
            for (const char* newline; (newline = static_cast<const char*>(
                                           std::memchr(line, '\n', static_cast<std::size_t>(end - line))));) {
                if (!parse_line(line, newline))
                    return std::move(error_);
                line = newline + 1;
            }
            held = static_cast<std::size_t>(end - line);
            std::memmove(buffer.data(), line, held);
        }
        if (held > 0 && !parse_line(buffer.data(), buffer.data() + held)) // the last line, without its newline
            return std::move(error_);
        return file_error();
    }

private:
    /* Appends the row of the line [p, end), if it holds one; false, with error_ set, if the line is refused. */
    bool parse_line(const char* p, const char* end)
    {
        ++line_number_;
        const std::size_t before = rows_.values.size();
        for (;;) {
            while (p != end && is_blank(*p))
                ++p;
            if (p == end)
                break;
            const char* token = p;
            while (p != end && !is_blank(*p))
                ++p;
            double value;
            switch (parse_number(token, p, value)) {
            case number_status::ok:
                break;
            case number_status::not_a_number:
                return refuse("Not a number" + in_line(line_number_, filename_) + ": " + quoted_token(token, p));
            case number_status::out_of_range:
                return refuse("Number out of range" + in_line(line_number_, filename_) + ": " +
                              quoted_token(token, p));
            }
            rows_.values.push_back(value);
        }
        const std::size_t count = rows_.values.size() - before;
        if (count == 0)
            return true; // an empty line, or blanks only
        if (rows_.nof_rows == 0) {
            rows_.width = count;
        } else if (count != rows_.width) {
            return refuse("Wrong number of values" + in_line(line_number_, filename_) + ": " +
                          std::to_string(count) + ", but the first row has " + std::to_string(rows_.width));
        }
        if (rows_.nof_rows == static_cast<std::size_t>(INT_MAX))
            return refuse("Too many rows in file \"" + filename_ + "\": at most " + std::to_string(INT_MAX) +
                          " can be read");
        ++rows_.nof_rows;
        return true;
    }

    bool refuse(std::string message)
    {
        error_ = file_error(std::move(message));
        return false;
    }

    const std::string& filename_;
    text_matrix& rows_;
    std::size_t line_number_ = 0;
    file_error error_;
};

/* Closes the descriptor on every way out. */
struct descriptor_closer {
    int fd;
    ~descriptor_closer() { close(fd); }
};

/* Opens and parses the file; the caller refuses a file without rows. */
file_error read_rows(const std::string& filename, text_matrix& rows)
{
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return file_error("Failed to open file \"" + filename + "\" for reading.");
    const descriptor_closer closer{fd};
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        return file_error("Failed to open file \"" + filename + "\" for reading.");
    try {
        return problem_reader(filename, rows).run(fd);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return file_error("Not enough memory to read file \"" + filename + "\" (" + std::to_string(rows.nof_rows) +
                      " rows read)");
}

} // namespace

number_status parse_number(const char* first, const char* last, double& value)
{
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
    value = strtod_l(token.c_str(), nullptr, classic);
    return std::isinf(value) ? number_status::out_of_range : number_status::ok;
}

char* format_number(char* out, double value)
{
    return std::to_chars(out, out + 32, value, std::chars_format::general, 12).ptr;
}

file_error read_problem_data(const std::string& filename, text_matrix& rows)
{
    rows = text_matrix();
    file_error error = read_rows(filename, rows);
    if (!error && rows.nof_rows == 0)
        error = file_error("No points read from file \"" + filename + "\"");
    if (error)
        rows = text_matrix(); // a refused file leaves nothing behind
    return error;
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
