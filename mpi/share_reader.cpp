#include "share_reader.h"

#include "line_parser.h"
#include "text_matrix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace text_matrix_detail;

/* A step of reading the share that failed: the line it failed at (file order decides between ranks) and why. */
struct step_failure {
    std::uint64_t line = 0; /* 1-based, or 0 for a failure before the lines were counted */
    file_error error;
};

/* Reads n bytes at `at`; false with errno set (EIO for a file that ended early) when it cannot. */
bool read_exactly(int fd, char* out, std::size_t n, std::uint64_t at)
{
    while (n > 0) {
        const ssize_t got = pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

/* Calls look(bytes, n, offset) on the bytes of [from, to) piece by piece, until it returns false. */
template <typename Look>
bool scan(int fd, std::uint64_t from, std::uint64_t to, Look look)
{
    std::vector<char> buffer(std::size_t(1) << 20);
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
        if (!read_exactly(fd, buffer.data(), n, from))
            return false;
        if (!look(buffer.data(), n, from))
            return true;
        from += n;
    }
    return true;
}

/* The first line start at or after `at`: `at` itself when a line ends just before it, else the byte after the
 * next newline (the file size when there is none). */
bool line_start_from(int fd, std::uint64_t at, std::uint64_t file_size, std::uint64_t& start)
{
    start = file_size;
    if (at == 0 || at >= file_size) {
        start = at == 0 ? 0 : file_size;
        return true;
    }
    return scan(fd, at - 1, file_size, [&](const char* bytes, std::size_t n, std::uint64_t offset) {
        const void* newline = std::memchr(bytes, '\n', n);
        if (!newline)
            return true;
        start = offset + static_cast<std::uint64_t>(static_cast<const char*>(newline) - bytes) + 1;
        return false;
    });
}

/* The width of the first row in [from, to): the number of tokens of the first line that has any (0 if none). */
bool first_width(int fd, std::uint64_t from, std::uint64_t to, std::size_t& width)
{
    std::size_t tokens = 0;
    bool in_token = false;
    const bool ok = scan(fd, from, to, [&](const char* bytes, std::size_t n, std::uint64_t) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c == '\n') {
                if (tokens > 0)
                    return false;
                in_token = false;
            } else if (is_blank(c)) {
                in_token = false;
            } else if (!in_token) {
                ++tokens;
                in_token = true;
            }
        }
        return true;
    });
    width = tokens;
    return ok;
}

} // namespace

void read_share(const ranks& r, const std::string& filename, share& out)
{
    out = share();
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    const bool opened = fd >= 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    agree(r, opened, "Failed to open file " + quoted(filename) + " for reading.");

    /* Every rank cuts the size rank 0 sees, so that the ranges tile one file. */
    std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
    MPI_Bcast(&file_size, 1, MPI_UINT64_T, 0, r.comm);
    const auto boundary = [&](int k) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(file_size) * static_cast<unsigned>(k) /
                                          static_cast<unsigned>(r.size));
    };

    /* The lines of this rank: those starting in its byte range, [begin, end) at line starts. */
    std::uint64_t begin = 0, end = 0, lines = 0;
    std::size_t width = 0;
    bool ok = line_start_from(fd, boundary(r.rank), file_size, begin) &&
              line_start_from(fd, boundary(r.rank + 1), file_size, end);
    ok = ok && scan(fd, begin, end, [&](const char* bytes, std::size_t n, std::uint64_t) {
        for (std::size_t i = 0; i < n; ++i)
            lines += bytes[i] == '\n';
        return true;
    });
    if (ok && end == file_size && end > begin) {
        char last = '\n';
        ok = read_exactly(fd, &last, 1, end - 1);
        lines += last != '\n'; /* the file's last line, without a newline */
    }
    ok = ok && first_width(fd, begin, end, width);
    const int read_error = errno;
    step_failure failed;
    if (!ok)
        failed = {0, read_failure(filename, read_error)};

    /* Where this rank's lines start in the file, and the width of the file's first row. */
    const std::uint64_t lines_before = sum_before(r, lines);
    std::vector<std::uint64_t> widths(static_cast<std::size_t>(r.size));
    std::uint64_t mine = width;
    MPI_Allgather(&mine, 1, MPI_UINT64_T, widths.data(), 1, MPI_UINT64_T, r.comm);
    std::uint64_t file_width = 0, width_before = 0;
    for (int k = 0; k < r.size && file_width == 0; ++k) {
        file_width = widths[static_cast<std::size_t>(k)];
        if (k < r.rank)
            width_before = file_width;
    }

    /* The reader's own line parser, told where in the file the share starts: line numbers, the first row's
     * width and its messages are those of reading the whole file. A row before this share counts as one. */
    const std::size_t rows_before_flag = width_before != 0 ? 1 : 0;
    line_parser<appended_values> parser(filename, appended_values{out.values}, SIZE_MAX,
                                        parse_start{lines_before, rows_before_flag, width_before});
    if (!failed.error) {
        byte_source source(fd, static_cast<off_t>(begin), static_cast<off_t>(end));
        bool no_memory = false;
        try {
            failed.error = parser.run(source);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        } catch (const std::length_error&) {
            no_memory = true;
        }
        out.nof_rows = parser.rows() - rows_before_flag;
        const std::uint64_t rows_before = sum_before(r, out.nof_rows);
        if (no_memory)
            failed.error = memory_failure(filename, static_cast<std::size_t>(rows_before + out.nof_rows));
        if (failed.error)
            failed.line = parser.lines();
        out.first_row = rows_before;
    } else {
        out.first_row = sum_before(r, 0);
    }
    close(fd);

    failure mine_failure;
    if (failed.error) {
        mine_failure.order = failed.line;
        mine_failure.message = failed.error.message();
    }
    agree(r, mine_failure);

    out.total_rows = sum_of(r, out.nof_rows);
    out.width = static_cast<std::size_t>(file_width);
    agree(r, out.total_rows > 0, "No points read from file " + quoted(filename));
    agree(r, out.total_rows <= static_cast<std::uint64_t>(INT_MAX),
          "Too many rows in file " + quoted(filename) + ": at most " + std::to_string(INT_MAX) + " can be read");
}
