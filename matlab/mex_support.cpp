#include "mex_support.h"

#include "thread_count.h"
#include "kmeans_steps.h"

#include <cmath>
#include <cstdio>
#include <string>

#if defined(HAVE_OCTAVE)  // defined by Octave's mex.h
#include "quit.h"
#endif

/* The host error unwinds through the core, whose scope guards release its buffers. Every failure the core
 * reports here is an allocation it could not make (the gateways refuse a cluster count of 0 before). */
void kmeans_error(const char* message) {
    raise_error("vexo:outOfMemory", message);
}

/* A loop, not a return: mexErrMsgIdAndTxt is not declared as ending the call, and this function must never
 * return to the core. */
void raise_error(const char* id, const char* message) {
    for (;;) mexErrMsgIdAndTxt(id, "%s", message);
}

void take_pending_interrupt() {
#if defined(HAVE_OCTAVE)
    octave_quit();  // throws Octave's interrupt exception when Ctrl-C is pending
#endif
}

namespace {

void interrupt_after_pass(void*, unsigned, unsigned, unsigned, unsigned) {
    take_pending_interrupt();
}

const vexo::progress_observer interrupt_taker = {interrupt_after_pass, nullptr, nullptr};

}  // namespace

const vexo::progress_observer* interrupt_observer() {
    return &interrupt_taker;
}

unsigned call_threads() {
    std::string message;
    const unsigned threads = vexo::configured_thread_count(&message);
    if (threads == 0)
        raise_error("vexo:threadSetting", message.c_str());
    return threads;
}

void raise_too_large(const char* where, double limit) {
    char message[160];
    std::snprintf(message, sizeof message, "Coordinate beyond +-%.17g in %s: squared distances would overflow... abort",
                  limit, where);
    raise_error("vexo:coordinateTooLarge", message);
}

vexo::buffer<unsigned> allocate_unsigned(std::size_t nof_elements) {
    // Zero-filled: the core's first pass reads the assignment before it writes it, and a scratch buffer must
    // give the same result as output 3, which the host creates zero-filled.
    return vexo::buffer<unsigned>(vexo::obtain<unsigned>(nof_elements, true));
}

bool is_real_double_matrix(const mxArray* array) {
    return mxIsDouble(array) && !mxIsComplex(array) && mxGetNumberOfDimensions(array) == 2;
}

bool is_full(const mxArray* array) {
    return !mxIsSparse(array);
}

bool read_count(const mxArray* array, unsigned* count) {
    if (!mxIsDouble(array) || mxIsComplex(array) || mxIsSparse(array) || mxGetNumberOfElements(array) != 1)
        return false;
    const double value = mxGetPr(array)[0];
    if (!(value >= 0.0 && value < 4294967296.0))  // NaN fails both tests
        return false;
    *count = static_cast<unsigned>(value);
    return true;
}

coordinate_scan scan_coordinates(const double* data, std::size_t count, double limit) {
    bool too_large = false;
    for (std::size_t i = 0; i < count; ++i) {
        const double magnitude = std::fabs(data[i]);
        if (!(magnitude <= limit) || std::isinf(magnitude)) {  // one test per element on the common path
            if (mxIsNaN(data[i]) || mxIsInf(data[i]))
                return coordinate_scan::not_finite;
            too_large = true;
        }
    }
    return too_large ? coordinate_scan::too_large : coordinate_scan::finite;
}
