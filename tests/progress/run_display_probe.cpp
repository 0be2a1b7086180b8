// vexo_kmeans's run display with a status line shown when the core fails: the programs' error path must
// erase the line before the core's message (test_program_terminal.py reads the terminal).
#include <unistd.h>

#include "run_display.h"
#include "kmeans_steps.h"

int main()
{
    run_display display(10, 2);
    usleep(300000);  // past the first redraw interval, so that the line is drawn
    const vexo::progress_observer* observer = display.observer();
    observer->after_pass(observer->context, 0, 1, 4, 7);
    kmeans_error("Failed to allocate mem for the probe\n");
}
