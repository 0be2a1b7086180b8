#include "share_reader.h"

#include "text_matrix.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string quoted_token(const char* first, const char* last)
{
    const std::size_t limit = 60;
    const std::size_t n = static_cast<std::size_t>(last - first);
    std::string text = "\"" + std::string(first, n < limit ? n : limit);
    return text + (n < limit ? "\"" : "...\"");
}

/* The first fault of this rank's lines, kept until the line numbers are known. */
struct fault {
    enum kind { none, not_a_number, out_of_range, wrong_width, read_error, no_memory } what = none;
    std::uint64_t offset = 0;     /* file offset of the line's first byte: orders faults across ranks */
    std::uint64_t line = 0;       /* 0-based line of this rank */
    std::string token;            /* quoted, for the two number faults */
    std::size_t count = 0;        /* values of the line, for a wrong width */
    int error = 0;                /* errno of a read error */
};

class share_parser {
public:
    share_parser(share& out) : out_(out) {}

    /* Parses the lines of fd that start in [begin, end). False after the first fault. */
    bool run(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t file_size)
    {
        if (begin >= end)
            return true;
        /* A line starts at `begin` only when the byte before it ends a line; otherwise the bytes up to the next
         * newline finish the previous rank's last line. */
        bool skipping = false;
        if (begin > 0) {
            char before = 0;
            if (!read_at(fd, &before, 1, begin - 1, begin))
                return false;
            skipping = before != '\n';
        }
        std::vector<char> buffer(std::size_t(1) << 20);
        std::size_t held = 0;            /* bytes of an unfinished line at the start of buffer */
        std::uint64_t buffer_at = begin; /* file offset of buffer[0] */
        for (;;) {
            if (held == buffer.size())
                buffer.resize(buffer.size() * 2);
            const std::uint64_t at = buffer_at + held;
            if (at >= file_size)
                break;
            ssize_t n;
            do
                n = pread(fd, buffer.data() + held, buffer.size() - held, static_cast<off_t>(at));
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                fault_.what = fault::read_error;
                fault_.error = errno;
                fault_.offset = buffer_at;
                fault_.line = lines_;
                return false;
            }
            if (n == 0)
                break;
            const char* base = buffer.data();
            const char* stop = base + held + static_cast<std::size_t>(n);
            const char* line = base;
            for (const char* newline; (newline = static_cast<const char*>(
                                           std::memchr(line, '\n', static_cast<std::size_t>(stop - line))));) {
                const std::uint64_t start = buffer_at + static_cast<std::uint64_t>(line - base);
                if (skipping) {
                    skipping = false;
                } else {
                    if (start >= end)
                        return true;
                    if (!parse_line(line, newline, start))
                        return false;
                }
                line = newline + 1;
            }
            held = static_cast<std::size_t>(stop - line);
            buffer_at += static_cast<std::uint64_t>(line - base);
            if (buffer_at >= end)
                return true; /* the unfinished line is the next rank's */
            if (skipping) {
                /* still within the previous rank's line: nothing of it needs keeping */
                buffer_at += held;
                held = 0;
                continue;
            }
            std::memmove(buffer.data(), line, held);
        }
        /* The file's last line, without a newline. */
        if (held > 0 && !skipping && buffer_at < end)
            return parse_line(buffer.data(), buffer.data() + held, buffer_at);
        return true;
    }

    std::uint64_t lines() const { return lines_; }
    std::size_t first_width() const { return first_width_; }
    const fault& first_fault() const { return fault_; }
    std::uint64_t first_row_offset() const { return first_row_offset_; }
    std::uint64_t first_row_line() const { return first_row_line_; }

    /* Records a fault the parser could not see itself (the allocation of a row's values). */
    void no_memory(std::uint64_t offset)
    {
        fault_.what = fault::no_memory;
        fault_.offset = offset;
        fault_.line = lines_;
    }

    std::uint64_t line_offset() const { return line_offset_; }

private:
    bool read_at(int fd, char* data, std::size_t n, std::uint64_t at, std::uint64_t offset)
    {
        ssize_t got;
        do
            got = pread(fd, data, n, static_cast<off_t>(at));
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(n))
            return true;
        fault_.what = fault::read_error;
        fault_.error = got < 0 ? errno : EIO;
        fault_.offset = offset;
        fault_.line = lines_;
        return false;
    }

    bool parse_line(const char* p, const char* end, std::uint64_t offset)
    {
        line_offset_ = offset;
        const std::uint64_t line = lines_++;
        const std::size_t before = out_.values.size();
        for (;;) {
            while (p != end && is_blank(*p))
                ++p;
            if (p == end)
                break;
            const char* token = p;
            while (p != end && !is_blank(*p))
                ++p;
            double value;
            const number_status status = parse_number(token, p, value);
            if (status != number_status::ok) {
                fault_.what = status == number_status::not_a_number ? fault::not_a_number : fault::out_of_range;
                fault_.offset = offset;
                fault_.line = line;
                fault_.token = quoted_token(token, p);
                return false;
            }
            out_.values.push_back(value);
        }
        const std::size_t count = out_.values.size() - before;
        if (count == 0)
            return true; /* an empty line, or blanks only */
        if (out_.nof_rows == 0) {
            first_width_ = count;
            first_row_offset_ = offset;
            first_row_line_ = line;
        } else if (count != first_width_) {
            fault_.what = fault::wrong_width;
            fault_.offset = offset;
            fault_.line = line;
            fault_.count = count;
            return false;
        }
        ++out_.nof_rows;
        return true;
    }

    share& out_;
    fault fault_;
    std::uint64_t lines_ = 0;
    std::size_t first_width_ = 0;
    std::uint64_t first_row_offset_ = 0;
    std::uint64_t first_row_line_ = 0;
    std::uint64_t line_offset_ = 0;
};

std::string in_line(std::uint64_t line, const std::string& filename)
{
    return " in line " + std::to_string(line) + " of file \"" + filename + "\"";
}

} // namespace

void read_share(const ranks& r, const std::string& filename, share& out)
{
    out = share();
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    const bool opened = fd >= 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    agree(r, opened, "Failed to open file \"" + filename + "\" for reading.");

    /* Every rank sees the size rank 0 sees, so that the ranges tile one file. */
    std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
    MPI_Bcast(&file_size, 1, MPI_UINT64_T, 0, r.comm);
    const auto boundary = [&](int k) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(file_size) * static_cast<unsigned>(k) /
                                          static_cast<unsigned>(r.size));
    };

    share_parser parser(out);
    try {
        parser.run(fd, boundary(r.rank), boundary(r.rank + 1), file_size);
    } catch (const std::bad_alloc&) {
        parser.no_memory(parser.line_offset());
    } catch (const std::length_error&) {
        parser.no_memory(parser.line_offset());
    }
    close(fd);

    const fault& f = parser.first_fault();
    const std::uint64_t lines_before = sum_before(r, parser.lines());
    const std::uint64_t rows_before = sum_before(r, out.nof_rows);
    out.first_row = rows_before;

    /* The width of the file's first row: that of the first rank holding a row. */
    std::vector<std::uint64_t> widths(static_cast<std::size_t>(r.size));
    std::uint64_t mine = parser.first_width();
    MPI_Allgather(&mine, 1, MPI_UINT64_T, widths.data(), 1, MPI_UINT64_T, r.comm);
    std::uint64_t width = 0;
    for (int k = 0; k < r.size && width == 0; ++k)
        width = widths[static_cast<std::size_t>(k)];

    failure mine_failure;
    auto report = [&](std::uint64_t offset, const std::string& message) {
        mine_failure.order = offset;
        mine_failure.message = message;
    };
    if (mine != 0 && mine != width) {
        /* This rank's first row is the first to differ from the file's first row. */
        report(parser.first_row_offset(),
               "Wrong number of values" + in_line(lines_before + parser.first_row_line() + 1, filename) + ": " +
                   std::to_string(mine) + ", but the first row has " + std::to_string(width));
    } else {
        const std::string where = in_line(lines_before + f.line + 1, filename);
        switch (f.what) {
        case fault::none:
            break;
        case fault::not_a_number:
            report(f.offset, "Not a number" + where + ": " + f.token);
            break;
        case fault::out_of_range:
            report(f.offset, "Number out of range" + where + ": " + f.token);
            break;
        case fault::wrong_width:
            report(f.offset, "Wrong number of values" + where + ": " + std::to_string(f.count) +
                                 ", but the first row has " + std::to_string(width));
            break;
        case fault::read_error:
            report(f.offset, "Failed to read file \"" + filename + "\": " + std::strerror(f.error));
            break;
        case fault::no_memory:
            report(f.offset, "Not enough memory to read file \"" + filename + "\" (" +
                                 std::to_string(rows_before + out.nof_rows) + " rows read)");
            break;
        }
    }
    agree(r, mine_failure);

    out.total_rows = sum_of(r, out.nof_rows);
    out.width = static_cast<std::size_t>(width);
    agree(r, out.total_rows > 0 || !r.first(), "No points read from file \"" + filename + "\"");
    agree(r, out.total_rows <= static_cast<std::uint64_t>(INT_MAX) || !r.first(),
          "Too many rows in file \"" + filename + "\": at most " + std::to_string(INT_MAX) + " can be read");
}
