/* The run's seam for ranks, without MPI: the points split over ranks simulated by threads, each running the
 * call's runs (run_with_restarts) on its share through a seam that hands what crosses ranks from thread to
 * thread. Whatever the split, every rank must end with the centers, sse, end and passes of the one-process
 * call, and the ranks' assignments together must be its assignment; the one-process call itself must give
 * what its plain reference steps give. A seam that lost a point's move, summed out of index order or let a
 * rank draw on its own would differ on these inputs: ties, empty clusters, re-seeds, restarts, a pass limit
 * and runs that only the end rules end. */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "draw_exploration.h"
#include "end_rule.h"
#include "permutation_scan.h"
#include "rank_seam.h"
#include "restart_driver.h"
#include "run.h"
#include "run_options.h"

using namespace vexo;

namespace {

/* What the ranks of a simulated job share: a barrier, one slot per rank and the state handed on. */
class rank_group {
public:
    explicit rank_group(unsigned size) : size_(size), slots_(size) {}
    unsigned size() const { return size_; }

    void barrier()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned generation = generation_;
        if (++arrived_ == size_) {
            arrived_ = 0;
            ++generation_;
            woken_.notify_all();
        } else {
            woken_.wait(lock, [&] { return generation_ != generation; });
        }
    }

    /* Every rank's bytes, in rank order. */
    std::vector<unsigned char> gather(unsigned rank, const void* data, std::size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const unsigned char* b = static_cast<const unsigned char*>(data);
            slots_[rank].assign(b, b + bytes);
        }
        barrier();
        std::vector<unsigned char> all;
        for (const auto& slot : slots_)
            all.insert(all.end(), slot.begin(), slot.end());
        barrier();
        return all;
    }

    /* step on every rank in turn, each on the state the one before left; then every rank holds the last's. */
    void in_rank_order(unsigned rank, std::initializer_list<vexo::handed_state> state, const std::function<void()>& step)
    {
        for (unsigned k = 0; k < size_; ++k) {
            if (rank == k) {
                if (k > 0)
                    load(state);
                step();
                handed_.clear();
                for (const auto& s : state)
                    handed_.insert(handed_.end(), static_cast<unsigned char*>(s.data),
                                   static_cast<unsigned char*>(s.data) + s.bytes);
            }
            barrier();
        }
        if (rank + 1 != size_)
            load(state);
        barrier();
    }

private:
    void load(std::initializer_list<vexo::handed_state> state) const
    {
        std::size_t at = 0;
        for (const auto& s : state) {
            std::memcpy(s.data, handed_.data() + at, s.bytes);
            at += s.bytes;
        }
    }

    const unsigned size_;
    std::mutex mutex_;
    std::condition_variable woken_;
    unsigned arrived_ = 0, generation_ = 0;
    std::vector<std::vector<unsigned char>> slots_;
    std::vector<unsigned char> handed_;
};

template <class T>
std::vector<T> as_values(const std::vector<unsigned char>& bytes)
{
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

/* One rank's seam: what crosses ranks is gathered from every rank, and whatever draws or decides for all is
 * done by rank 0 alone and handed to the others, so that a rank drawing or deciding on its own would differ. */
class simulated_rank : public vexo::rank_seam {
public:
    simulated_rank(rank_group& group, unsigned rank, const double* all_X, unsigned dims, unsigned n, unsigned first,
                   unsigned points)
        : g_(group), rank_(rank), all_X_(all_X), dims_(dims), n_(n), first_(first), points_(points)
    {
    }

    unsigned all_points(unsigned) const override { return n_; }
    void obtained(bool ok, const char* message) const override
    {
        for (unsigned char v : g_.gather(rank_, &ok, sizeof ok))
            ok = ok && v;
        rank_seam::obtained(ok, message);
    }
    float* lower_bound_rows(unsigned points, unsigned nclus, std::uint64_t& untold) const override
    {
        float* rows = rank_seam::lower_bound_rows(points, nclus, untold);
        if (!everywhere(rows != nullptr)) {
            std::free(rows);
            rows = nullptr;
        }
        untold = 0;
        return rows;
    }
    bool lower_bound_bookkeeping(unsigned points, unsigned nclus, float*& history, unsigned*& applied,
                                 std::uint64_t& untold) const override
    {
        const bool had = rank_seam::lower_bound_bookkeeping(points, nclus, history, applied, untold);
        untold = 0;
        if (everywhere(had))
            return true;
        std::free(history);
        std::free(applied);
        history = nullptr;
        applied = nullptr;
        return false;
    }
    void in_index_order(std::initializer_list<vexo::handed_state> state,
                        const std::function<void()>& step) const override
    {
        g_.in_rank_order(rank_, state, step);
    }
    void add_counts(unsigned* counts, unsigned nclus) const override
    {
        const auto all = as_values<unsigned>(g_.gather(rank_, counts, sizeof(unsigned) * nclus));
        for (unsigned j = 0; j < nclus; ++j) {
            counts[j] = 0;
            for (unsigned k = 0; k < g_.size(); ++k)
                counts[j] += all[static_cast<std::size_t>(k) * nclus + j];
        }
    }
    void any_flags(bool* flags, unsigned nclus) const override
    {
        const auto all = g_.gather(rank_, flags, sizeof(bool) * nclus);
        for (unsigned j = 0; j < nclus; ++j) {
            flags[j] = false;
            for (unsigned k = 0; k < g_.size(); ++k)
                flags[j] = flags[j] || all[static_cast<std::size_t>(k) * nclus + j];
        }
    }
    unsigned add_changes(unsigned own) const override
    {
        unsigned sum = 0;
        for (unsigned c : as_values<unsigned>(g_.gather(rank_, &own, sizeof own)))
            sum += c;
        return sum;
    }
    bool reseed(const double*, unsigned, const unsigned* assignment, const unsigned* counts, unsigned points,
                const random_source& random, unsigned& own, const double*& x, unsigned& from) override
    {
        const std::vector<unsigned> all = all_of_points(assignment, 1);
        unsigned chosen = rank_ == 0 ? reseed_point(all.data(), counts, n_, random) : 0;
        chosen = from_first(chosen);
        if (chosen == n_)
            return false;
        x = all_X_ + static_cast<std::size_t>(chosen) * dims_;
        from = all[chosen];
        own = chosen >= first_ && chosen - first_ < points ? chosen - first_ : points;
        return true;
    }
    void draw_centers(double* CX, const double*, unsigned dims, unsigned, unsigned nclus,
                      const random_source& random, bool whole_permutation) override
    {
        if (rank_ == 0)
            vexo::one_process().draw_centers(CX, all_X_, dims, n_, nclus, random, whole_permutation);
        centers_from_rank_0(CX, nclus);
    }
    void points_as_centers(double* CX, const double*, unsigned dims, unsigned, unsigned nclus) override
    {
        if (rank_ == 0)
            vexo::one_process().points_as_centers(CX, all_X_, dims, n_, nclus);
        centers_from_rank_0(CX, nclus);
    }

    /* What the end rules ask: every rank's values gathered, rank 0 alone exploring draws. */
    unsigned first_point() const override { return first_; }
    bool everywhere(bool mine) const override
    {
        for (unsigned char v : g_.gather(rank_, &mine, sizeof mine))
            mine = mine && v;
        return mine;
    }
    void lowest(double* values, unsigned count) const override { reduce(values, count, true); }
    void highest(double* values, unsigned count) const override { reduce(values, count, false); }
    void lowest(std::uint64_t* values, unsigned count) const override { reduce(values, count, true); }
    void combine_rows(double* rows, std::size_t values) const override
    {
        const auto all = as_values<std::uint64_t>(g_.gather(rank_, rows, sizeof(double) * values));
        std::vector<std::uint64_t> bits(values, 0);
        for (std::size_t i = 0; i < all.size(); ++i)
            bits[i % values] |= all[i];
        std::memcpy(rows, bits.data(), sizeof(double) * values);
    }
    std::vector<double> all_ranks_values(const std::vector<double>& values) const override
    {
        return as_values<double>(g_.gather(rank_, values.data(), sizeof(double) * values.size()));
    }
    unsigned from_first(unsigned mine) const override
    {
        return as_values<unsigned>(g_.gather(rank_, &mine, sizeof mine))[0];
    }
    std::unique_ptr<vexo::points_of_all_ranks> gathered_on_first(const vexo::run_arrays& a) const override
    {
        std::unique_ptr<gathered> all(new gathered(*this, a));
        if (rank_ != 0)
            return nullptr;
        return all;
    }
    double sum_of_squared_errors(const double* terms, unsigned points) const override
    {
        const std::vector<double> all = all_of_points(terms, 1);
        (void)points;
        return vexo::sum_of_squared_errors(all.data(), n_);
    }

private:
    template <class T>
    void reduce(T* values, unsigned count, bool least) const
    {
        const auto all = as_values<T>(g_.gather(rank_, values, sizeof(T) * count));
        for (std::size_t i = 0; i < all.size(); ++i) {
            T& v = values[i % count];
            v = least ? std::min(v, all[i]) : std::max(v, all[i]);
        }
    }
    template <class T>
    std::vector<T> all_of_points(const T* mine, std::size_t per_point) const
    {
        return as_values<T>(g_.gather(rank_, mine, sizeof(T) * per_point * points_));
    }
    void centers_from_rank_0(double* CX, unsigned nclus) const
    {
        const std::size_t values = static_cast<std::size_t>(nclus) * dims_;
        const auto all = as_values<double>(g_.gather(rank_, CX, sizeof(double) * values));
        std::memcpy(CX, all.data(), sizeof(double) * values);
    }

    /* The run's arrays over all points: the points' gathered, the clusters' as every rank holds them. */
    struct gathered : vexo::points_of_all_ranks {
        std::vector<unsigned> assignment;
        std::vector<double> upper_bound;
        std::vector<float> lower_bound;
        gathered(const simulated_rank& s, const vexo::run_arrays& a)
        {
            arrays = a;
            assignment = s.all_of_points(a.assignment, 1);
            upper_bound = s.all_of_points(a.upper_bound, 1);
            if (a.lower_bound)
                lower_bound = s.all_of_points(a.lower_bound, a.nclus);
            arrays.X = s.all_X_;
            arrays.assignment = assignment.data();
            arrays.upper_bound = upper_bound.data();
            arrays.lower_bound = a.lower_bound ? lower_bound.data() : nullptr;
            arrays.nof_points = s.n_;
            arrays.settle_lower_bounds = nullptr;
            arrays.settle_context = nullptr;
        }
    };

    rank_group& g_;
    const unsigned rank_;
    const double* all_X_;
    const unsigned dims_, n_, first_, points_;
};

/* What a call gave: centers, the assignment of all points, sse, how the kept run ended, its passes, which run. */
struct call_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    double sse = 0.0;
    run_ending ended = run_ending::converged;
    unsigned passes = 0, kept_run = 0;
};

void expect_same(const call_result& got, const call_result& want)
{
    EXPECT_EQ(std::memcmp(got.centers.data(), want.centers.data(), sizeof(double) * want.centers.size()), 0)
        << "centers differ";
    EXPECT_EQ(got.assignment, want.assignment);
    EXPECT_EQ(std::memcmp(&got.sse, &want.sse, sizeof(double)), 0) << got.sse << " against " << want.sse;
    EXPECT_EQ(static_cast<int>(got.ended), static_cast<int>(want.ended));
    EXPECT_EQ(got.passes, want.passes);
    EXPECT_EQ(got.kept_run, want.kept_run);
}

struct seam_case {
    const char* name;
    std::vector<double> X;
    unsigned dims, nclus, maxiter, restarts;
    std::vector<double> initial; /* the first run's centers; empty: the origin */
    unsigned seed;
};

run_options options_of(call_result& r, bool fast)
{
    run_options options;
    options.fast = fast;
    options.ended = &r.ended;
    options.passes = &r.passes;
    options.kept_run = &r.kept_run;
    options.lasting_collapse_passes = 256;
    return options;
}

call_result one_process_call(const seam_case& c, bool fast)
{
    call_result r;
    const unsigned n = static_cast<unsigned>(c.X.size() / c.dims);
    r.centers = c.initial.empty() ? std::vector<double>(static_cast<std::size_t>(c.nclus) * c.dims, 0.0) : c.initial;
    r.assignment.assign(n, 0);
    const run_options options = options_of(r, fast);
    std::srand(c.seed);
    r.sse = kmeans_options(r.centers.data(), c.X.data(), r.assignment.data(), c.dims, n, c.nclus, c.maxiter,
                           c.restarts, options);
    return r;
}

/* The call on ranks whose shares start at `starts` (one entry per rank, then n). Every rank's result. */
std::vector<call_result> ranks_call(const seam_case& c, const std::vector<unsigned>& starts)
{
    const unsigned n = static_cast<unsigned>(c.X.size() / c.dims);
    const unsigned size = static_cast<unsigned>(starts.size()) - 1;
    rank_group group(size);
    std::vector<call_result> results(size);
    std::vector<std::thread> ranks;
    std::srand(c.seed);
    for (unsigned k = 0; k < size; ++k)
        ranks.emplace_back([&, k] {
            const unsigned first = starts[k], points = starts[k + 1] - starts[k];
            call_result& r = results[k];
            r.centers =
                c.initial.empty() ? std::vector<double>(static_cast<std::size_t>(c.nclus) * c.dims, 0.0) : c.initial;
            r.assignment.assign(points, 0);
            simulated_rank seam(group, k, c.X.data(), c.dims, n, first, points);
            const run_options options = options_of(r, true);
            vexo::call_threads threads(vexo::pool_threads(options, points));
            r.sse = vexo::run_with_restarts(r.centers.data(), c.X.data() + static_cast<std::size_t>(first) * c.dims,
                                            r.assignment.data(), c.dims, points, c.nclus, c.maxiter, c.restarts,
                                            options, threads, seam);
        });
    for (auto& t : ranks)
        t.join();
    return results;
}

std::vector<seam_case> seam_cases()
{
    std::vector<double> grid, tight, twins, spread;
    for (int i = 0; i < 24; ++i) {
        grid.push_back(i % 6); /* points on integers: midpoints tie between centers */
        grid.push_back(i / 6);
    }
    for (int i = 0; i < 9; ++i)
        tight.push_back(1000.0 + i * 1e-8); /* closer than the merge reaches: centers always coincide */
    twins = {5, 5, 5, 9, 9, 5, 9}; /* fewer distinct points than clusters: re-seeding only duplicates */
    for (int i = 0; i < 40; ++i)
        spread.push_back((i * 37 % 41) * 0.25 + (i % 3) * 10.0);
    /* Clumps a few 1e-7 across, far apart, fewer than the clusters: the merge empties a cluster in every pass
     * and its seed lands in a clump again, until the clumps prove it endless. */
    std::vector<double> clumps;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> place(0.0, 1.0), jitter(-1e-7, 1e-7);
    std::vector<double> clump_centers(5 * 3);
    for (double& c : clump_centers)
        c = place(rng);
    for (int p = 0; p < 40; ++p)
        for (int d = 0; d < 3; ++d)
            clumps.push_back(clump_centers[static_cast<std::size_t>(p % 5 * 3 + d)] + jitter(rng));
    /* Near the origin, where the merge and re-seeding go round: few states, all explored; more states than the
     * exploration holds, ended by the wait. */
    const std::vector<double> explored = {1.148153621496884e-06, 3.444460864490652e-06, 1.148153621496884e-06,
                                          2.296307242993768e-06, 2.296307242993768e-06, 0.0};
    const std::vector<double> unexplored = {3.954770215669222e-06, 0.0, 5.2730269542256296e-06,
                                            5.2730269542256296e-06, 3.954770215669222e-06, 5.2730269542256296e-06,
                                            2.6365134771128148e-06, 5.2730269542256296e-06, 3.954770215669222e-06};
    return {
        {"ties from given centers", grid, 2, 4, 0, 0, {0.5, 0.5, 4.5, 0.5, 0.5, 2.5, 4.5, 2.5}, 1},
        {"origin start, every center merged", grid, 2, 5, 0, 0, {}, 3},
        {"an empty cluster re-seeded", spread, 1, 4, 0, 0, {0.0, 1.0, 2.0, 1e6}, 5},
        {"restarts from random points", spread, 1, 5, 0, 4, {}, 11},
        {"restarts on ties", grid, 2, 3, 0, 3, {}, 2},
        {"pass limit with restarts", spread, 1, 6, 2, 2, {}, 4},
        {"duplicate seeds end the run", twins, 1, 3, 0, 1, {}, 6},
        {"endless collapse", tight, 1, 3, 0, 1, {}, 8},
        {"a state that repeats", {2e-6, 4e-6, 4e-6, 1e-6, 3e-6, 2e-6, 4e-6}, 1, 2, 0, 0, {}, 1},
        {"clumps prove a collapse endless", clumps, 3, 8, 0, 0, {}, 13},
        {"no draw ends a collapse", explored, 1, 3, 0, 0, {}, 14},
        {"a collapse too long to explore", unexplored, 1, 4, 0, 0, {}, 15},
        {"as many clusters as points", twins, 1, 7, 0, 2, {}, 9},
        {"more clusters than points", twins, 1, 9, 0, 0, {}, 10},
    };
}

/* Splits of n points over ranks: one rank, two halves, uneven thirds, and ranks without points. */
std::vector<std::vector<unsigned>> splits_of(unsigned n)
{
    return {{0, n}, {0, n / 2, n}, {0, 1, n / 3 + 1, n}, {0, 0, n - 1, n - 1, n}};
}

TEST(RankSeam, RanksGiveTheOneProcessCall)
{
    for (const seam_case& c : seam_cases()) {
        SCOPED_TRACE(c.name);
        const unsigned n = static_cast<unsigned>(c.X.size() / c.dims);
        const call_result want = one_process_call(c, true);
        {
            SCOPED_TRACE("plain steps");
            expect_same(one_process_call(c, false), want);
        }
        for (const auto& starts : splits_of(n)) {
            SCOPED_TRACE("ranks " + std::to_string(starts.size() - 1) + ", second starts at " +
                         std::to_string(starts.size() > 2 ? starts[1] : n));
            const std::vector<call_result> ranks = ranks_call(c, starts);
            call_result joined = ranks[0];
            joined.assignment.clear();
            for (const call_result& r : ranks)
                joined.assignment.insert(joined.assignment.end(), r.assignment.begin(), r.assignment.end());
            expect_same(joined, want);
            for (std::size_t k = 1; k < ranks.size(); ++k) {
                SCOPED_TRACE("rank " + std::to_string(k));
                EXPECT_EQ(ranks[k].centers, ranks[0].centers);
                EXPECT_EQ(std::memcmp(&ranks[k].sse, &ranks[0].sse, sizeof(double)), 0);
                EXPECT_EQ(ranks[k].passes, ranks[0].passes);
            }
        }
    }
}

/* The cases must reach what they are named for, or the comparison above proves less than it says. */
TEST(RankSeam, CasesReachTheirEnds)
{
    const std::vector<seam_case> cases = seam_cases();
    const auto ended = [&](const char* name) {
        for (const seam_case& c : cases)
            if (std::string(c.name) == name)
                return one_process_call(c, true);
        ADD_FAILURE() << name;
        return call_result();
    };
    EXPECT_EQ(ended("duplicate seeds end the run").ended, run_ending::duplicate_seeds);
    EXPECT_EQ(ended("endless collapse").ended, run_ending::endless_collapse);
    EXPECT_EQ(ended("pass limit with restarts").ended, run_ending::pass_limit);
    EXPECT_EQ(ended("a state that repeats").ended, run_ending::repeated_state);
    const call_result clumped = ended("clumps prove a collapse endless");
    EXPECT_EQ(clumped.ended, run_ending::endless_collapse);
    EXPECT_GE(clumped.passes, vexo::collapse_passes); /* the clumps' proof, not the data's box */
    EXPECT_EQ(ended("no draw ends a collapse").ended, run_ending::no_draw_ends);
    EXPECT_EQ(ended("a collapse too long to explore").ended, run_ending::lasting_collapse);
    EXPECT_NE(ended("restarts from random points").kept_run + ended("restarts on ties").kept_run, 0u);
}

} // namespace
