/* A regular file read in pieces side by side, with the result of reading it in one go.
 *
 * The file is cut at line ends into pieces of nearly equal size. A first pass over every piece counts its
 * lines, rows and values and the length of its first row; from these counts each piece knows the number of
 * its first line and row, the width every row must have (that of the first row of the file) and the place of
 * its values in one block of exactly the file's values. A second pass parses each piece into its place with
 * the line parser of a one-thread reading, so every value and every message comes out as that reading makes
 * them, and the first piece that refused a line holds the first refused line of the file.
 */
#include "line_parser.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace text_matrix_detail {

namespace {

/* Bytes read at a time: up to 1 MiB, no more than the piece holds (tests cut files into tiny pieces). */
std::size_t buffer_bytes(off_t begin, off_t end)
{
    return static_cast<std::size_t>(std::min<off_t>(end - begin, off_t(1) << 20)) + 1;
}

/* One piece, [begin, end) of the file, with its counts and the outcome of its parsing. */
struct piece {
    off_t begin = 0, end = 0;

    // Counted in the first pass.
    int count_errno = 0;            // of a read error
    std::uint64_t ended_lines = 0;  // lines with their line end
    std::uint64_t rows = 0;         // lines holding a token
    std::uint64_t values = 0;       // tokens
    std::uint64_t first_width = 0;  // tokens of the first of those lines

    // Left by the second pass.
    file_error error;
    std::uint64_t parsed_lines = 0, parsed_rows = 0, parsed_values = 0;
    bool ended_within_line = false;
};

/* Whether byte c belongs to a token: neither blank nor a line end (whitespace is ' ' and 9 to 13). */
inline unsigned token_byte(unsigned char c)
{
    return c != ' ' && static_cast<unsigned char>(c - 9) > 4;
}

/* The tokens starting in [p, end) of one line (at most a buffer's length), where `in_token` tells whether the
 * byte before p belonged to a token, and is left telling it of the last byte. Written without branches for the
 * compiler to widen into vector instructions, which g++ does at -O2 only when asked. */
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
std::size_t token_starts(const unsigned char* p, const unsigned char* end, bool& in_token)
{
    if (p == end)
        return 0;
    std::size_t n = token_byte(p[0]) & !in_token;
    const std::size_t size = static_cast<std::size_t>(end - p);
    for (std::size_t i = 1; i < size; ++i)
        n += token_byte(p[i]) & (token_byte(p[i - 1]) ^ 1u);
    in_token = token_byte(end[-1]);
    return n;
}

/* Counts what the line parser will find in the piece: lines, rows, tokens and the tokens of its first row,
 * reading into `bytes` (not empty), whatever its size. */
void count_piece(int fd, piece& p, std::vector<char>& bytes)
{
    const std::size_t size = bytes.size();
    unsigned char* const data = reinterpret_cast<unsigned char*>(bytes.data());
    byte_source source(fd, p.begin, p.end);
    line_ends ends;
    bool in_token = false;
    std::uint64_t in_line = 0; // tokens of the line so far
    const auto end_row = [&] {
        if (in_line > 0 && p.rows++ == 0)
            p.first_width = in_line;
        p.values += in_line;
        in_line = 0;
    };
    for (;;) {
        const ssize_t n = source.read_some(bytes.data(), size);
        if (n < 0) {
            p.count_errno = errno;
            return;
        }
        if (n == 0)
            break;
        const char* const end = bytes.data() + n;
        for (const char* c = ends.begin_buffer(bytes.data(), end); c != end;) {
            const char* line_end = ends.find(c);
            in_line += token_starts(data + (c - bytes.data()), data + ((line_end ? line_end : end) - bytes.data()),
                                    in_token);
            if (!line_end)
                break;
            ++p.ended_lines;
            end_row();
            in_token = false;
            c = ends.next_line(line_end);
        }
    }
    end_row(); // a last line without its line end
}

} // namespace

range_counts count_range(int fd, off_t begin, off_t end)
{
    piece p;
    p.begin = begin;
    p.end = end;
    std::vector<char> bytes(buffer_bytes(begin, end));
    count_piece(fd, p, bytes);
    range_counts counts;
    counts.read_errno = p.count_errno;
    counts.ended_lines = p.ended_lines;
    counts.rows = p.rows;
    counts.values = p.values;
    counts.first_width = p.first_width;
    return counts;
}

namespace {

/* Parses the piece into its slot of the block, starting at the given line and row of the file, reading into
 * `bytes`. */
void parse_piece(int fd, const std::string& filename, std::size_t max_rows, piece& p, double* slot,
                 parse_start start, std::vector<char>& bytes)
{
    line_parser<values_slot> parser(filename, values_slot{slot, slot + p.values}, max_rows, start);
    byte_source source(fd, p.begin, p.end);
    p.error = parser.run(source, bytes);
    p.parsed_lines = parser.lines() - start.line;
    p.parsed_rows = parser.rows() - start.row;
    p.parsed_values = static_cast<std::uint64_t>(parser.sink().next - slot);
    p.ended_within_line = parser.ended_within_line();
}

/* The first offset at or after `from` where a line starts (or the end of the file); -1, with errno set, on a
 * read error. */
off_t line_start_from(int fd, off_t from, off_t size, std::vector<char>& buffer)
{
    if (from <= 0)
        return 0;
    byte_source source(fd, from - 1, size);
    line_start_finder finder;
    for (off_t at = from - 1;;) {
        const ssize_t n = source.read_some(buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        if (n == 0)
            return size;
        std::size_t start;
        if (finder.find(buffer.data(), static_cast<std::size_t>(n), start))
            return at + static_cast<off_t>(start);
        at += n;
    }
}

/* Runs work(0), ..., work(n - 1) side by side: work(0) on the calling thread, the others on threads of their
 * own; work a thread cannot be started for runs on the calling thread too. Once all are done, the exception
 * of the first work that threw (a failed allocation) is thrown on. */
template <typename Work>
void side_by_side(std::size_t n, const Work& work)
{
    std::vector<std::exception_ptr> failures(n);
    const auto guarded = [&work, &failures](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t started = 1;
    try {
        threads.reserve(n - 1);
        for (; started < n; ++started)
            threads.emplace_back(guarded, started);
    } catch (const std::exception&) {
        // No thread (or no memory for its handle) to be had: the calling thread takes the rest.
    }
    guarded(0);
    for (std::size_t i = started; i < n; ++i)
        guarded(i);
    for (std::thread& thread : threads)
        thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace

bool read_in_pieces(int fd, const std::string& filename, const reader_settings& settings, text_matrix& rows,
                    file_error& error)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const off_t size = info.st_size;
    const std::uint64_t min_piece = std::max<std::uint64_t>(settings.min_piece_bytes, 1);
    const std::uint64_t nof_pieces = std::min<std::uint64_t>(settings.threads, std::uint64_t(size) / min_piece);
    if (nof_pieces < 2)
        return false;

    std::vector<piece> pieces(static_cast<std::size_t>(nof_pieces));
    std::vector<char> buffer(std::size_t(64) << 10); // the cuts look no further than the next line end
    // Cut at the first line start at or after each even share; a line longer than a share leaves the pieces
    // it covers empty.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const off_t share = static_cast<off_t>(std::uint64_t(size) / nof_pieces * i);
        const off_t begin =
            pieces[i - 1].begin >= share ? pieces[i - 1].begin : line_start_from(fd, share, size, buffer);
        if (begin < 0) {
            error = read_failure(filename, errno);
            return true;
        }
        pieces[i].begin = pieces[i - 1].end = begin;
    }
    pieces.back().end = size;

    // Every piece's read buffer is had here, on the calling thread, and serves both passes. A thread that
    // allocates nothing takes no arena of its own from the allocator, each of which reserves 64 MiB of address
    // space: under an address-space cap, the threads' timing would otherwise decide whether the block of
    // values still fits, and the same file would be read or refused from one run to the next.
    std::vector<std::vector<char>> buffers(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        buffers[i].resize(buffer_bytes(pieces[i].begin, pieces[i].end));

    side_by_side(pieces.size(), [&](std::size_t i) { count_piece(fd, pieces[i], buffers[i]); });
    std::uint64_t nof_values = 0;
    std::size_t width = 0;
    for (const piece& p : pieces) {
        if (p.count_errno != 0) {
            error = read_failure(filename, p.count_errno);
            return true;
        }
        if (width == 0)
            width = static_cast<std::size_t>(p.first_width);
        nof_values += p.values;
    }

    std::vector<double> block;
    if (nof_values > block.max_size())
        throw std::bad_alloc(); // a 32-bit process and a file of billions of values
    block.resize(static_cast<std::size_t>(nof_values));

    // Where each piece starts in lines, rows and values. The counts of the pieces before a refused line are
    // exact (the file's own), and a piece beyond the row limit stops at it, so these sums need no check.
    std::vector<parse_start> starts(pieces.size());
    std::vector<double*> slots(pieces.size());
    std::uint64_t line = 0, row = 0, value = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        starts[i].line = line;
        starts[i].row = static_cast<std::size_t>(std::min<std::uint64_t>(row, settings.max_rows));
        starts[i].width = width;
        slots[i] = block.data() + value;
        line += pieces[i].ended_lines;
        row += pieces[i].rows;
        value += pieces[i].values;
    }
    side_by_side(pieces.size(), [&](std::size_t i) {
        parse_piece(fd, filename, settings.max_rows, pieces[i], slots[i], starts[i], buffers[i]);
    });

    // The first refusal in file order is the one a one-thread reading meets. A piece that parsed other
    // counts than it counted saw the file change between the two passes.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const piece& p = pieces[i];
        if (p.error) {
            error = p.error;
            return true;
        }
        const bool at_the_end = p.end == size; // only there may the last line lack its line end
        if (p.parsed_values != p.values || p.parsed_rows != p.rows ||
            (!at_the_end && (p.ended_within_line || p.parsed_lines != p.ended_lines))) {
            error = file_error("Failed to read file " + quoted(filename) + ": it changed while it was read");
            return true;
        }
    }
    rows.values.swap(block);
    rows.nof_rows = static_cast<std::size_t>(row);
    rows.width = width;
    return true;
}

} // namespace text_matrix_detail
