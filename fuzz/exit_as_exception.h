/* Forced-included into the text matrix reader when it is built for fuzzing or for replaying fuzz inputs:
 * the reader ends the process with exit(1) on a file it refuses, which would end the fuzzer too. Here an
 * exit called by the reader throws instead, so that the target sees a clean refusal and the reader's
 * objects are destroyed on the way out (a link-time wrap of exit cannot do that: exit is declared noexcept,
 * so no cleanup is compiled around its calls). */
#ifndef VEXO_EXIT_AS_EXCEPTION_H
#define VEXO_EXIT_AS_EXCEPTION_H

#include <cstdlib>

struct reader_exit {
    int status;
};

[[noreturn]] inline void reader_exit_throw(int status) { throw reader_exit{status}; }

namespace std {
using ::reader_exit_throw;
}

#define exit(status) reader_exit_throw(status)

#endif
