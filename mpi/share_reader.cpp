#undef NDEBUG
#include "share_reader.h"

#include "line_parser.h"
#include "text_matrix.h"

#include <algorithm>
#include <cassert>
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
 * next line end (the file size when there is none). */
bool line_start_from(int fd, std::uint64_t at, std::uint64_t file_size, std::uint64_t& start)
{
    start = file_size;
    if (at == 0 || at >= file_size) {
        start = at == 0 ? 0 : file_size;
        return true;
    }
    line_start_finder finder;
    return scan(fd, at - 1, file_size, [&](const char* bytes, std::size_t n, std::uint64_t offset) {
        std::size_t found;
        if (!finder.find(bytes, n, found))
            return true;
        start = offset + found;
        return false;
    });
}

/* A hash of the bytes of one piece of a file, keyed by the piece's place: accidental differences between two
 * copies (lines reordered, a byte changed) give another value, sums of pieces included. */
std::uint64_t mixed(std::uint64_t x)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * 0x9FB21C651E98DF25u;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t piece_hash(const char* bytes, std::size_t n, std::uint64_t index)
{
    std::uint64_t h = mixed(index ^ 0x9E3779B97F4A7C15u) ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = mixed(h ^ word) + word;
    }
    std::uint64_t tail = static_cast<std::uint64_t>(n - i) << 56;
    std::memcpy(&tail, bytes + i, n - i);
    return mixed(mixed(h ^ tail) + 0xD6E8FEB86659FD93u);
}

/* What a rank tells the others of the copy of the data file it opened. */
struct copy_record {
    std::uint64_t device, inode, size;
    char host[MPI_MAX_PROCESSOR_NAME];
};

/* The ranks of one host that opened one file (device and inode) read one copy. Where the ranks read several
 * copies (the file copied to every machine), every copy is hashed whole, each by its own ranks, a share of its
 * pieces each, and every copy must be the one rank 0 reads: a copy with lines in another order would give
 * status 0 and another result. With one copy nothing is read. */
void check_one_copy(const ranks& r, int fd, const struct stat& info, const std::string& filename)
{
    const std::size_t size = static_cast<std::size_t>(r.size);
    std::vector<copy_record> all(size);
    copy_record mine = {};
    mine.device = static_cast<std::uint64_t>(info.st_dev);
    mine.inode = static_cast<std::uint64_t>(info.st_ino);
    mine.size = static_cast<std::uint64_t>(info.st_size);
    const std::string host = host_name();
    std::memcpy(mine.host, host.data(), std::min<std::size_t>(host.size(), sizeof mine.host - 1));
    const int record_bytes = static_cast<int>(sizeof mine);
    MPI_Allgather(&mine, record_bytes, MPI_BYTE, all.data(), record_bytes, MPI_BYTE, r.comm);
    /* Every rank's copy, named by the lowest rank that reads it. */
    std::vector<int> copy_of(size);
    for (std::size_t k = 0; k < size; ++k) {
        copy_of[k] = static_cast<int>(k);
        for (std::size_t j = 0; j < k; ++j)
            if (all[j].device == all[k].device && all[j].inode == all[k].inode &&
                std::strncmp(all[j].host, all[k].host, sizeof mine.host) == 0) {
                copy_of[k] = copy_of[j];
                break;
            }
    }
    if (std::all_of(copy_of.begin(), copy_of.end(), [](int c) { return c == 0; }))
        return;

    const int copy = copy_of[static_cast<std::size_t>(r.rank)];
    std::uint64_t readers = 0, before = 0;
    for (int k = 0; k < r.size; ++k) {
        if (copy_of[static_cast<std::size_t>(k)] != copy)
            continue;
        ++readers;
        if (k < r.rank)
            ++before;
    }
    const std::uint64_t piece = std::uint64_t(1) << 20;
    const std::uint64_t pieces = (mine.size + piece - 1) / piece;
    std::vector<char> buffer(static_cast<std::size_t>(std::min(piece, std::max<std::uint64_t>(mine.size, 1))));
    std::uint64_t sum = 0;
    bool ok = true;
    for (std::uint64_t p = pieces * before / readers; ok && p < pieces * (before + 1) / readers; ++p) {
        const std::size_t n = static_cast<std::size_t>(std::min(piece, mine.size - p * piece));
        ok = read_exactly(fd, buffer.data(), n, p * piece);
        if (ok)
            sum += piece_hash(buffer.data(), n, p);
    }
    agree_on_rank(r, ok, read_failure(filename, errno).message());

    std::vector<std::uint64_t> sums(size);
    MPI_Allgather(&sum, 1, MPI_UINT64_T, sums.data(), 1, MPI_UINT64_T, r.comm);
    const auto copy_sum = [&](int c) {
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < size; ++k)
            if (copy_of[k] == c)
                total += sums[k];
        return total;
    };
    const bool same = mine.size == all[0].size && copy_sum(copy) == copy_sum(0);
    failure differs;
    if (!same && copy == r.rank) {
        differs.order = 0;
        differs.message = "Failed to read file " + quoted(filename) + on_rank(r) +
                          ": its copy differs from the one rank 0 reads (host " + std::string(all[0].host) +
                          "), and every rank must read the same data";
    }
    agree(r, differs);
}

} // namespace

void read_share(const ranks& r, const std::string& filename, share& out, std::size_t max_rows)
{
    out = share();
    /* Not blocking on a pipe without a writer: a pipe is refused below. */
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    const bool opened = fd >= 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    agree(r, opened, "Failed to open file " + quoted(filename) + " for reading" + on_rank(r) + ".");
    /* A pipe, socket or terminal has no positions to cut into shares; vexo_kmeans reads one as a stream. */
    const bool positioned = lseek(fd, 0, SEEK_CUR) >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    agree(r, positioned,
          "Failed to read file " + quoted(filename) + on_rank(r) +
              ": it is a pipe or terminal, and the ranks read their shares of the data file by position");
    check_one_copy(r, fd, info, filename);

    /* Every rank cuts the size rank 0 sees, so that the ranges tile one file. */
    std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
    MPI_Bcast(&file_size, 1, MPI_UINT64_T, 0, r.comm);
    const auto boundary = [&](int k) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(file_size) * static_cast<unsigned>(k) /
                                          static_cast<unsigned>(r.size));
    };

    /* The lines of this rank: those starting in its byte range, [begin, end) at line starts, counted first as
     * the single process counts the pieces of a file it reads on threads. */
    std::uint64_t begin = 0, end = 0;
    bool ok = line_start_from(fd, boundary(r.rank), file_size, begin) &&
              line_start_from(fd, boundary(r.rank + 1), file_size, end);
    int read_error = errno;
    range_counts counts;
    if (ok) {
        counts = count_range(fd, static_cast<off_t>(begin), static_cast<off_t>(end));
        ok = counts.read_errno == 0;
        read_error = counts.read_errno;
    }

    /* Where this rank's lines and rows start in the file, and the width of the file's first row. */
    const std::uint64_t lines_before = sum_before(r, counts.ended_lines);
    const std::uint64_t rows_before = sum_before(r, counts.rows);
    std::vector<std::uint64_t> widths(static_cast<std::size_t>(r.size));
    std::uint64_t mine = counts.first_width;
    MPI_Allgather(&mine, 1, MPI_UINT64_T, widths.data(), 1, MPI_UINT64_T, r.comm);
    std::uint64_t file_width = 0, width_before = 0;
    for (int k = 0; k < r.size && file_width == 0; ++k) {
        file_width = widths[static_cast<std::size_t>(k)];
        if (k < r.rank)
            width_before = file_width;
    }

    /* Failures in the order a single process meets them: a read error while counting, the block of values, then
     * the first refused line of the file. */
    failure mine_failure;
    const auto fail = [&](std::uint64_t order, const file_error& error, bool of_rank) {
        mine_failure.order = order;
        mine_failure.message = error.message();
        mine_failure.of_rank = of_rank;
    };
    const std::uint64_t block_order = 1, line_order = 2; /* + the line's number */
    if (!ok)
        fail(0, read_failure(filename, read_error), true);
    if (ok) {
        /* The share's values in one block of exactly their number, had before any row is parsed. */
        try {
            if (counts.values > out.values.max_size())
                throw std::bad_alloc();
            out.values.resize(static_cast<std::size_t>(counts.values));
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (const std::length_error&) {
            ok = false;
        }
        if (!ok)
            fail(block_order, memory_failure(filename, 0), true);
    }
    if (ok) {
        /* The reader's own line parser, told where in the file the share starts: line and row numbers, the
         * first row's width, the row limit and every message are those of reading the whole file. */
        const parse_start start{lines_before, static_cast<std::size_t>(std::min<std::uint64_t>(rows_before, max_rows)),
                                static_cast<std::size_t>(width_before)};
        double* const slot = out.values.data();
        line_parser<values_slot> parser(filename, values_slot{slot, slot + out.values.size()}, max_rows, start);
        byte_source source(fd, static_cast<off_t>(begin), static_cast<off_t>(end));
        file_error error = parser.run(source);
        out.nof_rows = parser.rows() - start.row;
        /* A refused line is the file's; a read error, memory or a file that changed under this rank is the
         * rank's own. */
        const auto starts_with = [&](const char* text) { return error.message().rfind(text, 0) == 0; };
        bool of_rank = error && (starts_with("Failed to read file ") || starts_with("Not enough memory to read file "));
        if (!error && (out.nof_rows != counts.rows ||
                       static_cast<std::uint64_t>(parser.sink().next - slot) != counts.values)) {
            error = file_error("Failed to read file " + quoted(filename) + ": it changed while it was read");
            of_rank = true;
        }
        if (error)
            fail(line_order + parser.lines(), error, of_rank);
    }
    out.first_row = rows_before;
    close(fd);
    agree(r, mine_failure);

    out.total_rows = sum_of(r, out.nof_rows);
    out.width = static_cast<std::size_t>(file_width);
    agree(r, out.total_rows > 0, "No points read from file " + quoted(filename));
    assert(out.total_rows <= max_rows);
}
