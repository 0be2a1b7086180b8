/* What a run does differently when its points are spread over the ranks of a distributed job, and nothing
 * more. The run (run.h) holds one rank's points and everything that belongs to them; what belongs to the
 * clusters is replicated, every rank computing it alike from the same values. Where the arithmetic crosses
 * points, the run asks its seam:
 *
 * - the blocks of the run: had on every rank or failing every rank with the same message;
 * - the ordered hand-off: a step that moves this rank's points into the running means (the assignment, the
 *   merge) runs on the state the ranks before left, rank by rank, so the moves are made in index order;
 * - the reductions: member counts, changed flags and changes of all ranks;
 * - the broadcasts: the point that re-seeds an empty cluster, drawn as one process draws it;
 * - the questions of the end rules: the reductions (all flags, least and greatest values, first members), the
 *   rows each rank holds for all, the gathers the first rank needs to explore draws; and the sum of squared
 *   errors in index order;
 * - for the runs of a call (restart_driver.h): the draw of random initial centers, the centers of a problem
 *   with no more points than clusters.
 *
 * The seam of one process (rank_seam itself) holds every point: it runs each step as it stands, and its
 * reductions and gathers leave what they are given. */
#ifndef VEXO_RANK_SEAM_H
#define VEXO_RANK_SEAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "random_source.h"
#include "run_options.h"

namespace vexo {

struct run_arrays;
struct points_of_all_ranks;

/* A piece of the replicated state that a step hands on from rank to rank. */
struct handed_state {
    void* data;
    std::size_t bytes;
};

class rank_seam {
public:
    virtual ~rank_seam() = default;

    /* The points of all ranks, from this rank's `own`. */
    virtual unsigned all_points(unsigned own) const { return own; }
    /* Returns when this rank's block (ok) is had on every rank; else the run fails with `message`. */
    virtual void obtained(bool ok, const char* message) const;
    /* Obtains the seam's own blocks for points of `dims` coordinates, after the run's blocks of the clusters. */
    virtual void obtain_own_blocks(unsigned dims) { (void)dims; }
    /* The n*k rows of lower bounds (zero-filled) of this rank's `points`, or null, on every rank alike, when
     * they do not fit or cannot be had; `untold` is then the size of the refused block for the run's observer
     * (0: the seam told its own). */
    virtual float* lower_bound_rows(unsigned points, unsigned nclus, std::uint64_t& untold) const;
    /* The bookkeeping of the rows' delayed updates (lazy_lower_bounds.h): the drift history and the updates of
     * every row (zero-filled), both or neither on every rank; `untold` as above. */
    virtual bool lower_bound_bookkeeping(unsigned points, unsigned nclus, float*& history, unsigned*& applied,
                                         std::uint64_t& untold) const;

    /* Runs `step`, which moves this rank's points into `state`, on the state the ranks before left; then
     * every rank holds the last rank's. */
    virtual void in_index_order(std::initializer_list<handed_state> state, const std::function<void()>& step) const
    {
        (void)state;
        step();
    }
    /* counts: this rank's members of every cluster, then all ranks'. */
    virtual void add_counts(unsigned* counts, unsigned nclus) const
    {
        (void)counts;
        (void)nclus;
    }
    /* flags: this rank's, then whether any rank's is set. */
    virtual void any_flags(bool* flags, unsigned nclus) const
    {
        (void)flags;
        (void)nclus;
    }
    virtual unsigned add_changes(unsigned own) const { return own; }

    /* The point that re-seeds an empty cluster: the first point of a fresh permutation of all points whose
     * cluster has two or more members. False when there is none (the draws made all the same). Else `x` is
     * its coordinates and `from` its cluster, on every rank, and `own` its index among this rank's points, or
     * `points` when another rank holds it. */
    virtual bool reseed(const double* X, unsigned dims, const unsigned* assignment, const unsigned* counts,
                        unsigned points, const random_source& random, unsigned& own, const double*& x,
                        unsigned& from);

    /* What the end rules (end_rule.h) ask of all ranks, each rank answering for its own points. first_point:
     * this rank's first point among the points of all ranks. */
    virtual unsigned first_point() const { return 0; }
    /* Whether `mine` holds on every rank. */
    virtual bool everywhere(bool mine) const { return mine; }
    /* values: this rank's, then the least (lowest) or greatest (highest) of every entry over all ranks. */
    virtual void lowest(double* values, unsigned count) const
    {
        (void)values;
        (void)count;
    }
    virtual void highest(double* values, unsigned count) const
    {
        (void)values;
        (void)count;
    }
    virtual void lowest(std::uint64_t* values, unsigned count) const
    {
        (void)values;
        (void)count;
    }
    /* rows: each row filled by the one rank that holds it, zero bits on the others; then every row on every
     * rank, bit for bit. */
    virtual void combine_rows(double* rows, std::size_t values) const
    {
        (void)rows;
        (void)values;
    }
    /* Every rank's `values`, one rank after the other. */
    virtual std::vector<double> all_ranks_values(const std::vector<double>& values) const { return values; }
    /* The first rank's `mine`, on every rank. */
    virtual unsigned from_first(unsigned mine) const { return mine; }
    /* The run's arrays over the points of all ranks, on the first rank (the one that explores draws for all);
     * null on the others, and on every rank when the first has no room for them. */
    virtual std::unique_ptr<points_of_all_ranks> gathered_on_first(const run_arrays& a) const;

    /* The random initial centers of a run: CX (replicated) becomes the points that the first nclus entries of
     * a fresh permutation of all points name, drawn as randperm draws it from `random`; whole_permutation: the
     * permutation is drawn whole and sorted, as the plain steps draw it. Defined in restart_driver.cpp. */
    virtual void draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                              const random_source& random, bool whole_permutation);
    /* No more points than clusters: center i (replicated) becomes point i of all ranks, the rest the origin. */
    virtual void points_as_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus);

    /* compute_sserror's sum of the terms of all ranks' points, in index order. */
    virtual double sum_of_squared_errors(const double* terms, unsigned points) const;
};

/* The seam of a run that holds every point. */
rank_seam& one_process();

} // namespace vexo

#endif
