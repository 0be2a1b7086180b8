/* The main of both programs, and the check of their standard output that vexo_kmeans_mpi shares. */
#ifndef VEXO_PROGRAM_MAIN_H
#define VEXO_PROGRAM_MAIN_H

#include "file_error.h"
#include "thread_count.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

/* Ends the program after a failure: the error's line on standard error, then the line `hint` when it is not
 * null (for instance "Try vexo_assign --help"), and status 1. */
[[noreturn]] inline void exit_with(const file_error& error, const char* hint = nullptr)
{
    std::cerr << error.message() << std::endl;
    if (hint)
        std::cerr << hint << std::endl;
    std::exit(1);
}

/* The threads the program may use: the VEXO_THREADS setting or the CPUs it may run on. An unusable setting
 * ends the program with "Error: " and the message on standard error, and status 1; it is not a mistake of the
 * command line, so no hint follows. */
inline unsigned program_threads()
{
    std::string message;
    const unsigned threads = vexo::configured_thread_count(&message);
    if (threads == 0) {
        std::cerr << "Error: " << message << std::endl;
        std::exit(1);
    }
    return threads;
}

/* Whether every line written to standard output reached it. When one did not (a full disk, a closed
 * descriptor), the message says so on standard error and false is returned: the lost lines may be the result
 * the caller wanted, such as the sum of squared errors, so a completed run then ends with status 1. */
inline bool standard_output_written()
{
    if (std::cout << std::flush)
        return true;
    std::cerr << "Failed to write standard output" << std::endl;
    return false;
}

/* A standard output whose reader has gone (vexo_kmeans ... | head -1) makes writes fail with EPIPE, a lost
 * console line like any other, instead of ending the program by SIGPIPE before its file is written. */
inline void ignore_closed_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

/* Runs the program's `run` and turns a failed small allocation anywhere into a message and status 1; the big
 * blocks report their own failures with what they were for. A completed run whose lines did not all reach
 * standard output, a closed pipe included, ends with status 1 too (standard_output_written). */
inline int run_program(int (*run)(int, char**), int argc, char** argv)
{
    ignore_closed_pipes();
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory" << std::endl;
        return 1;
    }
    if (status == 0 && !standard_output_written())
        return 1;
    return status;
}

#endif
