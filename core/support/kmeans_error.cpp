/* The error path of the command-line programs: the core's message on standard output, exit status -1.
 * Hosts that must survive a failure of the core (the MEX gateways) define their own kmeans_error instead. */
#undef NDEBUG
#include <cassert>

#include <cstdio>
#include <cstdlib>

#include "kmeans_error_exit.h"
#include "kmeans_steps.h"

namespace vexo {

void (*before_kmeans_error_exit)() = nullptr;

} // namespace vexo

void kmeans_error(const char* message)
{
    if (vexo::before_kmeans_error_exit)
        vexo::before_kmeans_error_exit();
    std::printf("%s", message);
    std::fflush(stdout);
    std::exit(-1);
}
