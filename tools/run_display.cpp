#include "run_display.h"

#include <iostream>

#include <unistd.h>

#include "kmeans_error_exit.h"
#include "lower_bounds_notice.h"
#include "memory.h"

progress_line* run_display::shown_ = nullptr;

run_display::run_display(unsigned nof_points, unsigned nclus)
    : line_(STDERR_FILENO), observer_{after_pass, without_lower_bounds, this, measured_end}, nof_points_(nof_points),
      nclus_(nclus)
{
    shown_ = &line_;
    before_kmeans_error_exit = erase_shown;  // the core's message must not land on the status line
}

run_display::~run_display()
{
    before_kmeans_error_exit = nullptr;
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

void run_display::measured_end(void* context, unsigned run, unsigned runs, run_end how, unsigned passes)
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
