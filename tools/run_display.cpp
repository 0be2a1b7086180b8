#include "run_display.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iostream>

#include <unistd.h>

#include "kmeans_error_exit.h"
#include "lower_bounds_notice.h"
#include "memory.h"

progress_line* run_display::shown_ = nullptr;

namespace {

/* The signals that end the program, and what they did before the status line took them. */
const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
struct sigaction previous_actions[4];
static_assert(sizeof ending_signals / sizeof ending_signals[0] == 4, "one previous action and flag each");

extern "C" void erase_line_and_end(int signal)
{
    const int error = errno;
    progress_line::erase_for_signal();
    for (std::size_t i = 0; i < 4; ++i)
        if (ending_signals[i] == signal)
            sigaction(signal, &previous_actions[i], nullptr);
    errno = error;
    raise(signal); // blocked until this handler returns, then taken as before
}

bool is_ignored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

} // namespace

run_display::run_display(unsigned nof_points, unsigned nclus)
    : line_(STDERR_FILENO), observer_{after_pass, without_lower_bounds, this, measured_end}, nof_points_(nof_points),
      nclus_(nclus)
{
    shown_ = &line_;
    vexo::before_kmeans_error_exit = erase_shown;  // the core's message must not land on the status line
    if (!line_.enabled())
        return;  // no line, and the signals keep their ways
    struct sigaction erase = {};
    erase.sa_handler = erase_line_and_end;
    erase.sa_flags = SA_RESTART;
    sigemptyset(&erase.sa_mask);
    for (int signal : ending_signals)
        sigaddset(&erase.sa_mask, signal);
    for (std::size_t i = 0; i < 4; ++i)
        signals_caught_[i] = sigaction(ending_signals[i], nullptr, &previous_actions[i]) == 0 &&
                             !is_ignored(previous_actions[i]) &&  // nohup's hangups stay ignored
                             sigaction(ending_signals[i], &erase, nullptr) == 0;
}

run_display::~run_display()
{
    for (std::size_t i = 0; i < 4; ++i)
        if (signals_caught_[i])
            sigaction(ending_signals[i], &previous_actions[i], nullptr);
    vexo::before_kmeans_error_exit = nullptr;
    shown_ = nullptr;
}

void run_display::after_pass(void* context, unsigned run, unsigned runs, unsigned pass, unsigned changes)
{
    // The core counts runs and passes from 0, the line from 1.
    static_cast<run_display*>(context)->line_.update(run + 1, runs, pass + 1, changes);
}

void run_display::without_lower_bounds(void* context, unsigned, unsigned, std::uint64_t bytes)
{
    run_display& d = *static_cast<run_display*>(context);
    if (d.noticed_)
        return;  // once per program run, not once per restart
    d.noticed_ = true;
    unsigned long long available = 0;
    const bool known = vexo::available_memory(&available);
    d.line_.erase();
    std::cerr << lower_bounds_notice(bytes, d.nof_points_, d.nclus_, known ? &available : nullptr) << std::endl;
}

void run_display::measured_end(void* context, unsigned run, unsigned runs, vexo::run_ending how, unsigned passes)
{
    run_display& d = *static_cast<run_display*>(context);
    d.line_.erase();
    std::cerr << measured_end_notice(run, runs, how, passes) << std::endl;
}

void run_display::erase_shown()
{
    if (shown_)
        shown_->erase();
}
