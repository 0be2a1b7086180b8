/* How many threads one call of the core may use.
 *
 * By default, the CPUs the process may run on: its affinity mask, lowered to a cgroup CPU quota where one is
 * set (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us; a fractional quota is rounded up), and never less
 * than 1. The environment variable VEXO_THREADS, when set, replaces that default with a decimal count from 1 to
 * max_thread_count. Results never depend on the count; it only decides how much of the machine a call uses.
 *
 * Nothing here ends the process or calls a host: an unusable setting comes back as 0 with a message, so that a
 * program prints "Error: " and the message, and a MEX gateway raises it as its error.
 */
#ifndef VEXO_THREAD_COUNT_H
#define VEXO_THREAD_COUNT_H

#include <cstddef>
#include <string>

namespace vexo {

/* The largest count VEXO_THREADS accepts. */
constexpr unsigned max_thread_count = 1024;

/* The thread count of a call: VEXO_THREADS if it is set, the default otherwise. Returns 0 and sets *message
 * (when message is not null) if VEXO_THREADS is set to an unusable value; the message names the variable and
 * the value and ends without a period or newline. */
unsigned configured_thread_count(std::string* message);

/* The value of a VEXO_THREADS setting: a decimal count 1..max_thread_count, digits only (leading zeros allowed).
 * Anything else (empty, 0, a sign, blanks, other characters, a larger count) returns 0 and sets *message. */
unsigned parse_thread_count(const char* text, std::string* message);

/* The CPUs this process may run on, lowered to its cgroup CPU quota; 1 to max_thread_count. */
unsigned default_thread_count();

/* The CPU limit of a quota of `quota` time units per `period` units, rounded up; 0 for no limit (a quota that
 * is not positive, or a period that is not). */
unsigned cpu_quota_limit(long long quota, long long period);

/* The CPU limit stated by the text of a cgroup v2 cpu.max file ("max 100000", "150000 100000"); 0 for none or
 * for text that does not have that form. */
unsigned cpu_max_limit(const char* text);

/* The threads worth starting for n_items items when no thread should get fewer than min_chunk of them:
 * at most `threads`, at least 1. Small problems run on fewer threads; results never depend on it. */
unsigned threads_for_items(unsigned threads, std::size_t n_items, std::size_t min_chunk);

/* The least share of a pass's work, counted as points * centers * dims, that pays for one more thread's
 * wake-ups and hand-offs. */
constexpr unsigned long long min_work_per_thread = 1ULL << 12;

/* The threads worth starting for a pass over `points` points, `centers` centers, `dims` coordinates: those of
 * threads_for_items, and no more than one per min_work of points * centers * dims (0: no such bound). A
 * decision from the problem's size alone, so the same problem always takes the same path; results never
 * depend on it. */
unsigned threads_for_problem(unsigned threads, std::size_t points, std::size_t centers, std::size_t dims,
                             std::size_t min_chunk, unsigned long long min_work);

} // namespace vexo

#endif
