#include "progress_line.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

std::string format_progress(unsigned run, unsigned nof_runs, unsigned pass, unsigned long long changed,
                            double seconds)
{
    char text[160];
    std::snprintf(text, sizeof text, "run %u of %u, pass %u, %llu point%s changed, %.1f s", run, nof_runs, pass,
                  changed, changed == 1 ? "" : "s", seconds);
    return text;
}

std::atomic<int> progress_line::shown_fd_{-1};

namespace {
const char erase_sequence[] = "\r\033[K";
}

double progress_line::monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The start counts as the last drawing, so updates within the first min_interval show nothing.
progress_line::progress_line(int fd, clock_fn clock)
    : fd_(fd), enabled_(isatty(fd) == 1), clock_(clock), start_(clock()), last_drawn_(start_)
{
}

progress_line::~progress_line()
{
    erase();
}

void progress_line::update(unsigned run, unsigned nof_runs, unsigned pass, unsigned long long changed)
{
    if (!enabled_)
        return;
    const double now = clock_();
    if (now - last_drawn_ < min_interval)
        return;
    last_drawn_ = now;
    std::string text = format_progress(run, nof_runs, pass, changed, now - start_);
    // A line longer than the terminal would wrap, and erasing would clear only its last row.
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
        text.resize(size.ws_col - 1u);
    shown_fd_.store(fd_); // before the first byte: a signal during the write erases what reached the screen
    shown_ = true;
    write_all("\r" + text + "\033[K");
}

void progress_line::erase()
{
    if (!shown_)
        return;
    write_all(erase_sequence);
    shown_fd_.store(-1); // after the write: a signal before it is over erases once more, which shows nothing
    shown_ = false;
}

void progress_line::erase_for_signal()
{
    const int fd = shown_fd_.exchange(-1);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, erase_sequence, sizeof erase_sequence - 1);
        (void)written; // nothing more to be done about a terminal that takes nothing now
    }
}

void progress_line::write_all(const std::string& bytes)
{
    // A status line is a courtesy: a terminal that cannot take it (closed, full) costs the run nothing.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written also ends the loop, which could otherwise spin forever.
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}
