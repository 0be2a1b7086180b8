/* The main of both programs. */
#ifndef VEXO_PROGRAM_MAIN_H
#define VEXO_PROGRAM_MAIN_H

#include <iostream>
#include <new>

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
