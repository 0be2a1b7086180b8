/* A host with its own kmeans_error: it must link against the installed core without a duplicate symbol, and
 * the core's failures must come here rather than to the default error path. */
#include <vexo/vexo_kmeans.h>

#include <cstdio>
#include <cstdlib>

void kmeans_error(const char* message)
{
    std::printf("own kmeans_error: %s", message);
    std::fflush(stdout);
    std::exit(3);
}

int main()
{
    const double X[] = {0, 1};
    double CX[] = {0};
    unsigned assignment[2] = {0, 0};
    kmeans(CX, X, assignment, 1, 2, 0, 0, 0);  // no clusters: a failure of the core
    std::printf("kmeans returned\n");
    return 0;
}
