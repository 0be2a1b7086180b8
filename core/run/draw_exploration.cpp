/* Every state that re-seeding can lead to, explored (draw_exploration.h). */
#undef NDEBUG
#include <cassert>

#include "draw_exploration.h"

#include <cstring>
#include <new>
#include <cstdint>
#include <memory>
#include <vector>

#include "end_rule.h"
#include "memory.h"
#include "run.h"
#include "run_options.h"
#include "state_hash.h"

namespace vexo {

namespace {

/* The states met, one after another, found again by an open-addressed table of their hashes and compared byte
 * for byte. Table and states share one block of the budget's size, obtained once and released once, so that an
 * exploration leaves the allocator as it found it (a heap grown by many small blocks, or a raised threshold
 * for mapping large ones, would stay with the process). */
class state_set {
public:
    // The block holds the table first, then the states. It is obtained zeroed because insert reads
    // a 0 entry as a free slot. States of 1 MiB give a capacity of 64 and a table of 128 slots.
    explicit state_set(std::size_t bytes)
        : bytes_(bytes), capacity_(exploration_bytes / bytes), slots_(table_slots(capacity_)),
          block_(obtain<unsigned char>(sizeof(std::uint32_t) * slots_ + capacity_ * bytes, true))
    {
    }
    bool usable() const { return block_ != nullptr && capacity_ >= 1; }
    std::size_t size() const { return size_; }
    // The block never moves, so a pointer from here stays valid while further states are inserted.
    const unsigned char* at(std::size_t i) const { return states() + i * bytes_; }
    /* false when the state is new but the budget holds no more */
    bool insert(const unsigned char* state)
    {
        std::uint32_t* table = reinterpret_cast<std::uint32_t*>(block_.get());
        // slots_ is a power of two, so the mask takes the hash modulo the table size.
        std::size_t slot = static_cast<std::size_t>(bytes_hash(state, bytes_)) & (slots_ - 1);
        // An entry is a state's index plus 1. At most half the slots are ever taken, so the probe
        // always reaches a match or a free slot.
        for (; table[slot] != 0; slot = (slot + 1) & (slots_ - 1))
            if (std::memcmp(at(table[slot] - 1), state, bytes_) == 0)
                return true;
        // Checked only after the search, so a state already met is still accepted when the set is
        // full.
        if (size_ == capacity_)
            return false;
        std::memcpy(states() + size_ * bytes_, state, bytes_);
        table[slot] = static_cast<std::uint32_t>(++size_);
        return true;
    }

private:
    /* A power of two at least twice the states, so that probes stay short. */
    static std::size_t table_slots(std::size_t states)
    {
        // 100 states need at least 200 slots and get 256.
        std::size_t slots = 2;
        while (slots < 2 * states)
            slots *= 2;
        return slots;
    }
    unsigned char* states() const { return block_.get() + sizeof(std::uint32_t) * slots_; }

    // Members are initialized in this order: block_ comes last because its size is computed from
    // the others.
    std::size_t bytes_, capacity_, slots_, size_ = 0;
    buffer<unsigned char> block_;
};

// Searches breadth first: met serves as both the set of known states and the queue of those still
// to expand. One probe run is reloaded for every pass tried.
draw_verdict explore(const unsigned char* start, const double* X, unsigned dims, unsigned nof_points,
                     unsigned nclus, const run_options& options, bool with_lower_bounds)
{
    // The probe gets its own copy with the end rule off and the caller's pointers cleared, so its
    // trial passes are not taken for passes of the real run.
    run_options probe_options = options;
    probe_options.use_lower_bounds = with_lower_bounds;
    probe_options.end_rule = false;
    probe_options.pass_cap = 0;
    probe_options.ended = nullptr;
    probe_options.passes = nullptr;
    probe_options.progress = nullptr;
    probe_options.kept_run = nullptr;
    probe_options.threads = 1;
    call_threads threads(1);
    std::vector<double> centers(static_cast<std::size_t>(nclus) * dims);
    std::vector<unsigned> assignment(nof_points);
    run_state probe(centers.data(), X, assignment.data(), dims, nof_points, nclus, 0, probe_options, threads);
    if (probe.with_lower_bounds() != with_lower_bounds)
        return draw_verdict::undecided; /* the probe could not have the bounds the run has */
    const std::size_t bytes = probe.state_bytes();
    state_set met(bytes);
    if (!met.usable())
        return draw_verdict::undecided;
    // The start becomes node 0; it always fits, as usable() has checked for room for one state.
    met.insert(start);
    std::vector<unsigned char> next(bytes);
    std::vector<unsigned> choice(nclus, 0), qualifying(nclus, 0);
    unsigned long long searches = 0; /* point-center pairs of the passes tried */
    // size() grows as passes reach new states. The loop runs out only when every state met has
    // been expanded and none led outside the set.
    for (std::size_t node = 0; node < met.size(); ++node) {
        /* Every choice of seeds in turn: the last re-seed with a choice left takes its next point, the ones
         * after it their first. */
        for (unsigned given = 0;;) {
            // Counted before the pass is made, so the pass that would exceed the budget is not
            // run.
            searches += static_cast<unsigned long long>(nof_points) * nclus;
            if (searches > options.exploration_searches)
                return draw_verdict::undecided;
            // The pass before has changed the probe, so each choice of seeds starts again from the
            // stored state.
            probe.load_state(met.at(node));
            draw_script script{choice.data(), given, qualifying.data(), 0};
            // One ending sequence of draws is enough to refute endlessness, so the rest need not
            // be tried.
            if (probe.continue_from_reseeding(script))
                return draw_verdict::can_end;
            probe.save_state(next.data());
            if (!met.insert(next.data()))
                return draw_verdict::undecided;
            // Counts like an odometer whose last digit turns fastest. With two re-seeds and
            // qualifying {3, 2}, choice {0, 1} has its last digit used up, so i drops to 1 and the
            // next choice is {1, 0}.
            unsigned i = script.used;
            while (i > 0 && choice[i - 1] + 1 >= qualifying[i - 1])
                --i;
            if (i == 0)
                break;
            ++choice[i - 1];
            // The re-seeds after the advanced one may find other numbers of qualifying points, so
            // they are left to take the first and report their counts anew.
            given = i;
            // The pass ignores choices from given on, but the step above reads them as the points
            // taken, so they must be 0.
            for (unsigned j = i; j < nclus; ++j)
                choice[j] = 0;
        }
        for (unsigned j = 0; j < nclus; ++j)
            choice[j] = 0;
    }
    return draw_verdict::endless;
}

} // namespace

// Must agree with the parts full_state_parts_of lists, plus one byte for the flag, since
// pack_pass_state writes without a bound. With 4-byte unsigned and float, 8-byte double and 1-byte
// bool, 100 points, 3 clusters and 2 dimensions take 96 + 15 + 1200 + 36 + 1 = 1348 bytes without
// lower bounds.
std::size_t pass_state_bytes(unsigned dims, unsigned nof_points, unsigned nclus, bool with_lower_bounds)
{
    const std::size_t n = nof_points, k = nclus, kd = elements(k, dims);
    const std::size_t sizes[] = {elements(kd, 2 * sizeof(double)), (sizeof(unsigned) + sizeof(bool)) * k,
                                 (sizeof(unsigned) + sizeof(double)) * n,
                                 with_lower_bounds ? elements(elements(n, k), sizeof(float)) : 0,
                                 elements(elements(k, k), sizeof(float))};
    std::size_t total = 1; /* whether the pass has changed anything yet */
    for (std::size_t b : sizes) {
        // A sum that does not fit becomes SIZE_MAX, which worth_exploring rejects before anything
        // is allocated.
        if (b > SIZE_MAX - total)
            return SIZE_MAX;
        total += b;
    }
    return total;
}

// Parts go out back to back without sizes or padding, so a packed state can only be read back into
// arrays of the same shape, with lower bounds either in both or in neither.
void pack_pass_state(const run_arrays& a, bool changed_so_far, unsigned char* out)
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts_of(a, parts);
    for (unsigned i = 0; i < c; ++i) {
        std::memcpy(out, parts[i].data, parts[i].bytes);
        out += parts[i].bytes;
    }
    *out = changed_so_far;
}

// Part sizes come from the arrays of a, not from the input, which must therefore have been packed
// from the same shape.
bool unpack_pass_state(const run_arrays& a, const unsigned char* in)
{
    state_part parts[max_state_parts];
    const unsigned c = full_state_parts_of(a, parts);
    for (unsigned i = 0; i < c; ++i) {
        /* the parts of run_arrays are the run's own, writable arrays */
        std::memcpy(const_cast<void*>(parts[i].data), in, parts[i].bytes);
        in += parts[i].bytes;
    }
    return *in != 0;
}

// Running out of memory proves nothing about the run, so it counts as undecided rather than as an
// error.
draw_verdict explore_draws(const unsigned char* start, const double* X, unsigned dims, unsigned nof_points,
                           unsigned nclus, const run_options& options, bool with_lower_bounds)
{
    try {
        return explore(start, X, dims, nof_points, nclus, options, with_lower_bounds);
    } catch (const std::bad_alloc&) {
        return draw_verdict::undecided;
    }
}

// 1000 points, 10 clusters and 2 dimensions give 1010 * (20 + 64) = 84840 operations.
unsigned long long collapse_pass_work(unsigned dims, unsigned nof_points, unsigned nclus)
{
    const unsigned long long n = nof_points, k = nclus, d = dims;
    return (n + k) * (k * d + collapse_pass_overhead);
}

unsigned collapse_wait(const run_options& options, unsigned dims, unsigned nof_points, unsigned nclus)
{
    // The overhead per point and center keeps the divisor above zero as long as there is a point
    // or a cluster.
    unsigned long long passes = options.lasting_collapse_work / collapse_pass_work(dims, nof_points, nclus);
    if (passes > options.lasting_collapse_passes)
        passes = options.lasting_collapse_passes;
    // Applied after the cap, so collapse_passes holds even when options.lasting_collapse_passes is
    // smaller.
    if (passes < collapse_passes)
        passes = collapse_passes;
    return passes < 0xFFFFFFFFull ? static_cast<unsigned>(passes) : 0xFFFFFFFFu;
}

run_ending collapse_end(draw_verdict verdict, collapse_watch& collapse, const run_options& options, unsigned dims,
                        unsigned nof_points, unsigned nclus)
{
    if (verdict == draw_verdict::endless)
        return run_ending::no_draw_ends;
    // can_end and undecided are treated alike: in both, only the length of the collapse decides.
    return collapse.lasted(collapse_wait(options, dims, nof_points, nclus)) ? run_ending::lasting_collapse
                                                                           : run_ending::converged;
}

// Tries the proof first and explores only if it fails. The ranks must take the same path through
// the seam calls, so the branches between them rest on values common to all ranks.
run_ending lasting_collapse_verdict(const run_arrays& a, bool changed_so_far, collapse_watch& collapse,
                                    const run_options& options, const rank_seam& seam)
{
    if (clumps_never_end(a, seam))
        return run_ending::endless_collapse;
    const unsigned n = seam.all_points(a.nof_points);
    const bool with_lower_bounds = a.lower_bound != nullptr;
    const std::size_t bytes = pass_state_bytes(a.dims, n, a.nclus, with_lower_bounds);
    // Stays undecided when the state is too large, or when the points or the buffer cannot be had.
    // Held as a plain unsigned to pass through from_first.
    unsigned verdict = static_cast<unsigned>(draw_verdict::undecided);
    if (worth_exploring(bytes)) {
        // Lower bounds may lag behind the centers, and the packed copy must hold their current
        // values.
        if (a.settle_lower_bounds)
            a.settle_lower_bounds(a.settle_context);
        const std::unique_ptr<points_of_all_ranks> all = seam.gathered_on_first(a);
        if (all) {
            buffer<unsigned char> start(obtain<unsigned char>(bytes, false));
            if (start) {
                pack_pass_state(all->arrays, changed_so_far, start.get());
                verdict = static_cast<unsigned>(
                    explore_draws(start.get(), all->arrays.X, a.dims, n, a.nclus, options, with_lower_bounds));
            }
        }
        // Outside the test of all, so that a rank that gathered nothing still takes part and
        // receives the verdict.
        verdict = seam.from_first(verdict);
    }
    return collapse_end(static_cast<draw_verdict>(verdict), collapse, options, a.dims, n, a.nclus);
}

} // namespace vexo
