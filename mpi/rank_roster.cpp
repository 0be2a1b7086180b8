#include "rank_roster.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>

namespace {

/* The block whose failed mapping MPI's start-up passes over in silence: a peer's shared-memory segment (4 MiB
 * and a header), with a page to spare. When it cannot be had, every rank spins in the first collective. A
 * thread's stack is not counted: a rank whose start-up made its threads has had their stacks, and counting them
 * refused small jobs that run (eight ranks under 120 MB each). */
std::uint64_t largest_start_block()
{
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (std::uint64_t(4) << 20) + 2 * page;
}

/* The most address space this process has held, from /proc/self/status; 0 when it cannot be read. */
std::uint64_t peak_address_space()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmPeak: %llu kB", &kb) == 1)
            break;
    std::fclose(status);
    return static_cast<std::uint64_t>(kb) * 1024;
}

std::string megabytes(std::uint64_t bytes)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << static_cast<double>(bytes) / 1e6 << " MB";
    return text.str();
}

/* What the handler of SIGTERM needs, made before it is installed and never changed after. */
struct local_peer {
    pid_t pid;
    int rank;
    std::string lost_line; /* "Lost rank N (host H): ...\n" */
};
std::vector<local_peer> peers_here; /* the other ranks of this machine, in rank order */
int own_rank = 0;
std::atomic<bool> ending{false};

/* Whether process `pid` still runs: it exists and is not a zombie. Async-signal-safe. */
bool runs(pid_t pid)
{
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    /* "pid (name) S ...": the state follows the last ')' */
    const char* close_paren = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (text[i] == ')')
            close_paren = text + i;
    if (!close_paren || close_paren + 2 >= text + got)
        return true;
    const char state = close_paren[2];
    return state != 'Z' && state != 'X';
}

extern "C" void on_termination(int signal, siginfo_t* info, void*)
{
    const int error = errno;
    const bool from_launcher = info != nullptr && info->si_pid == getppid();
    if (!ending.load() && from_launcher) {
        /* The launcher ends the job once a rank is gone. The lowest rank of this machine that still runs names
         * the ranks of this machine that do not; the others only look. */
        bool lowest = true;
        for (const local_peer& peer : peers_here)
            if (peer.rank < own_rank && runs(peer.pid))
                lowest = false;
        bool any_lost = false;
        for (const local_peer& peer : peers_here) {
            if (runs(peer.pid))
                continue;
            any_lost = true;
            if (lowest) {
                const char* text = peer.lost_line.c_str();
                std::size_t left = peer.lost_line.size();
                while (left > 0) {
                    const ssize_t put = write(STDERR_FILENO, text, left);
                    if (put <= 0)
                        break;
                    text += put;
                    left -= static_cast<std::size_t>(put);
                }
            }
        }
        /* A rank the launcher ends stays until the launcher kills it (a few seconds at most), so that the ranks
         * of its machine that look after it still find it running and report only the ranks really lost. */
        (void)any_lost;
        if (!peers_here.empty())
            sleep(5);
    }
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    errno = error;
    raise(signal);
}

} // namespace

void check_room_after_start(const ranks& r)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    const std::uint64_t peak = peak_address_space();
    if (peak == 0 || peak + largest_start_block() <= static_cast<std::uint64_t>(limit.rlim_cur))
        return;
    const std::uint64_t room = static_cast<std::uint64_t>(limit.rlim_cur) > peak ? limit.rlim_cur - peak : 0;
    std::cerr << "Not enough memory" << on_rank(r) << ": MPI's start-up came within " << megabytes(room)
              << " of the address-space limit of " << megabytes(limit.rlim_cur)
              << ", so some of its blocks may not have been had" << std::endl;
    MPI_Abort(r.comm, 1);
}

rank_roster gather_roster(const ranks& r)
{
    const std::size_t size = static_cast<std::size_t>(r.size);
    std::vector<char> names(size * MPI_MAX_PROCESSOR_NAME);
    std::string mine = host_name();
    mine.resize(MPI_MAX_PROCESSOR_NAME - 1);
    MPI_Allgather(mine.c_str(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR, names.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
                  r.comm);
    long pid = static_cast<long>(getpid());
    std::vector<long> pids(size);
    MPI_Allgather(&pid, 1, MPI_LONG, pids.data(), 1, MPI_LONG, r.comm);
    rank_roster roster;
    for (std::size_t k = 0; k < size; ++k) {
        roster.hosts.emplace_back(names.data() + k * MPI_MAX_PROCESSOR_NAME);
        roster.pids.push_back(static_cast<pid_t>(pids[k]));
    }
    return roster;
}

void report_lost_ranks(const ranks& r, const rank_roster& roster)
{
    own_rank = r.rank;
    for (int k = 0; k < r.size; ++k)
        if (k != r.rank && roster.same_host(k, r.rank))
            peers_here.push_back({roster.pids[static_cast<std::size_t>(k)], k,
                                  "Lost rank " + std::to_string(k) + " (host " +
                                      roster.hosts[static_cast<std::size_t>(k)] +
                                      "): its process ended before the job was done\n"});
    struct sigaction watch = {};
    watch.sa_sigaction = on_termination;
    watch.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&watch.sa_mask);
    struct sigaction previous;
    /* A job started with SIGTERM ignored keeps it so. */
    if (sigaction(SIGTERM, nullptr, &previous) == 0 && !(previous.sa_flags & SA_SIGINFO) &&
        previous.sa_handler == SIG_IGN)
        return;
    sigaction(SIGTERM, &watch, nullptr);
}

void job_ending()
{
    ending.store(true);
}
