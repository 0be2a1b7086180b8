// Fuzz target for the text matrix reader: arbitrary bytes as a data file, checked against a reading of the
// same bytes worked out here (which files are refused and with which message, and the rows and values of those
// accepted); every value read is also written back with the center writer's number format and compared with
// printf's %.12g. The file is read on one thread and in pieces on several, which must agree bit for bit.
// The file is an in-memory file (memfd) that the reader opens through /proc/self/fd.
#include "text_matrix.h"

#include <cmath>
#include <cstring>
#include <locale.h>
#include <regex>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "text matrix reader broke its contract: %s\n", what);
        std::abort();
    }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// What the reader must make of a file, worked out independently: lines split at "\r\n", else at a lone '\r'
// or '\n' (as universal newlines split them), tokens at blanks, tabs, VT and FF; every token one decimal
// number (optional sign, digits with an optional point, optional exponent) within the range of a double,
// every row as long as the first, at least one row. A refused file is refused with the message of its first
// bad line (numbered from 1), naming a token of at most 60 bytes.
struct expectation {
    bool accepted = false;
    std::string message; // of a refused file
    size_t nof_rows = 0, width = 0;
    std::vector<double> values;
};

expectation refusal(const std::string& message) {
    expectation e;
    e.message = message;
    return e;
}

expectation expect(const char* data, size_t size, const std::string& path) {
    static const std::regex number("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
    expectation e;
    const char* end = data + size;
    size_t line_number = 0;
    for (const char* line = data; line < end;) {
        const char* line_end = line;
        while (line_end < end && *line_end != '\n' && *line_end != '\r')
            ++line_end;
        const size_t end_length = line_end + 1 < end && line_end[0] == '\r' && line_end[1] == '\n' ? 2 : 1;
        ++line_number;
        const std::string where = " in line " + std::to_string(line_number) + " of file \"" + path + "\": ";
        size_t count = 0;
        for (const char* p = line; p < line_end;) {
            if (std::strchr(" \t\v\f", *p) && *p != '\0') {
                ++p;
                continue;
            }
            const char* token = p;
            while (p < line_end && !(std::strchr(" \t\v\f", *p) && *p != '\0'))
                ++p;
            const std::string text(token, p);
            const std::string quoted =
                "\"" + (text.size() < 60 ? text + "\"" : text.substr(0, 60) + "...\"");
            if (!std::regex_match(text, number))
                return refusal("Not a number" + where + quoted);
            const double value = strtod_l(text.c_str(), nullptr, classic);
            if (std::isinf(value))
                return refusal("Number out of range" + where + quoted);
            e.values.push_back(value);
            ++count;
        }
        if (count > 0) {
            if (e.nof_rows == 0)
                e.width = count;
            else if (count != e.width)
                return refusal("Wrong number of values" + where.substr(0, where.size() - 2) + ": " +
                               std::to_string(count) + ", but the first row has " + std::to_string(e.width));
            ++e.nof_rows;
        }
        line = line_end + end_length;
    }
    if (e.nof_rows == 0)
        return refusal("No points read from file \"" + path + "\"");
    e.accepted = true;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        fd = memfd_create("fuzz_text_matrix", 0);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("writing the input file");
        std::abort();
    }

    const expectation expected = expect(reinterpret_cast<const char*>(data), size, path);

    // The descriptor the reader's open will get: the lowest free one. It must be closed again afterwards.
    const int reader_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(reader_fd);

    text_matrix rows;
    rows.values = {1, 2, 3}; // must be discarded
    rows.nof_rows = 12345;
    const file_error error = read_problem_data(path, rows);
    check(fcntl(reader_fd, F_GETFD) == -1, "the reader closes the file it opened");

    // The same file cut into pieces of a byte or more, read side by side: what one thread read, bit for bit.
    reader_settings in_pieces;
    in_pieces.threads = 2 + static_cast<unsigned>(size % 3);
    in_pieces.min_piece_bytes = 1;
    text_matrix pieces_rows;
    const file_error pieces_error = read_text_matrix(path, pieces_rows, in_pieces);
    check(fcntl(reader_fd, F_GETFD) == -1, "the reader in pieces closes the file it opened");
    check(pieces_error.message() == error.message(), "pieces side by side refuse as one thread does");
    check(pieces_rows.nof_rows == rows.nof_rows && pieces_rows.width == rows.width &&
              same_bits(pieces_rows.values, rows.values),
          "pieces side by side read what one thread reads");
    if (error) {
        check(!expected.accepted, "a well-formed file is accepted");
        if (error.message() != expected.message) {
            std::fprintf(stderr, "refused with \"%s\", expected \"%s\"\n", error.message().c_str(),
                         expected.message.c_str());
            check(false, "a refused file is refused for its first bad line");
        }
        check(rows.values.empty() && rows.nof_rows == 0 && rows.width == 0, "a refused file leaves no rows");
        return 0;
    }

    check(expected.accepted, "a malformed file is refused");
    check(rows.nof_rows == expected.nof_rows, "one row per line with numbers");
    check(rows.width == expected.width, "the first row fixes the width");
    check(rows.values.size() == expected.values.size(), "rows * width values");
    check(same_bits(rows.values, expected.values), "every value is the correctly rounded double of its token");
    // The writer's number format is printf's %.12g.
    for (size_t i = 0; i < rows.values.size() && i < 64; ++i) {
        char ours[40] = {0}, printf_[40];
        *format_number(ours, rows.values[i]) = '\0';
        std::snprintf(printf_, sizeof printf_, "%.12g", rows.values[i]);
        if (std::strcmp(ours, printf_) != 0) {
            std::fprintf(stderr, "%.17g written as \"%s\", %%.12g gives \"%s\"\n", rows.values[i], ours, printf_);
            check(false, "numbers are written as %.12g writes them");
        }
    }
    return 0;
}
