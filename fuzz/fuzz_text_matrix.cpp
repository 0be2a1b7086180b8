// Fuzz target for the text matrix reader: arbitrary bytes as a data file, checked against a reading of the
// same bytes worked out here (which files are refused, and the rows and values of those accepted); every
// value read is also written back with the center writer's number format and compared with printf's %.12g.
//
// The reader is built with exit_as_exception.h forced in, so a refused file throws reader_exit where the
// program would end with exit(1). The file is an in-memory file (memfd) that the reader opens through
// /proc/self/fd.
#include "exit_as_exception.h"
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

// What the reader must make of a file, worked out independently: lines split at '\n', tokens at blanks,
// tabs, CR, VT and FF; every token one decimal number (optional sign, digits with an optional point, optional
// exponent) within the range of a double, every row as long as the first, at least one row.
struct expectation {
    bool accepted = false;
    size_t nof_rows = 0, width = 0;
    std::vector<double> values;
};

expectation expect(const char* data, size_t size) {
    static const std::regex number("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
    expectation e;
    const char* end = data + size;
    for (const char* line = data; line < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        if (!line_end)
            line_end = end;
        size_t count = 0;
        for (const char* p = line; p < line_end;) {
            if (std::strchr(" \t\r\v\f", *p) && *p != '\0') {
                ++p;
                continue;
            }
            const char* token = p;
            while (p < line_end && !(std::strchr(" \t\r\v\f", *p) && *p != '\0'))
                ++p;
            const std::string text(token, p);
            if (!std::regex_match(text, number))
                return expectation{};
            const double value = strtod_l(text.c_str(), nullptr, classic);
            if (std::isinf(value))
                return expectation{};
            e.values.push_back(value);
            ++count;
        }
        if (count > 0) {
            if (e.nof_rows == 0)
                e.width = count;
            else if (count != e.width)
                return expectation{};
            ++e.nof_rows;
        }
        line = line_end + 1;
    }
    e.accepted = e.nof_rows > 0;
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

    const expectation expected = expect(reinterpret_cast<const char*>(data), size);

    // The descriptor the reader's open will get: the lowest free one.
    const int reader_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(reader_fd);

    text_matrix rows;
    rows.nof_rows = 12345; // must be discarded
    int nof_rows = 0;
    try {
        nof_rows = read_problem_data(path, rows, "Try vexo_assign --help");
    } catch (const reader_exit& refused) {
        check(refused.status == 1, "a refused file ends with status 1");
        check(!expected.accepted, "a well-formed file is accepted");
        // The reader leaves its descriptor to the process exit that the program makes at this point.
        if (fcntl(reader_fd, F_GETFD) != -1)
            close(reader_fd);
        return 0;
    }

    check(expected.accepted, "a malformed file is refused");
    check(static_cast<size_t>(nof_rows) == rows.nof_rows, "the result is the row count");
    check(rows.nof_rows == expected.nof_rows, "one row per line with numbers");
    check(rows.width == expected.width, "the first row fixes the width");
    check(rows.values.size() == expected.values.size(), "rows * width values");
    check(std::memcmp(rows.values.data(), expected.values.data(), expected.values.size() * sizeof(double)) == 0,
          "every value is the correctly rounded double of its token");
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
