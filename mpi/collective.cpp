/*
 * Wraps the MPI calls that ranks make together: reductions to one shared answer, transfers cut
 * into pieces, steps run rank after rank, and a common way out on failure. Failures are first
 * reduced to a single winner, whose text is broadcast; rank 0 prints it and all ranks leave with
 * its status, so none is left waiting in a later call. Nothing is kept between calls, but the
 * ranks must enter them in step and with matching sizes.
 */
#include "collective.h"

#include "rank_roster.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

ranks world()
{
    ranks r;
    r.comm = MPI_COMM_WORLD;
    MPI_Comm_rank(r.comm, &r.rank);
    MPI_Comm_size(r.comm, &r.size);
    return r;
}

void finish(int status)
{
    job_ending();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    MPI_Finalize();
    std::exit(status);
}

void agree(const ranks& r, const failure& mine)
{
    const std::uint64_t order = min_of(r, mine.order);
    if (order == failure::none)
        return;
    // Ranks that do not hold the smallest order enter r.size, which is above any rank, so the
    // minimum is the lowest holder. With orders 7, 3, 3 the entries are 3, 1, 2 and rank 1 wins.
    int winner = mine.order == order ? r.rank : r.size;
    MPI_Allreduce(MPI_IN_PLACE, &winner, 1, MPI_INT, MPI_MIN, r.comm);

    /* A rank's own failure names the rank; the core's text on standard output stays as it is, the rank goes to a
     * line on standard error after it. */
    const bool output_text = mine.where == failure::stream::output_text;
    std::string message = mine.message;
    std::string place = mine.of_rank ? on_rank(r) : std::string();
    if (!output_text)
        message += place;
    int head[4] = {static_cast<int>(message.size()), mine.status, static_cast<int>(mine.where),
                   static_cast<int>(output_text ? place.size() : 0)};
    MPI_Bcast(head, 4, MPI_INT, winner, r.comm);
    // On the winner both resizes change nothing; elsewhere they make room for the bytes, which is
    // why the lengths travel first. An empty string causes no broadcast, on any rank.
    message.resize(static_cast<std::size_t>(head[0]));
    broadcast_bytes(r, &message[0], message.size(), winner);
    place.resize(static_cast<std::size_t>(head[3]));
    broadcast_bytes(r, &place[0], place.size(), winner);
    if (r.first()) {
        if (static_cast<failure::stream>(head[2]) == failure::stream::output_text) {
            std::printf("%s", message.c_str());
            std::fflush(stdout);
            if (!place.empty())
                std::cerr << "Failed" << place << std::endl;
        } else {
            std::cerr << message << std::endl;
        }
    }
    finish(head[1]);
}

namespace {

failure failure_if(bool ok, const std::string& message, int status, failure::stream where, bool of_rank)
{
    failure f;
    if (!ok) {
        // Every failing rank gets the same order, so the lowest failing rank is the one reported;
        // an ok rank keeps the default order, which loses to 0.
        f.order = 0;
        f.message = message;
        f.status = status;
        f.where = where;
        f.of_rank = of_rank;
    }
    return f;
}

} // namespace

void agree(const ranks& r, bool ok, const std::string& message, int status, failure::stream where)
{
    agree(r, failure_if(ok, message, status, where, false));
}

void agree_on_rank(const ranks& r, bool ok, const std::string& message, int status, failure::stream where)
{
    agree(r, failure_if(ok, message, status, where, true));
}

std::string host_name()
{
    char host[MPI_MAX_PROCESSOR_NAME] = "";
    int length = 0;
    MPI_Get_processor_name(host, &length);
    return std::string(host, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::string on_rank(const ranks& r)
{
    if (r.first())
        return "";
    return " on rank " + std::to_string(r.rank) + " (host " + host_name() + ")";
}

bool all_of(const ranks& r, bool mine)
{
    int v = mine ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_INT, MPI_LAND, r.comm);
    return v != 0;
}

bool any_of(const ranks& r, bool mine)
{
    int v = mine ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_INT, MPI_LOR, r.comm);
    return v != 0;
}

std::uint64_t min_of(const ranks& r, std::uint64_t mine)
{
    MPI_Allreduce(MPI_IN_PLACE, &mine, 1, MPI_UINT64_T, MPI_MIN, r.comm);
    return mine;
}

std::uint64_t sum_of(const ranks& r, std::uint64_t mine)
{
    MPI_Allreduce(MPI_IN_PLACE, &mine, 1, MPI_UINT64_T, MPI_SUM, r.comm);
    return mine;
}

std::uint64_t sum_before(const ranks& r, std::uint64_t mine)
{
    // Values 5, 2, 4 on three ranks give 0, 5, 7.
    std::uint64_t before = 0;
    MPI_Exscan(&mine, &before, 1, MPI_UINT64_T, MPI_SUM, r.comm);
    return r.first() ? 0 : before; /* MPI leaves rank 0's result undefined */
}

namespace {

const std::size_t piece = std::size_t(1) << 30;

// Needs done < bytes, or the unsigned difference wraps; the loops below guarantee it. For 2.5 GiB
// the pieces are 1, 1 and 0.5 GiB, each within an int.
int piece_size(std::size_t done, std::size_t bytes)
{
    return static_cast<int>(std::min(piece, bytes - done));
}

} // namespace

void send_bytes(const ranks& r, void* data, std::size_t bytes, int to)
{
    char* p = static_cast<char*>(data);
    // Both sides must pass the same byte count: they then cut the same pieces, and MPI keeps
    // messages of one sender and tag in order.
    for (std::size_t done = 0; done < bytes; done += piece)
        MPI_Send(p + done, piece_size(done, bytes), MPI_BYTE, to, 0, r.comm);
}

void receive_bytes(const ranks& r, void* data, std::size_t bytes, int from)
{
    char* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < bytes; done += piece)
        MPI_Recv(p + done, piece_size(done, bytes), MPI_BYTE, from, 0, r.comm, MPI_STATUS_IGNORE);
}

void broadcast_bytes(const ranks& r, void* data, std::size_t bytes, int root)
{
    char* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < bytes; done += piece)
        MPI_Bcast(p + done, piece_size(done, bytes), MPI_BYTE, root, r.comm);
}

void combine_rows(const ranks& r, double* values, std::size_t count)
{
    // MPI_BOR is not defined for floating-point types, so the values are reduced as 64-bit
    // integers.
    static_assert(sizeof(double) == sizeof(std::uint64_t), "doubles are 64 bits");
    // This limit counts doubles and hides the byte limit above: 2^28 elements are 2 GiB, but the
    // count handed to MPI still fits an int.
    const std::size_t piece = std::size_t(1) << 28;
    for (std::size_t done = 0; done < count; done += piece)
        MPI_Allreduce(MPI_IN_PLACE, values + done, static_cast<int>(std::min(piece, count - done)), MPI_UINT64_T,
                      MPI_BOR, r.comm);
}

void in_rank_order(const ranks& r, std::initializer_list<segment> state, const std::function<void()>& step)
{
    in_rank_order(r, state.begin(), state.size(), step);
}

void in_rank_order(const ranks& r, const segment* parts, std::size_t count, const std::function<void()>& step)
{
    if (r.size == 1) {
        step();
        return;
    }
    const segment* const end = parts + count;
    std::size_t total = 0;
    for (const segment* s = parts; s != end; ++s)
        total += s->bytes;
    std::vector<char> packed(total);
    auto pack = [&] {
        char* p = packed.data();
        for (const segment* s = parts; s != end; ++s) {
            std::memcpy(p, s->data, s->bytes);
            p += s->bytes;
        }
    };
    auto unpack = [&] {
        const char* p = packed.data();
        for (const segment* s = parts; s != end; ++s) {
            std::memcpy(s->data, p, s->bytes);
            p += s->bytes;
        }
    };
    // Blocks until the rank before has finished its step, so the step must not make a collective
    // call itself: later ranks would still be waiting here.
    if (!r.first()) {
        receive_bytes(r, packed.data(), total, r.rank - 1);
        unpack();
    }
    step();
    pack();
    if (!r.last())
        send_bytes(r, packed.data(), total, r.rank + 1);
    // The last rank's buffer is the final state. If the step adds 1, 2 and 3 to a sum on ranks 0
    // to 2, the sum is handed on as 1, then 3, and the broadcast gives all ranks 6.
    broadcast_bytes(r, packed.data(), total, r.size - 1);
    if (!r.last())
        unpack();
}
