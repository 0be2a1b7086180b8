/* The end rules of the core's run (core/end_rule.h) over the points of all ranks: the same questions asked of
 * the same state, each rank answering for its own points, so that a distributed run ends at the pass where
 * kmeans_run ends and with the same centers. */
#ifndef VEXO_MPI_DISTRIBUTED_END_RULES_H
#define VEXO_MPI_DISTRIBUTED_END_RULES_H

#include "collective.h"
#include "end_rule.h"
#include "distributed_kmeans.h"
#include "memory.h"

#include <cstdint>
#include <functional>

/* The arrays of a distributed run: the clusters' replicated, the points' this rank's own. */
struct distributed_arrays {
    const ranks* r;
    const point_share* points;
    double* CX;
    double* cluster_means;
    unsigned* cluster_count;
    unsigned* assignment;  /* this rank's points */
    double* upper_bound;   /* this rank's points */
    float* lower_bound;    /* this rank's rows, null without lower bounds */
    float* half_cluster_distance;
    bool* cluster_changed;
    unsigned nclus;
    std::function<void()> settle_lower_bounds; /* brings this rank's rows up to date with delayed updates */
};

/* At the empty-cluster step with a cluster empty: whether re-seeding can only duplicate a center.
 * `distinct` caches whether all points hold fewer distinct points than clusters (-1 until first asked). */
bool reseeding_only_duplicates(const distributed_arrays& a, int& distinct);

/* After the assignment of a pass after the first, with a cluster empty: whether the data of all ranks alone
 * prove that no later pass can end the run (core/end_rule.h, collapse_never_ends). Asks the data once:
 * `known` caches the answer (-1 until first asked). Collective. */
bool collapse_never_ends(const distributed_arrays& a, int& known);

/* Whether this pass collapsed: a cluster empty while every point of every rank lies within collapse_reach of
 * its center (core/end_rule.h). Collective. */
bool collapsed_onto_points(const distributed_arrays& a, bool any_empty);

/* After a collapse that lasted long enough, at the re-seeding step: how the run ends (converged: it goes on),
 * because its clumps prove it endless, no draws can end it (explored), or it has lasted long enough for the
 * measured rule (core/draw_exploration.h, collapse_watch). Rank 0 gathers the state and the points of every
 * rank and explores them as kmeans_run would; every rank returns its verdict. changed_so_far: the pass has
 * moved a point. Collective. */
run_end collapse_ends(const distributed_arrays& a, bool changed_so_far, vexo::collapse_watch& collapse);

/* Whether the clumps of all ranks' points prove that no later pass can end the run (core/end_rule.h,
 * clumps_never_end), each rank adding its points in index order. Collective. */
bool clumps_never_end(const distributed_arrays& a);

/* A run that ends so: every empty center takes the place of the center that took its points over. */
void place_empty_centers(const distributed_arrays& a, const unsigned* merged_into, const unsigned* old_assignment,
                         bool after_first_pass);

/* A state that repeats an earlier one with no re-seeding in between, found with Brent's checkpoints on a hash
 * of the centers, the assignment (all ranks' in index order) and the member counts, and proven by comparing
 * the full state after as many passes again. A different hash from the core's finds the same passes: only two
 * different states of equal hash could tell them apart. */
class distributed_repeated_state : public vexo::repeated_state_check {
public:
    explicit distributed_repeated_state(const distributed_arrays& a, bool drift = false)
        : vexo::repeated_state_check(drift), a_(a)
    {
    }

private:
    /* Collective: the assignment is hashed rank after rank. */
    std::uint64_t cheap_hash(bool with_centers) const override;
    /* The clusters' arrays and this rank's own points'. */
    unsigned full_state_parts(vexo::state_part* parts) const override;
    void settle_lower_bounds() override
    {
        if (a_.settle_lower_bounds)
            a_.settle_lower_bounds();
    }
    bool everywhere(bool same) const override { return all_of(*a_.r, same); }

    distributed_arrays a_;
};

#endif
