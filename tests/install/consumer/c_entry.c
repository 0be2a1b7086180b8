/* The C entry points of an installed vexo, from a C program: the header must be valid C. Clusters four points on
 * a line from given centers ({0, 1} and {10, 11}: centers 0.5 and 10.5, sse 1) and assigns a point. */
#include <vexo/vexo_kmeans.h>

#include <stdio.h>

int main(void)
{
    const double X[] = {0, 1, 10, 11};
    double CX[] = {0, 11};
    unsigned assignment[4] = {0, 0, 0, 0}; /* read by the first pass: cluster indices below nclus */
    const double point[] = {9};
    const double sse = kmeans(CX, X, assignment, 1, 4, 2, 0, 0);
    const unsigned nearest = assign_point_to_cluster_ordinary(point, CX, 1, 2);
    if (sse != 1.0 || CX[0] != 0.5 || CX[1] != 10.5 || assignment[1] != 0 || assignment[2] != 1 || nearest != 1) {
        printf("wrong: sse %g, centers %g %g\n", sse, CX[0], CX[1]);
        return 1;
    }
    printf("C: centers 0.5 and 10.5, sse 1\n");
    return 0;
}
