/* The line parser of the text matrix reader (text_matrix.h states the format), shared by the reading of a
 * whole file on the calling thread and by the pieces of a file read side by side (piece_reader.cpp). */
#ifndef VEXO_LINE_PARSER_H
#define VEXO_LINE_PARSER_H

#include "file_error.h"
#include "text_matrix.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace text_matrix_detail {

/* Whitespace within a line; '\n' and '\r' end the line. Every other byte belongs to a token. */
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

/* The line ends of a text read buffer after buffer. "\n", "\r\n" and a "\r" not followed by "\n" each end
 * one line, so Unix, DOS and old Mac line ends (and a mixture) give the same lines; "\r\r\n" is an empty
 * line between. A "\r\n" split between two buffers is one line end: its '\n' is skipped when the next buffer
 * begins. Every reader (one thread, pieces, the MPI program's shares) finds its lines here, so that where a
 * piece or share starts cannot change them. */
class line_ends {
public:
    /* Begins the buffer [begin, end): where its first line starts. */
    const char* begin_buffer(const char* begin, const char* end)
    {
        const char* p = begin;
        if (after_cr_ && p != end && *p == '\n')
            ++p;
        after_cr_ = false;
        end_ = end;
        lf_ = find_byte(p, '\n');
        cr_ = find_byte(p, '\r');
        return p;
    }

    /* The first line end at or after p: the '\n' or '\r' that ends the line, or null when the buffer holds none. */
    const char* find(const char* p)
    {
        if (lf_ && lf_ < p)
            lf_ = find_byte(p, '\n');
        if (cr_ && cr_ < p)
            cr_ = find_byte(p, '\r');
        if (!lf_ || !cr_)
            return lf_ ? lf_ : cr_;
        return lf_ < cr_ ? lf_ : cr_;
    }

    /* Where the line after the line end at e starts (the end of the buffer when e is its last byte). */
    const char* next_line(const char* e)
    {
        if (*e == '\r') {
            if (e + 1 == end_)
                after_cr_ = true;
            else if (e[1] == '\n')
                return e + 2;
        }
        return e + 1;
    }

    /* Whether the last buffer ended with a '\r' whose '\n', if any, comes at the start of the next one. */
    bool after_cr() const { return after_cr_; }

private:
    const char* find_byte(const char* p, char c) const
    {
        return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end_ - p)));
    }

    const char* end_ = nullptr;
    const char* lf_ = nullptr;
    const char* cr_ = nullptr;
    bool after_cr_ = false;
};

inline std::string quoted(const std::string& filename)
{
    return "\"" + filename + "\"";
}

/* The reasons for refusing a file, worded once for every way of reading it. */
inline file_error read_failure(const std::string& filename, int error)
{
    return file_error("Failed to read file " + quoted(filename) + ": " + std::strerror(error));
}

inline file_error memory_failure(const std::string& filename, std::size_t rows_read)
{
    return file_error("Not enough memory to read file " + quoted(filename) + " (" + std::to_string(rows_read) +
                      " rows read)");
}

/* The bytes of a file: what a descriptor delivers to the end (a pipe, say), or the range [offset, end) of a
 * regular file, read with pread so that several readers can share one descriptor. */
class byte_source {
public:
    explicit byte_source(int fd) : fd_(fd) {}
    byte_source(int fd, off_t offset, off_t end) : fd_(fd), positioned_(true), offset_(offset), end_(end) {}

    /* Reads up to n bytes into out: their number, 0 at the end, -1 with errno set on a read error. */
    ssize_t read_some(char* out, std::size_t n)
    {
        for (;;) {
            ssize_t got;
            if (positioned_) {
                if (static_cast<std::uint64_t>(end_ - offset_) < n)
                    n = static_cast<std::size_t>(end_ - offset_);
                got = n == 0 ? 0 : pread(fd_, out, n, offset_);
            } else {
                got = read(fd_, out, n);
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0)
                offset_ += got;
            return got;
        }
    }

private:
    int fd_;
    bool positioned_ = false;
    off_t offset_ = 0, end_ = 0;
};

/* Where the values go: appended to a growing block, or into a slot of a block sized beforehand, which
 * refuses to overflow (the file would have changed since it was counted). */
struct appended_values {
    std::vector<double>& values;
    bool put(double value)
    {
        values.push_back(value);
        return true;
    }
};

struct values_slot {
    double* next;
    double* end;
    bool put(double value)
    {
        if (next == end)
            return false;
        *next++ = value;
        return true;
    }
};

/* Where parsing starts: the lines and rows before it, and the width of the file's first row (0 while no row
 * has been seen). */
struct parse_start {
    std::uint64_t line = 0;
    std::size_t row = 0;
    std::size_t width = 0;
};

/* Parses lines one by one from a buffer refilled from a byte_source, stopping at the first line it refuses. */
template <typename Sink>
class line_parser {
public:
    line_parser(const std::string& filename, Sink sink, std::size_t max_rows, parse_start start)
        : filename_(filename), sink_(sink), max_rows_(max_rows), line_(start.line), row_(start.row),
          width_(start.width)
    {
    }

    /* Parses every line of the source, read `buffer_bytes` at a time (more for a longer line); on a refusal
     * returns it, with the lines before it parsed. Memory that cannot be had (the buffer, the sink's values)
     * is a refusal too, naming the rows read so far. */
    file_error run(byte_source& source, std::size_t buffer_bytes = std::size_t(1) << 20)
    {
        try {
            std::vector<char> buffer(buffer_bytes > 0 ? buffer_bytes : 1);
            return parse(source, buffer);
        } catch (const std::bad_alloc&) {
            return memory_failure(filename_, rows());
        } catch (const std::length_error&) {
            return memory_failure(filename_, rows());
        }
    }

    /* The same, reading into the caller's buffer (of at least one byte), which grows only for a line longer
     * than it: a thread handed one allocates nothing while its lines fit. */
    file_error run(byte_source& source, std::vector<char>& buffer)
    {
        try {
            return parse(source, buffer);
        } catch (const std::bad_alloc&) {
            return memory_failure(filename_, rows());
        } catch (const std::length_error&) {
            return memory_failure(filename_, rows());
        }
    }

    /* Where parsing got to: the lines and rows so far (those of the start included), the width. */
    std::uint64_t lines() const { return line_; }
    std::size_t rows() const { return row_; }
    std::size_t width() const { return width_; }
    /* Whether the source ended in the middle of a line, without its line end. */
    bool ended_within_line() const { return ended_within_line_; }
    const Sink& sink() const { return sink_; }

private:
    file_error parse(byte_source& source, std::vector<char>& buffer)
    {
        if (buffer.empty())
            buffer.resize(1);
        std::size_t held = 0; // bytes of an unfinished line at the start of buffer
        for (;;) {
            if (held == buffer.size())
                buffer.resize(buffer.size() * 2); // a line longer than the buffer
            const ssize_t n = source.read_some(buffer.data() + held, buffer.size() - held);
            if (n < 0)
                return read_failure(filename_, errno);
            if (n == 0)
                break;
            const char* begin = buffer.data();
            const char* end = begin + held + static_cast<std::size_t>(n);
            // Held bytes hold no line end, so a '\n' skipped here is the first byte of this read.
            const char* line = ends_.begin_buffer(begin, end);
            for (const char* line_end; (line_end = ends_.find(line));) {
                if (!parse_line(line, line_end))
                    return std::move(error_);
                line = ends_.next_line(line_end);
            }
            held = static_cast<std::size_t>(end - line);
            std::memmove(buffer.data(), line, held);
        }
        ended_within_line_ = held > 0;
        if (held > 0 && !parse_line(buffer.data(), buffer.data() + held)) // the last line, without its line end
            return std::move(error_);
        return file_error();
    }

    /* Takes the row of the line [p, end), if it holds one; false, with error_ set, if the line is refused. */
    bool parse_line(const char* p, const char* end)
    {
        ++line_;
        std::size_t count = 0;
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
                return refuse("Not a number" + in_line() + ": " + quoted_token(token, p));
            case number_status::out_of_range:
                return refuse("Number out of range" + in_line() + ": " + quoted_token(token, p));
            }
            if (!sink_.put(value))
                return refuse("Failed to read file " + quoted(filename_) + ": it changed while it was read");
            ++count;
        }
        if (count == 0)
            return true; // an empty line, or blanks only
        if (row_ == 0) {
            width_ = count;
        } else if (count != width_) {
            return refuse("Wrong number of values" + in_line() + ": " + std::to_string(count) +
                          ", but the first row has " + std::to_string(width_));
        }
        if (row_ == max_rows_)
            return refuse("Too many rows in file " + quoted(filename_) + ": at most " + std::to_string(max_rows_) +
                          " can be read");
        ++row_;
        return true;
    }

    std::string in_line() const { return " in line " + std::to_string(line_) + " of file " + quoted(filename_); }

    /* Messages name the token; a token of a few megabytes is shortened. */
    static std::string quoted_token(const char* first, const char* last)
    {
        const std::size_t limit = 60;
        const std::size_t n = static_cast<std::size_t>(last - first);
        std::string text = "\"" + std::string(first, n < limit ? n : limit);
        return text + (n < limit ? "\"" : "...\"");
    }

    bool refuse(std::string message)
    {
        error_ = file_error(std::move(message));
        return false;
    }

    const std::string& filename_;
    Sink sink_;
    const std::size_t max_rows_;
    std::uint64_t line_;
    std::size_t row_;
    std::size_t width_;
    bool ended_within_line_ = false;
    line_ends ends_;
    file_error error_;
};

/* What the line parser will find in the byte range [begin, end) of a file, counted without parsing: the lines
 * ended by a line end, the rows, the values, the values of its first row, and the errno of a read error (0 for
 * none). Defined in piece_reader.cpp. */
struct range_counts {
    int read_errno = 0;
    std::uint64_t ended_lines = 0, rows = 0, values = 0, first_width = 0;
};
range_counts count_range(int fd, off_t begin, off_t end);

/* Finds where the first line after a given offset starts, from the bytes that follow it read buffer after
 * buffer: the file's bytes from `from` - 1 on, so that a line starting at `from` is found at once. A piece or
 * share of the file starts there, never between the '\r' and the '\n' of a line end. */
class line_start_finder {
public:
    /* Looks at the next n > 0 bytes: true, with `at` set to the offset in them where the line starts (n when
     * it starts right after them), once it is found. At the end of the file without it, the line (an empty
     * one) starts at the end. */
    bool find(const char* bytes, std::size_t n, std::size_t& at)
    {
        const bool after_cr = ends_.after_cr();
        const char* start = ends_.begin_buffer(bytes, bytes + n);
        if (after_cr) {
            at = static_cast<std::size_t>(start - bytes);
            return true;
        }
        const char* line_end = ends_.find(bytes);
        if (!line_end)
            return false;
        const char* next = ends_.next_line(line_end);
        at = static_cast<std::size_t>(next - bytes);
        return !ends_.after_cr(); // a '\r' as the last byte: the next byte decides
    }

private:
    line_ends ends_;
};

/* Reads the file of `fd` in pieces side by side, as settings.threads allows: false, touching nothing, when
 * the file is no regular file or too small to be worth splitting; else true, with `error` and `rows` exactly
 * as line_parser over the whole file would leave them. Throws std::bad_alloc when memory for the counts, the
 * buffers or the block of values cannot be had. Defined in piece_reader.cpp. */
bool read_in_pieces(int fd, const std::string& filename, const reader_settings& settings, text_matrix& rows,
                    file_error& error);

} // namespace text_matrix_detail

#endif
