#include "distributed_kmeans.h"

#include "bounds.h"
#include "end_rule.h"
#include "draw_exploration.h"
#include "memory.h"
#include "permutation_scan.h"
#include "random_keys.h"
#include "restart_driver.h"
#include "run.h"
#include "run_options.h"
#include "thread_count.h"

#include "kmeans_steps.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using vexo::buffer;
using vexo::draw_stretch_keys;
using vexo::permutation_prefix_pairs;
using vexo::progress_observer;
using vexo::rand_stretch;
using vexo::random_source;
using vexo::reseed_point;
using vexo::row;
using vexo::run_ending;
using vexo::run_options;

static_assert(RAND_MAX <= 0xFFFFFFFF, "random keys are packed with a point index into 64 bits");

int point_share::owner(unsigned point) const
{
    /* the last rank whose range starts at or before the point (ranks without points start where the next does) */
    const auto after = std::upper_bound(starts.begin(), starts.end() - 1, point);
    return static_cast<int>(after - starts.begin()) - 1;
}

namespace {

/* count zero-filled elements on every rank, or the core's message and status 255 on every rank when any rank
 * cannot have its block. */
template <class T>
buffer<T> obtain(const ranks& r, std::size_t count, const char* message)
{
    T* block = nullptr;
    if (count <= SIZE_MAX / sizeof(T) - 1)
        block = static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T)));
    agree_on_rank(r, block != nullptr, message, 255, failure::stream::output_text);
    return buffer<T>(block);
}

/* The seam of a run over the points of all ranks (core/run/rank_seam.h): the blocks agreed on, the ordered
 * hand-off rank by rank, the reductions, the re-seeding draws and their broadcast, what the end rules ask of
 * every rank's points. */
class rank_collectives : public vexo::rank_seam {
public:
    rank_collectives(const ranks& r, const point_share& ps, const lower_bounds_report& without_lower_bounds)
        : r_(r), ps_(ps), without_lower_bounds_(without_lower_bounds)
    {
    }

    unsigned all_points(unsigned) const override { return ps_.nof_points; }
    void obtained(bool ok, const char* message) const override
    {
        agree_on_rank(r_, ok, message, 255, failure::stream::output_text);
    }
    /* At the start of every run: its seed point. */
    void obtain_own_blocks(unsigned dims) override
    {
        seed_ = obtain<double>(r_, static_cast<std::size_t>(dims) + 1, "Failed to allocate mem for seed point");
    }
    float* lower_bound_rows(unsigned points, unsigned nclus, std::uint64_t& untold) const override
    {
        untold = 0;
        return obtain_lower_bound_rows(r_, points, nclus, without_lower_bounds_);
    }
    bool lower_bound_bookkeeping(unsigned points, unsigned nclus, float*& history, unsigned*& applied,
                                 std::uint64_t& untold) const override
    {
        untold = 0;
        return obtain_lower_bound_bookkeeping(r_, points, nclus, history, applied, without_lower_bounds_);
    }

    void in_index_order(std::initializer_list<vexo::handed_state> state,
                        const std::function<void()>& step) const override
    {
        std::vector<segment> parts;
        for (const vexo::handed_state& s : state)
            parts.push_back({s.data, s.bytes});
        in_rank_order(r_, parts.data(), parts.size(), step);
    }
    void add_counts(unsigned* counts, unsigned nclus) const override
    {
        MPI_Allreduce(MPI_IN_PLACE, counts, static_cast<int>(nclus), MPI_UNSIGNED, MPI_SUM, r_.comm);
    }
    void any_flags(bool* flags, unsigned nclus) const override
    {
        MPI_Allreduce(MPI_IN_PLACE, flags, static_cast<int>(nclus), MPI_CXX_BOOL, MPI_LOR, r_.comm);
    }
    unsigned add_changes(unsigned own) const override { return static_cast<unsigned>(sum_of(r_, own)); }

    /* randperm's first point whose cluster keeps a member: the smallest (key, index) that qualifies. Each rank
     * draws only its own points' keys, the generator jumped over the others', and leaves it where n draws
     * leave it, as in one process; the owner broadcasts the point and its cluster. */
    bool reseed(const double* X, unsigned dims, const unsigned* assignment, const unsigned* counts, unsigned points,
                const random_source&, unsigned& own, const double*& x, unsigned& from) override
    {
        const unsigned first = ps_.first(r_);
        std::uint64_t best = UINT64_MAX;
        rand_stretch keys(first, ps_.nof_points);
        unsigned key = 0;
        const unsigned chosen = reseed_point(assignment, counts, points, draw_stretch_keys, &keys, &key);
        keys.finish();
        if (chosen != points)
            best = static_cast<std::uint64_t>(key) << 32 | (first + chosen);
        best = min_of(r_, best);
        if (best == UINT64_MAX)
            return false;
        const unsigned d = static_cast<unsigned>(best & 0xFFFFFFFFu);
        const int owner = ps_.owner(d);
        double* seed = seed_.get();
        if (owner == r_.rank) {
            std::memcpy(seed, row(X, d - first, dims), sizeof(double) * dims);
            seed[dims] = assignment[d - first];
        }
        MPI_Bcast(seed, static_cast<int>(dims) + 1, MPI_DOUBLE, owner, r_.comm);
        from = static_cast<unsigned>(seed[dims]);
        x = seed;
        own = owner == r_.rank ? d - first : points;
        return true;
    }

    /* randperm's first nclus entries: the nclus smallest (key, index) over all ranks, each rank drawing only
     * its own points' keys (the generator jumped over the others') and offering its own nclus smallest. */
    void draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                      const random_source&, bool) override
    {
        const unsigned first = ps_.first(r_), n = ps_.nof_points;
        const unsigned take = std::min(nclus, points);
        buffer<std::uint64_t> keys = obtain<std::uint64_t>(r_, take, "Failed to allocate mem for permutation");
        rand_stretch stretch(first, n);
        permutation_prefix_pairs(keys.get(), take, points, draw_stretch_keys, &stretch);
        stretch.finish();
        for (unsigned i = 0; i < take; ++i)
            keys[i] += first; /* the index in the low 32 bits: the point's among all ranks' */

        std::vector<int> counts(static_cast<std::size_t>(r_.size)), displacements(static_cast<std::size_t>(r_.size));
        int mine = static_cast<int>(take);
        MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, r_.comm);
        int total = 0;
        for (int k = 0; k < r_.size; ++k) {
            displacements[static_cast<std::size_t>(k)] = total;
            total += counts[static_cast<std::size_t>(k)];
        }
        std::vector<std::uint64_t> all(static_cast<std::size_t>(total));
        MPI_Allgatherv(keys.get(), mine, MPI_UINT64_T, all.data(), counts.data(), displacements.data(),
                       MPI_UINT64_T, r_.comm);
        std::partial_sort(all.begin(), all.begin() + nclus, all.end());

        const std::size_t center_values = static_cast<std::size_t>(nclus) * dims;
        std::memset(CX, 0, sizeof(double) * center_values);
        for (unsigned i = 0; i < nclus; ++i) {
            const unsigned q = static_cast<unsigned>(all[i] & 0xFFFFFFFFu) - first;
            if (q < points)
                std::memcpy(row(CX, i, dims), row(X, q, dims), sizeof(double) * dims);
        }
        ::combine_rows(r_, CX, center_values);
    }
    /* Every rank places its own points; the rest lie at the origin. */
    void points_as_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus) override
    {
        const std::size_t center_values = static_cast<std::size_t>(nclus) * dims;
        std::memset(CX, 0, sizeof(double) * center_values);
        if (points > 0)
            std::memcpy(row(CX, ps_.first(r_), dims), X, sizeof(double) * points * dims);
        ::combine_rows(r_, CX, center_values);
    }

    unsigned first_point() const override { return ps_.first(r_); }
    bool everywhere(bool mine) const override { return all_of(r_, mine); }
    /* Least and greatest values are exact in any order of the ranks. */
    void lowest(double* values, unsigned count) const override
    {
        MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), MPI_DOUBLE, MPI_MIN, r_.comm);
    }
    void highest(double* values, unsigned count) const override
    {
        MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), MPI_DOUBLE, MPI_MAX, r_.comm);
    }
    void lowest(std::uint64_t* values, unsigned count) const override
    {
        MPI_Allreduce(MPI_IN_PLACE, values, static_cast<int>(count), MPI_UINT64_T, MPI_MIN, r_.comm);
    }
    void combine_rows(double* rows, std::size_t values) const override { ::combine_rows(r_, rows, values); }
    std::vector<double> all_ranks_values(const std::vector<double>& values) const override
    {
        std::vector<int> counts(static_cast<std::size_t>(r_.size)), displacements(static_cast<std::size_t>(r_.size));
        int mine = static_cast<int>(values.size());
        MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, r_.comm);
        int total = 0;
        for (int k = 0; k < r_.size; ++k) {
            displacements[static_cast<std::size_t>(k)] = total;
            total += counts[static_cast<std::size_t>(k)];
        }
        std::vector<double> all(static_cast<std::size_t>(total) + 1);
        MPI_Allgatherv(values.data(), mine, MPI_DOUBLE, all.data(), counts.data(), displacements.data(), MPI_DOUBLE,
                       r_.comm);
        all.pop_back();
        return all;
    }
    unsigned from_first(unsigned mine) const override
    {
        MPI_Bcast(&mine, 1, MPI_UNSIGNED, 0, r_.comm);
        return mine;
    }
    /* Rank 0's room for all points is agreed on first: without it no rank sends. */
    std::unique_ptr<vexo::points_of_all_ranks> gathered_on_first(const vexo::run_arrays& a) const override
    {
        const unsigned n = ps_.nof_points, k = a.nclus, dims = a.dims;
        const bool with_lower_bounds = a.lower_bound != nullptr;
        std::unique_ptr<gathered_points> all;
        int room = 1;
        if (r_.first()) {
            try {
                all.reset(new gathered_points);
                all->X.resize(static_cast<std::size_t>(n) * dims + 1);
                all->upper_bound.resize(n);
                all->assignment.resize(n);
                all->lower_bound.resize(with_lower_bounds ? static_cast<std::size_t>(n) * k : 0);
            } catch (const std::bad_alloc&) {
                room = 0;
            }
        }
        MPI_Bcast(&room, 1, MPI_INT, 0, r_.comm);
        if (!room)
            return nullptr;
        gather_points(a.X, dims, r_.first() ? all->X.data() : nullptr);
        gather_points(a.assignment, 1, r_.first() ? all->assignment.data() : nullptr);
        gather_points(a.upper_bound, 1, r_.first() ? all->upper_bound.data() : nullptr);
        if (with_lower_bounds)
            gather_points(a.lower_bound, k, r_.first() ? all->lower_bound.data() : nullptr);
        if (!r_.first())
            return nullptr;
        all->arrays = a;
        all->arrays.X = all->X.data();
        all->arrays.assignment = all->assignment.data();
        all->arrays.upper_bound = all->upper_bound.data();
        all->arrays.lower_bound = with_lower_bounds ? all->lower_bound.data() : nullptr;
        all->arrays.nof_points = n;
        all->arrays.settle_lower_bounds = nullptr;
        all->arrays.settle_context = nullptr;
        return all;
    }

    /* A running double handed from rank to rank. */
    double sum_of_squared_errors(const double* terms, unsigned points) const override
    {
        double sse = 0.0;
        in_rank_order(r_, {{&sse, sizeof sse}}, [&] {
            for (unsigned p = 0; p < points; ++p)
                sse += terms[p];
        });
        assert(sse>=0.0);
        return sse;
    }

private:
    /* All ranks' points, on rank 0. */
    struct gathered_points : vexo::points_of_all_ranks {
        std::vector<double> X, upper_bound;
        std::vector<unsigned> assignment;
        std::vector<float> lower_bound;
    };
    /* Rank 0 receives every rank's `per_point` elements of T per point into `all` (laid out by index among all
     * points); the other ranks send theirs. */
    template <class T>
    void gather_points(const T* mine, std::size_t per_point, T* all) const
    {
        const std::size_t bytes = sizeof(T) * per_point;
        if (!r_.first()) {
            send_bytes(r_, const_cast<T*>(mine), bytes * ps_.count(r_), 0);
            return;
        }
        std::memcpy(all, mine, bytes * ps_.count(r_));
        for (int q = 1; q < r_.size; ++q) {
            const std::size_t begin = ps_.starts[static_cast<std::size_t>(q)];
            const std::size_t end = ps_.starts[static_cast<std::size_t>(q) + 1];
            receive_bytes(r_, all + begin * per_point, bytes * (end - begin), q);
        }
    }

    const ranks& r_;
    const point_share& ps_;
    const lower_bounds_report& without_lower_bounds_;
    buffer<double> seed_;
};

} // namespace

double distributed_kmeans(const ranks& r, const point_share& ps, double* CX, unsigned* assignment,
                          unsigned nclus, unsigned maxiter, unsigned restarts, unsigned threads,
                          const lower_bounds_report& without_lower_bounds, const measured_end_report& measured_end)
{
    const unsigned nl = ps.count(r);
    rank_collectives seam(r, ps, without_lower_bounds);
    /* Every rank tells a run's measured end alike. */
    const auto tell_measured_end = [](void* context, unsigned run, unsigned runs, run_ending how, unsigned passes) {
        (*static_cast<const measured_end_report*>(context))(run, runs, how, passes);
    };
    const progress_observer notes{nullptr, nullptr, const_cast<measured_end_report*>(&measured_end),
                                        tell_measured_end};
    run_options options;
    options.threads = threads;
    if (measured_end)
        options.progress = &notes;
    /* The rank's threads: started once, shared by every run. */
    vexo::call_threads pool(vexo::pool_threads(options, nl));
    return vexo::run_with_restarts(CX, ps.X, assignment, ps.dims, nl, nclus, maxiter, restarts, options, pool, seam);
}
