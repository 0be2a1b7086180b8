/* A status line on a terminal: "run 1 of 3, pass 12, 4817 points changed, 12.3 s", redrawn in place at most
 * four times a second and erased before the caller prints its next line. On anything that is not a terminal
 * (a file, a pipe, /dev/null) it writes nothing at all, so redirected output stays exactly as it was.
 *
 * Not thread-safe: update and erase are called from one thread (the one that prints the other lines). A
 * handler of a signal that ends the program may call erase_for_signal on any thread. */
#ifndef VEXO_PROGRESS_LINE_H
#define VEXO_PROGRESS_LINE_H

#include <atomic>
#include <string>

/* The status text itself, without line control: "run R of N, pass P, C points changed, S.s s". */
std::string format_progress(unsigned run, unsigned nof_runs, unsigned pass, unsigned long long changed,
                            double seconds);

class progress_line {
public:
    /* Seconds on a monotonic clock; replaceable for tests. */
    using clock_fn = double (*)();
    static double monotonic_seconds();

    /* Shows the line on fd only when fd is a terminal. The elapsed time counts from here. */
    explicit progress_line(int fd, clock_fn clock = monotonic_seconds);
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    bool enabled() const { return enabled_; }

    /* The state after a pass (run counts from 1). Drawn when at least 0.25 s have passed since the start or
     * since the last drawing, so a run shorter than that never flashes a line. */
    void update(unsigned run, unsigned nof_runs, unsigned pass, unsigned long long changed);

    /* Removes the line (carriage return, clear to end of line) if one is shown; the next update draws again. */
    void erase();

    /* Removes the line shown by any progress_line, if one is shown: async-signal-safe (one write(2)), for the
     * handler of a signal that ends the program, so that the shell's prompt does not land on the line. */
    static void erase_for_signal();

    static constexpr double min_interval = 0.25;

private:
    /* The descriptor of the line on screen, -1 while none is shown; read by signal handlers. */
    static std::atomic<int> shown_fd_;
    static_assert(std::atomic<int>::is_always_lock_free, "signal handlers read it");

    void write_all(const std::string& bytes);

    int fd_;
    bool enabled_;
    bool shown_ = false;
    clock_fn clock_;
    double start_;
    double last_drawn_;
};

#endif
