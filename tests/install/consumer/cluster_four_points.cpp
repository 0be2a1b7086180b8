/* Clusters four points on a line into two clusters from given initial centers, where the answer is plain:
 * {0, 1} and {10, 11}, centers 0.5 and 10.5, sse 4 * 0.5^2 = 1. With --no-clusters it asks for 0 clusters,
 * which ends in the default kmeans_error: the message on standard output and exit status 255. */
#include <vexo/vexo_kmeans.h>

#include <cmath>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const double X[] = {0, 0, 1, 0, 10, 0, 11, 0};  // four points in the plane, point after point
    double CX[] = {0, 0, 11, 0};
    unsigned assignment[4] = {0, 0, 0, 0};
    const unsigned nclus = argc > 1 && std::strcmp(argv[1], "--no-clusters") == 0 ? 0 : 2;

    const double sse = kmeans(CX, X, assignment, 2, 4, nclus, 0, 0);

    const double centers[] = {0.5, 0, 10.5, 0};
    const unsigned labels[] = {0, 0, 1, 1};
    int faults = 0;
    for (int v = 0; v < 4; ++v)
        if (std::fabs(CX[v] - centers[v]) > 1e-12) {
            std::printf("center value %d is %.17g, not %g\n", v, CX[v], centers[v]);
            ++faults;
        }
    for (int p = 0; p < 4; ++p)
        if (assignment[p] != labels[p]) {
            std::printf("point %d is in cluster %u, not %u\n", p, assignment[p], labels[p]);
            ++faults;
        }
    if (std::fabs(sse - 1.0) > 1e-12) {
        std::printf("sse is %.17g, not 1\n", sse);
        ++faults;
    }
    if (faults == 0)
        std::printf("centers 0.5 and 10.5, sse 1\n");
    return faults == 0 ? 0 : 1;
}
