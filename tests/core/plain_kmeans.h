/* The plain sequential core (one distance at a time), the reference of the fast core's bit-identity tests. */
#ifndef VEXO_TESTS_CORE_PLAIN_KMEANS_H
#define VEXO_TESTS_CORE_PLAIN_KMEANS_H

namespace plain {

void randperm(unsigned* out, unsigned n);
double compute_distance(const double* first, const double* second, unsigned dims);
unsigned assign_point_to_cluster_ordinary(const double* point, const double* CX, unsigned dims, unsigned nclus);
// The lower_bound matrix may be null. Otherwise it needs nof_points rows of nclus values, and
// entries of centers skipped here keep their earlier content, so it should start at zero.
unsigned init_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                               double* upper_bound, float* lower_bound, const float* half_cluster_distance);
// Expects upper_bound[p] to be no less than the distance from the point to its present cluster,
// and updates it when a search takes place.
unsigned assign_point_to_cluster(unsigned p, const double* point, const double* CX, unsigned dims, unsigned nclus,
                                 unsigned cluster, double* upper_bound, float* cluster_separation,
                                 float* half_cluster_distance, float* lower_bound);
void compute_cluster_distances(float* half_cluster_distance, float* cluster_separation, const double* CX,
                               unsigned dims, unsigned nclus, const bool* cluster_changed);
// With use_lower_bounds false, the run skips the points-by-clusters matrix and relies on the upper
// bounds and center distances.
double kmeans_run_bounds(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                         unsigned nclus, unsigned maxiter, bool use_lower_bounds);
double kmeans(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
              unsigned nclus, unsigned maxiter, unsigned restarts);

} // namespace plain

#endif
