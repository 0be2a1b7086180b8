/* The main of both programs. */
#ifndef VEXO_PROGRAM_MAIN_H
#define VEXO_PROGRAM_MAIN_H

#include "file_error.h"

#include <cstdlib>
#include <iostream>
#include <new>

/* Ends the program after a failure: the error's line on standard error, then the line `hint` when it is not
 * null (for instance "Try vexo_assign --help"), and status 1. */
[[noreturn]] inline void exit_with(const file_error& error, const char* hint = nullptr)
{
    std::cerr << error.message() << std::endl;
    if (hint)
        std::cerr << hint << std::endl;
    std::exit(1);
}

/* Runs the program's `run` and turns a failed small allocation anywhere into a message and status 1; the big
 * blocks report their own failures with what they were for. */
inline int run_program(int (*run)(int, char**), int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory" << std::endl;
        return 1;
    }
}

#endif
