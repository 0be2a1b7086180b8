/* The merge of the run: moves what remove_identical_clusters moves, in the same order, bit for bit, and tells
 * which centers it moved. */
#ifndef VEXO_FAST_MERGE_H
#define VEXO_FAST_MERGE_H

namespace vexo {

/* remove_identical_clusters with the number of points that `assignment` gives to every cluster (members,
 * scratch of nclus values): a pair whose higher center has no point needs no pass over the points, and a pass
 * ends with the last of them. Also tells, for every cluster, the lower one it was first paired with
 * (merged_into, nclus for none) and which centers the merge moved (moved: a point changed clusters between
 * them). Returns whether any center moved. */
bool merge_identical_clusters(double* means, const float* half_cluster_distance, const double* X, unsigned* counts,
                              unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points,
                              unsigned* members, unsigned* merged_into, bool* moved);

} // namespace vexo

#endif
