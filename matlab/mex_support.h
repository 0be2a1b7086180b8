/* What both MEX gateways share: argument tests, the coordinate scan, and buffers owned by scope guards.
 *
 * This unit also defines kmeans_error() for the MEX deliverables: inside a host process a core failure must
 * not end the process, so the message is raised as a host error instead. The host unwinds that error as a C++
 * exception; every buffer the core and the gateways obtained is owned by a scope guard and released on the way.
 *
 * Every error raised carries an identifier "vexo:<what>" beside its message, so that a script's catch can tell
 * the failures apart; the help files list them.
 */
#ifndef VEXO_MEX_SUPPORT_H
#define VEXO_MEX_SUPPORT_H

#include "mex.h"

#include <cstddef>

#include "memory.h"
#include "run_options.h"

/* nof_elements zero-filled unsigned 32-bit values owned by the core's buffer (released when the owner goes out
 * of scope, exceptions included), or an empty owner when they cannot be had. */
vexo::buffer<unsigned> allocate_unsigned(std::size_t nof_elements);

/* Largest row or column count the core's unsigned 32-bit counts can hold. */
constexpr std::size_t max_count = 0xFFFFFFFFu;

/* Class double, real, two-dimensional: the data can be read as a column-major matrix of doubles... */
bool is_real_double_matrix(const mxArray* array);

/* ...once it is also stored full: a sparse array's data are not a column-major matrix. */
bool is_full(const mxArray* array);

/* Reads a count from a real, full, non-empty double scalar whose value is finite and from 0 up to below 2^32,
 * truncated toward zero (2.9 gives 2). Returns false, leaving *count alone, for anything else. */
bool read_count(const mxArray* array, unsigned* count);

enum class coordinate_scan { finite, not_finite, too_large };

/* Scans count doubles in storage order. not_finite when any is NaN or infinite (checked over the whole array
 * first), otherwise too_large when any magnitude exceeds limit, otherwise finite. */
coordinate_scan scan_coordinates(const double* data, std::size_t count, double limit);

/* Raises "Coordinate beyond +-<limit> in <where>: squared distances would overflow... abort" as a host error
 * (vexo:coordinateTooLarge). */
[[noreturn]] void raise_too_large(const char* where, double limit);

/* The threads a call may use (the VEXO_THREADS setting or the CPUs the process may run on); an unusable
 * setting is raised as a host error with its message (vexo:threadSetting). The core's threads never call the
 * host. */
unsigned call_threads();

/* Raises message as a host error with the identifier `id`; never returns. The message is shown as it is
 * (never read as a format). */
[[noreturn]] void raise_error(const char* id, const char* message);

/* Takes an interrupt (Ctrl-C) that the host holds pending: the host's own interrupt is raised, which unwinds
 * through the core and the gateway as a host error does, and the session returns to its prompt. Called on the
 * host's thread only. Octave's MEX interface lets a module take it; where the host offers no such test
 * (MATLAB's documented MEX API has none) this does nothing and a call runs to its end. */
void take_pending_interrupt();

/* An observer for the core that takes a pending interrupt after every pass of every run. */
const vexo::progress_observer* interrupt_observer();

#endif
