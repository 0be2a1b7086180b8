/* The merge of the run: moves what remove_identical_clusters moves, in the same order, bit for bit, and tells
 * which centers it moved. */
#undef NDEBUG
#include <cassert>

#include "fast_merge.h"

#include <cstddef>
#include <cstring>

#include "bounds.h"
#include "kmeans_steps.h"

namespace vexo {

// Counts the points of each cluster, then takes the pairs of centers in rising order and hands the
// higher cluster's points, one by one in index order, to the lower one. The distances are not
// refreshed on the way, so chains merge stepwise: with 0 near 1 and 1 near 2 only, the points of 1
// go to 0, then those of 2 to 1.
bool merge_identical_clusters(double* means, const float* half_cluster_distance, const double* X, unsigned* counts,
                              unsigned* assignment, unsigned dims, unsigned nclus, unsigned nof_points,
                              unsigned* members, unsigned* merged_into, bool* moved)
{
    const std::size_t k = nclus;
    std::memset(members, 0, sizeof(unsigned) * nclus);
    for (unsigned q = 0; q < nof_points; ++q)
        if (assignment[q] < nclus)
            ++members[assignment[q]];
    bool any_moved = false;
    for (unsigned j = 0; j < nclus; ++j) {
        merged_into[j] = nclus;
        moved[j] = false;
    }
    for (unsigned i = 0; i < nclus; ++i) {
        for (unsigned j = i + 1; j < nclus; ++j) {
            if (static_cast<double>(half_cluster_distance[i * k + j]) > slack)
                continue;
            if (merged_into[j] == nclus)
                merged_into[j] = i;
            unsigned left = members[j];
            if (left > 0)
                moved[i] = moved[j] = any_moved = true;
            // No test against nof_points is needed: exactly left points still carry j, so the scan
            // stops at the last.
            for (unsigned q = 0; left > 0; ++q) {
                if (assignment[q] != j)
                    continue;
                remove_point_from_cluster(j, means, row(X, q, dims), counts, dims);
                assignment[q] = i;
                add_point_to_cluster(i, means, row(X, q, dims), counts, dims);
                --left;
            }
            members[i] += members[j];
            // Without this zero, a later i near the same j would scan for points already gone,
            // past the end of assignment.
            members[j] = 0;
        }
    }
    return any_moved;
}

} // namespace vexo
