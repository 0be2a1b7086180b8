/* The error path of the command-line programs: the core's message on standard output, exit status -1.
 * Hosts that must survive a failure of the core (the MEX gateways) define their own kmeans_error instead. */
#undef NDEBUG
#include <cassert>

#include <cstdio>
#include <cstdlib>

#include "vexo_kmeans.h"

void kmeans_error(const char* message)
{
    std::printf("%s", message);
    std::fflush(stdout);
    std::exit(-1);
}
