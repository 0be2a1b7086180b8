/* Whether a run can still end by itself, whatever its draws: every state that re-seeding can lead to, explored.
 *
 * Between two re-seedings a run is deterministic: its state before one re-seeding and the points chosen as
 * seeds decide its state before the next. A re-seed can take any point of a cluster of two or more (the first
 * such point of a random permutation), so the states that any sequence of draws can reach from a given one are
 * found by trying, from every state met, every choice of seeds. When that closed set is found and no pass in it
 * ends the run, the run cannot end by itself: the proof is the set. The exploration gives up (undecided) when
 * the set grows beyond a fixed budget. */
#ifndef VEXO_DRAW_EXPLORATION_H
#define VEXO_DRAW_EXPLORATION_H

#include <cstddef>

#include "end_rule.h"
#include "run_options.h"

namespace vexo {

/* The seeds of one pass of an exploration: the i-th re-seed of the pass takes the choice[i]-th (0-based, in
 * index order) of the points whose cluster has two or more members, or the first of them when i >= given;
 * qualifying[i] receives how many there were. */
struct draw_script {
    const unsigned* choice;
    unsigned given;
    unsigned* qualifying; /* room for nclus entries: a pass re-seeds each cluster at most once */
    unsigned used;        /* re-seeds of the pass so far */
};

enum class draw_verdict {
    endless,  /* no sequence of draws lets the run end by itself */
    can_end,  /* some sequence of draws ends it: the run must go on */
    undecided /* the states reachable grew beyond the budget */
};

/* Budget of an exploration: the bytes the states met take, and the passes tried, counted in point-center
 * pairs (a pass of a collapsed run looks at nearly every pair): run_options::exploration_searches of them, by
 * default 2^21, a few hundredths of a second. A state larger than a sixteenth of the bytes is not explored. */
const std::size_t exploration_bytes = std::size_t(64) << 20;

/* A run's state before the re-seeding of a later pass, packed as an exploration holds it: of the arrays
 * the end rules read (end_rule.h), the centers, running means, member counts, assignment, upper bounds, lower
 * bounds (brought up to date first; none without), half distances between centers and changed flags, then
 * whether the pass has changed anything yet. Everything else a run holds is rebuilt by every pass. */
/* The bytes of a packed state; SIZE_MAX when they do not fit a size_t. */
std::size_t pass_state_bytes(unsigned dims, unsigned nof_points, unsigned nclus, bool with_lower_bounds);
inline bool worth_exploring(std::size_t state_bytes) { return state_bytes <= exploration_bytes / 16; }
void pack_pass_state(const run_arrays& arrays, bool changed_so_far, unsigned char* out);
/* Returns whether the pass had changed anything. */
bool unpack_pass_state(const run_arrays& arrays, const unsigned char* in);

/* From `start`, a packed state of a run over X with these options (its end rules, observer and threads are
 * not used) and with or without lower bounds: every state that re-seeding can lead to. The run of the
 * exploration works on one thread: a run gives the same bits on any number, and the states worth exploring
 * are small enough that handing each pass to threads would cost more than the pass. */
draw_verdict explore_draws(const unsigned char* start, const double* X, unsigned dims, unsigned nof_points,
                           unsigned nclus, const run_options& options, bool with_lower_bounds);

/* The work of one collapsed pass in operations: (nof_points + nclus) * (nclus * dims + collapse_pass_overhead),
 * the searches of points and seeds over every center (a collapsed pass searches most points afresh), and what
 * a pass costs beyond them per point and center (bounds, moves, the draws of re-seeding), worth some
 * collapse_pass_overhead operations each. */
const unsigned collapse_pass_overhead = 64;
unsigned long long collapse_pass_work(unsigned dims, unsigned nof_points, unsigned nclus);
/* The collapsed passes after which a collapse that neither a proof nor an exploration ends ends the run by the
 * measured rule: options.lasting_collapse_work over the work of a pass, at most
 * options.lasting_collapse_passes, never fewer than collapse_passes. */
unsigned collapse_wait(const run_options& options, unsigned dims, unsigned nof_points, unsigned nclus);
/* How a collapse ends, from its exploration's verdict: no_draw_ends when no draws end it; lasting_collapse when
 * draws may end it (found, or too many states to tell) and the collapse has lasted collapse_wait collapsed
 * passes (collapse_watch::lasted); converged: the run goes on. */
run_ending collapse_end(draw_verdict verdict, collapse_watch& collapse, const run_options& options, unsigned dims,
                        unsigned nof_points, unsigned nclus);

/* At a collapse that has lasted so long (collapse_watch::explore_now), how the run ends: endless_collapse when
 * its clumps prove it endless (clumps_never_end), else collapse_end of the exploration of every draw from this
 * state (changed_so_far: the pass has changed something), which the first rank makes on all ranks' points
 * with the run's options and tells the others; converged: the run goes on. */
run_ending lasting_collapse_verdict(const run_arrays& arrays, bool changed_so_far, collapse_watch& collapse,
                                    const run_options& options, const rank_seam& seam);

} // namespace vexo

#endif
