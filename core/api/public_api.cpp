/* The public C++ interface (vexo.h) over the core's runs: the starts and restarts the Python package makes, on
 * the call's threads and its own seeded generator, the core's failures thrown as vexo::memory_error. */
#undef NDEBUG
#include <cassert>

#include "vexo.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "additive_random.h"
#include "kmeans_steps.h"
#include "kmeanspp.h"
#include "permutation_scan.h"
#include "restart_driver.h"
#include "run_options.h"
#include "thread_count.h"

// Two calls, one that clusters and one that only assigns, check their arguments, settle a thread
// count and hand the caller's arrays to the core. While the core works, a per-thread flag held by
// a scope guard turns its error reports into exceptions. For clustering, the result buffers,
// generator, observer and start strategy are locals that the core reaches through pointers, so
// they must outlive the run, and their values are translated into the public result only
// afterwards. One generator serves the first start and the restarts, so the order of draws decides
// the result.
static_assert(sizeof(std::uint32_t) == sizeof(unsigned), "the assignment is handed to the core as unsigned");

namespace vexo {

namespace {

// Per thread, so a guard on one thread does not change how errors raised on another are reported.
thread_local bool core_errors_thrown = false;

} // namespace

// Inside a guarded call this leaves by exception; otherwise the message goes on to the global
// function of the same name.
void kmeans_error(const char* message)
{
    if (core_errors_thrown)
        throw memory_error(message);
    ::kmeans_error(message);
}

// The earlier value is kept rather than assumed false, so a nested guard that ends leaves the
// outer one still in force.
thrown_core_errors::thrown_core_errors() : before_(core_errors_thrown)
{
    core_errors_thrown = true;
}

thrown_core_errors::~thrown_core_errors()
{
    core_errors_thrown = before_;
}

namespace {

// 17 significant digits identify a double exactly. The longest text, such as
// -1.7976931348623157e+308, has 24 characters and fits the buffer with its terminator.
std::string text_of(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/* Refuses coordinates that are not finite or beyond limit, naming the first such row (0-based). */
void check_values(const char* call, const char* name, const double* values, unsigned dims, unsigned rows,
                  double limit)
{
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned d = 0; d < dims; ++d) {
            // Widening before the multiplication matters where size_t has 64 bits: row 100000 of
            // 50000 coordinates starts at 5000000000, which would wrap in unsigned.
            const double v = values[std::size_t(r) * dims + d];
            if (!std::isfinite(v))
                throw invalid_argument(std::string(call) + ": " + name + " holds NaN or infinity (" + text_of(v) +
                                       " in row " + std::to_string(r) + ")");
            // Finiteness has to be tested first, because a NaN compares false here and would pass.
            // A magnitude equal to the limit is accepted.
            if (std::fabs(v) > limit)
                throw invalid_argument(std::string(call) + ": " + name + " holds " + text_of(v) + " in row " +
                                       std::to_string(r) + ", beyond " + text_of(limit) +
                                       ", the largest magnitude whose squared distances in " +
                                       std::to_string(dims) + " coordinates can be summed");
        }
}

void check_shape(const char* call, const double* X, unsigned dims, unsigned n)
{
    if (X == nullptr)
        throw invalid_argument(std::string(call) + ": X is null");
    if (dims == 0 || n == 0)
        throw invalid_argument(std::string(call) + ": X must hold at least one point of at least one coordinate "
                               "(dims " + std::to_string(dims) + ", n " + std::to_string(n) + ")");
}

// A nonzero request is capped at max_thread_count without an error. Zero defers to the configured
// count, where a returned 0 means failure and the message filled in becomes the exception's text.
unsigned threads_of_call(const char* call, unsigned threads)
{
    if (threads != 0)
        return threads < max_thread_count ? threads : max_thread_count;
    std::string message;
    threads = configured_thread_count(&message);
    if (threads == 0)
        throw invalid_argument(std::string(call) + ": " + message);
    return threads;
}

/* The call's own random numbers: seed s from 1 on gives what rand() gives after srand(s); seed 0 takes the
 * values of seed 1 from the second on, so that distinct seeds give distinct streams (the Python package's
 * random_state). */
struct call_random {
    additive_random generator;
    explicit call_random(std::uint32_t seed)
    {
        additive_random_seed(&generator, seed == 0 ? 1 : seed);
        if (seed == 0)
            (void)additive_random_draw(&generator);
    }
    // The source points into this object, so the object must stay in place and alive as long as
    // anything draws from it. Each draw advances the same stream.
    random_source source() { return {additive_random_next, &generator}; }
};

/* The runs of a call in this process: a k-means++ seeding (with the weights) before every run of a k-means++
 * call, from the call's generator; the core's random starts otherwise. */
class kmeanspp_starts : public rank_seam {
public:
    kmeanspp_starts(bool kmeanspp, const double* weights, unsigned threads)
        : kmeanspp_(kmeanspp), weights_(weights), threads_(threads)
    {
    }
    // Picks one of three draws: k-means++ (weighted or not), the base class's unweighted draw, or
    // a weighted sample. Only the base class's draw uses whole_permutation.
    void draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                      const random_source& random, bool whole_permutation) override
    {
        if (kmeanspp_) {
            kmeanspp_centers(CX, nullptr, X, weights_, dims, points, nclus, random.next, random.state, threads_);
            return;
        }
        if (!weights_) {
            rank_seam::draw_centers(CX, X, dims, points, nclus, random, whole_permutation);
            return;
        }
        // The sample yields point indices, whose coordinates are then copied row by row: with dims
        // 2, an index of 5 in slot 1 copies X[10] and X[11] to CX[2] and CX[3].
        std::vector<unsigned> chosen(nclus);
        weighted_sample(chosen.data(), nclus, points, weights_, random);
        for (unsigned i = 0; i < nclus; ++i)
            std::memcpy(CX + std::size_t(i) * dims, X + std::size_t(chosen[i]) * dims, sizeof(double) * dims);
    }

private:
    const bool kmeanspp_;
    const double* const weights_;
    const unsigned threads_;
};

/* What the core's observer tells of the runs: the observer of the caller, and which runs went without lower
 * bounds. */
struct run_watch {
    const kmeans_parameters* p = nullptr;
    std::vector<bool> without_bounds;
    static void after_pass(void* context, unsigned run, unsigned, unsigned pass, unsigned changes)
    {
        run_watch& self = *static_cast<run_watch*>(context);
        // Calling an empty std::function would throw, so an absent observer is skipped.
        if (self.p->observer)
            self.p->observer(run, pass, changes);
    }
    static void without_lower_bounds(void* context, unsigned run, unsigned, std::uint64_t)
    {
        run_watch& self = *static_cast<run_watch*>(context);
        const std::size_t r = run;
        // The vector grows only when a run reports. If run 2 is the first to do so, the size goes
        // from 0 to 3 with runs 0 and 1 false.
        if (self.without_bounds.size() <= r)
            self.without_bounds.resize(r + 1, false);
        self.without_bounds[r] = true;
    }
    // A run past the end of the vector never reported, which counts as having kept its bounds.
    bool went_without(unsigned run) const { return run < without_bounds.size() && without_bounds[run]; }
};

vexo::run_end public_end(run_ending how)
{
    switch (how) {
        case run_ending::converged: return vexo::run_end::converged;
        case run_ending::pass_limit: return vexo::run_end::pass_limit;
        case run_ending::repeated_state: return vexo::run_end::repeated_state;
        case run_ending::duplicate_seeds: return vexo::run_end::duplicate_seeds;
        case run_ending::endless_collapse: return vexo::run_end::endless_collapse;
        case run_ending::lasting_collapse: return vexo::run_end::lasting_collapse;
        case run_ending::no_draw_ends: return vexo::run_end::no_draw_ends;
        case run_ending::drifting_means: return vexo::run_end::drifting_means;
        case run_ending::pass_cap:
        case run_ending::stopped: break;
    }
    // The negated string literal is always false, so reaching this line fails the assertion;
    // NDEBUG is undefined above to keep it active.
    assert(!"a run of the public interface has no pass cap and is never stopped");
    return vexo::run_end::converged;
}

// Everything is validated before the result is allocated. The shape check comes first because the
// later checks read X and use dims and n.
kmeans_result cluster(const double* X, unsigned dims, unsigned n, const kmeans_parameters& p,
                      const double* initial)
{
    const char* call = "vexo::kmeans";
    check_shape(call, X, dims, n);
    const unsigned k = p.clusters;
    if (k == 0)
        throw invalid_argument("vexo::kmeans: clusters is 0; at least 1 is needed");
    if (k > n)
        throw invalid_argument("vexo::kmeans: clusters is " + std::to_string(k) + ", more than the " +
                               std::to_string(n) + " points");
    if (k > 0x7FFFFFFFu)
        throw invalid_argument("vexo::kmeans: at most 2147483647 clusters");
    if (p.init == start::given && initial == nullptr)
        throw invalid_argument("vexo::kmeans: init is start::given but initial is null");
    check_values(call, "X", X, dims, n, max_coordinate_magnitude(dims));
    if (p.init == start::given)
        check_values(call, "initial", initial, dims, k, max_center_magnitude(dims));
    if (p.weights) {
        // The count n serves as "no particular row": the message quotes a weight and its row only
        // if the check has set a smaller index.
        unsigned row = n;
        if (const char* why = refused_weights(p.weights, n, dims, X, row))
            throw invalid_argument(std::string(call) + ": weights: " + why +
                                   (row < n ? " (" + text_of(p.weights[row]) + " in row " + std::to_string(row) + ")"
                                            : std::string()));
    }
    const unsigned threads = threads_of_call(call, p.threads);

    const std::size_t center_values = std::size_t(k) * dims;
    kmeans_result result;
    // These zeros are also the starting centers for start::origin, which has no branch of its own
    // below.
    result.centers.assign(center_values, 0.0);
    result.assignment.assign(n, 0u);
    double* CX = result.centers.data();
    unsigned* a = result.assignment.data();

    // Declared before the options and the first draw, since both use its stream; the restarts
    // continue from wherever that draw left it.
    call_random random(p.seed);
    run_watch watch;
    watch.p = &p;
    const progress_observer observer{run_watch::after_pass, run_watch::without_lower_bounds, &watch, nullptr};
    run_ending ended = run_ending::converged;
    unsigned passes = 0, kept_run = 0;
    run_options options;
    options.threads = threads;
    options.use_lower_bounds = p.lower_bounds;
    options.random = random.source();
    options.progress = &observer;
    options.ended = &ended;
    options.passes = &passes;
    options.kept_run = &kept_run;
    options.weights = p.weights;
    kmeanspp_starts starts(p.init == start::kmeanspp, p.weights, threads);
    // Given centers are copied, so the caller's array is not modified. With k equal to n nothing
    // is drawn for the other starts, and the generator is not advanced here.
    if (p.init == start::given)
        std::memcpy(CX, initial, sizeof(double) * center_values);
    else if (p.init != start::origin && k < n)
        starts.draw_centers(CX, X, dims, n, k, options.random, false);
    call_threads pool(pool_threads(options, n));
    // Besides returning the sse, the run overwrites CX and a in place and fills ended, passes and
    // kept_run through the options, so these may be read only after it.
    result.sse = run_with_restarts(CX, X, a, dims, n, k, p.max_passes, p.restarts, options, pool, starts);
    result.ended = public_end(ended);
    result.kept_run = kept_run;
    /* With as many clusters as points every point is its own center; the core leaves the assignment alone. */
    if (k == n) {
        // Point i gets cluster i, so three points in three clusters give 0, 1, 2. The pass count
        // and ending are then set to match a run that needed no pass.
        for (unsigned i = 0; i < n; ++i)
            a[i] = i;
        passes = 0;
        result.ended = vexo::run_end::converged;
    }
    result.passes = passes;
    // Only the kept run counts: if run 0 went without the matrix but run 1 was kept, this stays
    // true, provided bounds were requested.
    result.used_lower_bounds = p.lower_bounds && !watch.went_without(kept_run);
    return result;
}

} // namespace

// The guard covers the whole call and restores the flag on return or throw. A memory_error from
// the core is not a std::bad_alloc, so it keeps its own message; only failed C++ allocations are
// reworded here.
kmeans_result kmeans(const double* X, unsigned dims, unsigned n, const kmeans_parameters& p, const double* initial)
{
    thrown_core_errors thrown;
    try {
        return cluster(X, dims, n, p, initial);
    } catch (const std::bad_alloc&) {
        throw memory_error("vexo::kmeans: out of memory (" +
                           std::to_string(n) + " points, " + std::to_string(p.clusters) + " clusters of " +
                           std::to_string(dims) + " coordinates)");
    }
}

// Makes one exhaustive search, with no generator, restarts or change to the centers. Unlike
// clustering, it accepts more centers than points.
std::vector<std::uint32_t> assign(const double* X, unsigned dims, unsigned n, const double* centers, unsigned k,
                                  unsigned threads)
{
    const char* call = "vexo::assign";
    check_shape(call, X, dims, n);
    if (centers == nullptr)
        throw invalid_argument("vexo::assign: centers is null");
    if (k == 0)
        throw invalid_argument("vexo::assign: k is 0; at least one center is needed");
    check_values(call, "X", X, dims, n, max_coordinate_magnitude(dims));
    check_values(call, "centers", centers, dims, k, max_center_magnitude(dims));
    threads = threads_of_call(call, threads);
    // The checks above throw by themselves, so the guard is needed only from here, around the
    // core's search.
    thrown_core_errors thrown;
    try {
        std::vector<std::uint32_t> assignment(n);
        assign_points_to_clusters_ordinary(X, centers, dims, n, k, assignment.data(), threads);
        return assignment;
    } catch (const std::bad_alloc&) {
        throw memory_error("vexo::assign: out of memory for the assignment of " + std::to_string(n) + " points");
    }
}

} // namespace vexo
