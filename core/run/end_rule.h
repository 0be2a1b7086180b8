/* The end of runs that cannot end by themselves. A run of the plain algorithm ends when a pass moves no point
 * and re-seeds no cluster; four situations keep it going for ever, and each is recognised only once it is
 * certain (but for two cases, below), so that a run that would end by itself is never touched:
 *
 * - The state that decides the next pass (centers, running means, member counts, assignment, upper bounds,
 *   lower bounds, half distances between centers, the flags of changed clusters) repeats the state after an
 *   earlier pass, with no re-seeding in between: every later pass then repeats too (repeated_state_rule).
 *   Where it repeats 64 times in a row but for the running means, which drift in their last places, and the
 *   bounds, the run ends all the same (the drift check of repeated_state_check): one of the two ends without
 *   a proof.
 * - A cluster is empty and re-seeding can only duplicate a center: every non-empty cluster holds copies of one
 *   point, so a seed copies a center's own points, and in the next pass a cluster empties again, for ever
 *   (reseeding_only_duplicates).
 * - The data sit so tightly that two centers always coincide, and so far from the origin that a point whose
 *   center the merge left at the origin always finds a nearer center: some point moves in every pass
 *   (collapse_never_ends).
 * - The clusters keep collapsing, and their points lie in clumps that the merge cannot keep apart
 *   (clumps_never_end), or every state that re-seeding can lead to has been explored without finding a pass
 *   that ends the run (collapse_watch, then draw_exploration.h); where neither proves it, the run ends all the
 *   same once the collapse has lasted a wait bounded in work (collapse_wait), the other end without a proof.
 */
#ifndef VEXO_END_RULE_H
#define VEXO_END_RULE_H

#include <cstddef>
#include <cstdint>

#include "memory.h"
#include "rank_seam.h"

namespace vexo {

/* The arrays of a run, as the end rules read them. After a pass, the assignment equals old_assignment. In a
 * distributed job X, assignment, upper_bound, lower_bound and nof_points are this rank's points; the end
 * rules ask the rest of their run's seam (rank_seam.h), which in one process leaves them as they are. */
struct run_arrays {
    const double* X;
    double* CX;
    double* cluster_means;
    unsigned* cluster_count;
    unsigned* assignment;
    double* upper_bound;
    float* lower_bound; /* null without lower bounds */
    float* half_cluster_distance;
    bool* cluster_changed;
    unsigned dims, nof_points, nclus;
    /* Brings every row of lower_bound up to date with delayed updates (exact), or null when none are delayed. */
    void (*settle_lower_bounds)(void* context);
    void* settle_context;
};

/* How the drift check (repeated_state_check) compares a piece of the state with its copy. */
enum class part_drift : unsigned char {
    exact,     /* decisions: member counts, assignment, flags of changed clusters */
    rounding,  /* doubles that follow the running means (centers, means): within 2^-32, relatively */
    float_rounding, /* floats computed from the centers (half distances): within 2^-20, relatively */
    bound      /* bounds, loosened by the centers' moves and tightened by the tests: left out */
};

/* A piece of a run's state, as the check of a repeating state copies and compares it. */
struct state_part {
    const void* data;
    std::size_t bytes;
    part_drift drift;
};
const unsigned max_state_parts = 8;
/* Cycles in a row that repeat all but the drift of the running means, after which a run ends (measured). */
const unsigned drift_cycles = 64;

/* The parts of the state that decides the next pass, in one order: centers, running means, member counts,
 * assignment, upper bounds, lower bounds (when there are any), half distances between centers, changed
 * flags. Returns their number. */
unsigned full_state_parts_of(const run_arrays& arrays, state_part* parts);

/* Recognises a repeating state. After every pass a cheap hash of part of the state (centers, assignment,
 * member counts) is compared with a checkpoint that Brent's scheme moves forward at powers of two, so memory
 * stays constant and a cycle is met within a few times its length after it begins. When the hashes agree, the
 * full state is copied and the run goes on for as many passes as lay between the two; if the state then equals
 * the copy byte for byte, with no re-seeding in between, the passes repeat for ever. Cost for a run that does
 * not repeat: one hash of n + k*(d+1) words per pass. The state is read through the functions below, so that
 * the run of one process and the distributed run (each rank its own points) share the scheme. */
class repeated_state_check {
public:
    /* drift false: the check above, proven. drift true: a second check, measured rather than proven, of
     * passes that repeat every decision while the running means drift: its cheap hash leaves the centers out
     * (the assignment and member counts), and a cycle counts when, after it, the state equals the copy in
     * every decision (part_drift::exact), the centers, running means and half distances differ from the
     * copy's only in their last places (relative 2^-32, for the floats 2^-20), by the rounding of points that
     * leave and rejoin their clusters, and the bounds may differ at will: loosened by the centers' moves in
     * every round until a test tightens them, they rise and fall with periods of their own. Such a drift
     * reaches a decision, if ever, only after far more passes than a run can make (some 10^14 for a few units
     * of the last place per cycle against a margin of 1e-7). After drift_cycles such cycles in a row, with
     * no draw, the run ends all the same. A cycle that fails after some rounds lies inside a longer one (a
     * bound reaching its test every few rounds), so only longer cycles are tried after it, until a draw. A
     * state that repeats exactly is left to the proven check. */
    explicit repeated_state_check(bool drift = false) : drift_(drift) {}
    virtual ~repeated_state_check() = default;

    /* After every pass that went on to a center update; reseeded: a point was re-seeded in that pass. True
     * when the state after this pass is proven to repeat (with drift: has repeated but for the drift
     * drift_cycles times): the run can end with its current centers and assignment, as if the next pass had
     * changed nothing. */
    bool after_pass(bool reseeded);

protected:
    /* The cheap hash of the whole assignment in index order and the member counts, and with_centers, first,
     * the centers. */
    virtual std::uint64_t cheap_hash(bool with_centers) const = 0;
    /* The parts of the full state held here (at most max_state_parts); returns their number. */
    virtual unsigned full_state_parts(state_part* parts) const = 0;
    /* Brings the lower bounds up to date with delayed updates before the state is copied or compared. */
    virtual void settle_lower_bounds() {}
    /* Whether the whole state equals the copy, from whether the part held here does. */
    virtual bool everywhere(bool same) const { return same; }

private:
    void restart(unsigned passed_over);
    bool copy_full_state();
    bool equals_copy() const;
    bool drifted_from_copy() const;
    void strong_hash(std::uint64_t out[2]) const;

    const bool drift_;
    bool have_checkpoint_ = false;
    std::uint64_t checkpoint_ = 0;
    unsigned power_ = 1, lam_ = 0; /* Brent: passes allowed and made since the checkpoint */
    unsigned proof_left_ = 0;       /* passes until the full state is compared with the copy; 0: no proof */
    unsigned drifted_ = 0;          /* with drift: cycles in a row that repeated but for the drift */
    unsigned passed_over_ = 0;      /* with drift: cycles of at most this many passes failed since the last draw */
    buffer<unsigned char> copy_;
    std::uint64_t copy_hash_[2] = {0, 0}; /* when the copy cannot be had */
};

/* The check over the arrays of a run: the cheap hash of the assignment taken over all ranks' points in index
 * order (the hash of one process's whole array), the full state compared rank by rank. */
class repeated_state_rule : public repeated_state_check {
public:
    repeated_state_rule(const run_arrays& arrays, const rank_seam& seam, bool drift = false)
        : repeated_state_check(drift), a_(arrays), seam_(seam)
    {
    }
    /* The arrays to read, once the run has them. */
    void watch(const run_arrays& arrays) { a_ = arrays; }

private:
    std::uint64_t cheap_hash(bool with_centers) const override;
    unsigned full_state_parts(state_part* parts) const override;
    void settle_lower_bounds() override
    {
        if (a_.settle_lower_bounds)
            a_.settle_lower_bounds(a_.settle_context);
    }
    bool everywhere(bool same) const override { return seam_.everywhere(same); }

    run_arrays a_;
    const rank_seam& seam_;
};

/* At the empty-cluster step of a run without a pass limit, with at least one cluster empty: whether
 * re-seeding can only duplicate a center, so that the run cannot end by itself. `distinct` caches, over the
 * run, whether the points of all ranks hold fewer distinct points than clusters (-1 until first asked). Every
 * rule below is asked on every rank alike, with the run's seam. */
bool reseeding_only_duplicates(const run_arrays& arrays, int& distinct, const rank_seam& seam);

/* After the assignment of a pass after the first, in a run without a pass limit: whether the data alone prove
 * that no later pass can end the run, whatever the draws of re-seeding. They do when nof_points >= nclus >= 2
 * and (the proof is in end_rule.cpp):
 * - nclus points anywhere in the bounding box of X always hold two within 2e-6 of each other (the box's
 *   longest side cut into nclus - 1 slabs, each slab is narrower than 2e-6 across);
 * - every point x is nearer than |x| to every mean that gives it a weight of 1/nof_points or more, that is
 *   (1 - 1/nof_points) times its distance to the farthest corner of the box is less than |x|;
 * - with lower bounds, every point lies farther than 1e-6 from the origin.
 * Costs two passes over X, once per run: `known` caches the answer (-1 until first asked). */
bool collapse_never_ends(const run_arrays& arrays, int& known, const rank_seam& seam);

/* After the assignment of a pass after the first, in a collapse: whether the data in clumps prove that no later
 * pass can end the run, whatever the draws of re-seeding (the proof is in end_rule.cpp). The clumps are the
 * clusters, joined where their members lie near each other; they prove it when they are fewer than nclus
 * (<= nof_points), each lies within clump_radius of its center, the running means and unchanged centers sit
 * inside that ball with room for their rounding, and clumps lie farther from each other and from the origin
 * than a search or a merge can reach. Costs a few passes over X; false when its scratch cannot be had. */
bool clumps_never_end(const run_arrays& arrays, const rank_seam& seam);

/* When to look further at a collapse. Within a few 1e-6 of the origin the merge of centers within 2e-6, the
 * bound slack of 1e-6 and re-seeding can go round with a draw in every pass, or in every few passes with
 * passes between that draw nothing, which the rules above do not recognise when a point lies near the origin:
 * on a center that the merge left at the origin it may find no nearer center, or the bound slack lets it stay.
 * Once the empty-cluster step has found collapse_passes times, with fewer than collapse_passes passes between
 * one and the next, a cluster empty while every point lay within collapse_reach (twice the merge's reach) of
 * its center, the run asks whether its clumps prove it endless (clumps_never_end), explores every draw
 * (draw_exploration.h) and ends when none can end it; else the run goes on with its own draws, explores again
 * at twice as many collapsed passes, and once the collapse has lasted collapse_wait collapsed passes (2^33
 * operations by default, at most 2^20 passes) it ends all the same, an end without a proof (measured: small collapsing runs near
 * 1e-3 end by themselves after up to some 740,000 passes, which the wait of small runs exceeds; with many
 * clusters near the origin a few do, after a long tail of chance draws). Call at every empty-cluster step. */
const unsigned collapse_passes = 64;
const double collapse_reach = 4e-6;
/* Whether this pass collapsed: a cluster is empty and every point lies within collapse_reach of its center. */
bool collapsed_onto_points(const run_arrays& arrays, bool any_empty, const rank_seam& seam);
/* The collapsed passes of a collapse, and when to explore: at the collapsed pass that makes collapse_passes,
 * and after an exploration that found draws that end the run, at the one that makes twice as many as then. A
 * collapse is over once collapse_passes passes in a row have not collapsed. */
struct collapse_watch {
    unsigned passes = 0; /* collapsed passes of the collapse */
    unsigned quiet = 0;  /* passes since its last collapsed one */
    unsigned next = collapse_passes;
    bool explore_now(bool collapsed)
    {
        if (!collapsed) {
            if (quiet < collapse_passes && ++quiet == collapse_passes) {
                /* the collapse is over: a later one is watched afresh */
                passes = 0;
                next = collapse_passes;
            }
            return false;
        }
        quiet = 0;
        passes = passes < 0xFFFFFFFFu ? passes + 1 : passes;
        if (passes < next)
            return false;
        next = passes < 0x80000000u ? 2 * passes : 0xFFFFFFFFu;
        return true;
    }
    /* After an exploration that did not prove the collapse endless: true when the collapse has lasted `wait`
     * collapsed passes, and the run ends by the measured rule; until then the run goes on with its own draws,
     * and looks again at twice as many collapsed passes as now, or at `wait` if that comes first. */
    bool lasted(unsigned wait)
    {
        if (passes >= wait)
            return true;
        if (next > wait)
            next = wait;
        return false;
    }
};

/* Where a run that ends with empty clusters leaves their centers: on the center that absorbed the cluster in
 * the merge (merged_into, nclus for none), else on the center its last points moved to (from old_assignment to
 * assignment, after pass 0); a cluster with neither keeps its center. */
void place_empty_centers(const run_arrays& arrays, const unsigned* merged_into, const unsigned* old_assignment,
                         bool after_first_pass, const rank_seam& seam);

/* A run's arrays over the points of all ranks, where the first rank explores the draws of a collapse: X,
 * assignment, upper_bound and lower_bound (brought up to date) of all points, the clusters' as the run holds
 * them, nof_points all points. In one process, the run's own arrays. */
struct points_of_all_ranks {
    virtual ~points_of_all_ranks() = default;
    run_arrays arrays{};
};

} // namespace vexo

#endif
