/* The core's failures inside the Python process: the extension's kmeans_error throws core_failure, which
 * unwinds through the core (whose scope guards release its buffers) and reaches Python as an exception. A
 * failed allocation becomes MemoryError, anything else ValueError; the process never ends. */
#ifndef VEXO_PYTHON_CORE_FAILURE_H
#define VEXO_PYTHON_CORE_FAILURE_H

#include <stdexcept>
#include <string>

struct core_failure : std::runtime_error {
    explicit core_failure(const std::string& message) : std::runtime_error(message) {}
    /* The core reports every allocation it cannot make as "Failed to allocate ...". */
    bool is_allocation_failure() const;
};

#endif
