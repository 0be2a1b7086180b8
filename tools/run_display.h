/* What vexo_kmeans shows while it clusters: the status line on a terminal standard error (progress_line) and,
 * on any standard error, the notice of the first run that goes without lower bounds (lower_bounds_notice) and
 * that of every run ended by a measured rule (measured_end_notice). */
#ifndef VEXO_RUN_DISPLAY_H
#define VEXO_RUN_DISPLAY_H

#include <cstdint>

#include "progress_line.h"
#include "run_options.h"

/* Lives around one kmeans call: hand observer() to the run options, call erase() as soon as the call returns.
 * While it lives, the programs' error path erases the status line before the core's message, and on a
 * terminal a hangup, interrupt, quit or termination signal erases it before it ends the program as it would
 * have (a signal the program was told to ignore stays ignored). Not thread-safe: one at a time, driven from
 * the thread that calls kmeans. */
class run_display {
public:
    run_display(unsigned nof_points, unsigned nclus);
    ~run_display();
    run_display(const run_display&) = delete;
    run_display& operator=(const run_display&) = delete;

    const vexo::progress_observer* observer() const { return &observer_; }
    void erase() { line_.erase(); }

private:
    static void after_pass(void* context, unsigned run, unsigned runs, unsigned pass, unsigned changes);
    static void without_lower_bounds(void* context, unsigned run, unsigned runs, std::uint64_t bytes);
    static void measured_end(void* context, unsigned run, unsigned runs, vexo::run_ending how, unsigned passes);
    static void erase_shown();

    static progress_line* shown_;
    bool signals_caught_[4] = {};
    progress_line line_;
    const vexo::progress_observer observer_;
    unsigned nof_points_, nclus_;
    bool noticed_ = false;
};

#endif
