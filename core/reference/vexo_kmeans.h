/* vexo clustering core: Lloyd's k-means accelerated with Elkan's triangle-inequality bounds. The C entry points,
 * valid as C and as C++ (the MEX libraries export them); a C++ program is better served by <vexo/vexo.h>.
 *
 * Layout. Plain functions over plain arrays. Matrices are stored point after point: point p of X (and center j
 * of CX) occupies elements p*dims to p*dims+dims-1. Assignments are 0-based cluster indices.
 * Counts (dims, nof_points, nclus, maxiter, restarts) are unsigned 32-bit; element offsets are formed in size_t.
 *
 * Determinism. Every result is the same bit for bit on every x86 machine, in 32 and 64 bits, whatever the
 * compiler flags and whichever kernels the processor has: sums run in index order, products are rounded
 * before they are added. The only state outside the arguments is the process-wide rand(), from which
 * randperm and kmeans draw (the core never seeds it).
 *
 * Errors. Allocation failures are reported through kmeans_error(), which every deliverable defines for itself:
 * the command-line programs link the core's default (message on stdout, exit status -1), a host such as a MEX
 * gateway defines its own that raises the message as a host error instead. Every buffer the core obtains is
 * owned by a scope guard, so memory is released even when kmeans_error unwinds with a C++ exception. Broken
 * invariants fail an assertion, in every build.
 */
#ifndef VEXO_KMEANS_H
#define VEXO_KMEANS_H

#ifdef __cplusplus
#define VEXO_NORETURN [[noreturn]]
extern "C" {
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEXO_NORETURN _Noreturn
#else
#define VEXO_NORETURN
#endif

/* Reports an unrecoverable failure of the core. Defined per deliverable (see above); never returns. */
VEXO_NORETURN void kmeans_error(const char* message);

/* Clusters the nof_points points of X into nclus clusters: 1 + restarts runs of at most maxiter passes each
 * (0: no limit), the run of the lowest sse kept; returns its sse, its centers in CX and its assignment.
 * The first run starts from the centers in CX, or from nclus distinct points of X drawn with rand() when CX is
 * null (then only the assignment is returned); every restart from points drawn so.
 * assignment is also read: the first pass of the first run merges every center that lies within 2e-6 of a
 * lower-indexed one into it, moving the points that assignment holds for the merged center, so the caller
 * must fill it with cluster indices below nclus (all zeros will do); different fillings may give different
 * results. With no more points than clusters the centers are the points (the rest zero) and the assignment
 * is left as it is, or, when CX is null, set to 0, 1, 2, ... */
double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
              unsigned nclus, unsigned maxiter, unsigned restarts);

/* Exhaustive nearest-center search of one point; of equally near centers the lowest index wins. */
unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus);

/* Fills out[0..n-1] with a random permutation of 0..n-1, drawing exactly n values from rand(). */
void randperm(unsigned* out, unsigned n);

#ifdef __cplusplus
}
#endif
#undef VEXO_NORETURN

#endif
