/* What every rank of vexo_kmeans_mpi does together: agreeing on a failure, ending with one status, and
 * steps that must see the ranks one after the other.
 *
 * Every function here is collective over the communicator: all ranks call it, in the same order.
 */
#ifndef VEXO_MPI_COLLECTIVE_H
#define VEXO_MPI_COLLECTIVE_H

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

struct ranks {
    MPI_Comm comm = MPI_COMM_WORLD;
    int rank = 0;
    int size = 1;

    bool first() const { return rank == 0; }
    bool last() const { return rank == size - 1; }
};

ranks world();

/* Ends this process with `status` after MPI_Finalize. Every rank calls it with the same status. */
[[noreturn]] void finish(int status);

/* A failure one rank found. The failure with the smallest `order` wins (a file position, a point index: the one
 * a single process meets first); of equal orders the lowest rank's. */
struct failure {
    static constexpr std::uint64_t none = UINT64_MAX;
    enum class stream { error_line, output_text };

    std::uint64_t order = none;
    std::string message;
    int status = 1;
    stream where = stream::error_line; /* a line on standard error, or text on standard output as it stands */
    /* A failure of the rank's own (its memory, its reading of the file), not of the data: when the rank that
     * wins is not rank 0, the message names it and its host. */
    bool of_rank = false;

    bool failed() const { return order != none; }
};

/* Returns when no rank failed. Otherwise rank 0 prints the winning failure's message (a line on standard error,
 * or the core's text on standard output without a newline) and every rank ends with its status. */
void agree(const ranks& r, const failure& mine);

/* agree() with the same message on every rank that failed, for allocations and the like. */
void agree(const ranks& r, bool ok, const std::string& message, int status = 1,
           failure::stream where = failure::stream::error_line);

/* agree() for a failure of the rank's own: the message names the rank and its host when it is not rank 0. */
void agree_on_rank(const ranks& r, bool ok, const std::string& message, int status = 1,
                   failure::stream where = failure::stream::error_line);

/* This machine's name as MPI gives it. */
std::string host_name();
/* " on rank N (host H)" for any rank but rank 0, whose failures read as those of the single process. */
std::string on_rank(const ranks& r);

bool all_of(const ranks& r, bool mine);
bool any_of(const ranks& r, bool mine);
std::uint64_t min_of(const ranks& r, std::uint64_t mine);
std::uint64_t sum_of(const ranks& r, std::uint64_t mine);
/* The sum over the ranks before this one (0 on rank 0). */
std::uint64_t sum_before(const ranks& r, std::uint64_t mine);

/* Bytes sent, received and broadcast in pieces small enough for MPI's int counts. */
void send_bytes(const ranks& r, void* data, std::size_t bytes, int to);
void receive_bytes(const ranks& r, void* data, std::size_t bytes, int from);
void broadcast_bytes(const ranks& r, void* data, std::size_t bytes, int root);

/* Bitwise or of `count` doubles over all ranks: when every rank holds its own rows and zero bits elsewhere, every
 * rank ends with all rows bit for bit (a sum would turn -0 into +0). */
void combine_rows(const ranks& r, double* values, std::size_t count);

/* A piece of state that ranks hand on to each other. */
struct segment {
    void* data;
    std::size_t bytes;
};

/* Runs `step` on every rank in rank order, each on the state the rank before left: rank 0 first, then rank 1
 * on rank 0's result, and so on; afterwards every rank holds the last rank's state. This is how an arithmetic
 * whose order matters (incremental means, a running sum) runs across ranks exactly as it runs in one process. */
void in_rank_order(const ranks& r, std::initializer_list<segment> state, const std::function<void()>& step);
void in_rank_order(const ranks& r, const segment* state, std::size_t parts, const std::function<void()>& step);

#endif
