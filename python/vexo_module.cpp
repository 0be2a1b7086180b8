/* vexo._vexo: the clustering core for Python. The package's Python layer (python/vexo/) checks shapes and
 * types and converts arrays; this module checks the coordinates, runs the core with the GIL released and hands
 * back numpy arrays. Arrays arrive C-contiguous float64 and are read in place. */
#include "additive_random.h"
#include "core_failure.h"
#include "kmeanspp.h"
#include "lower_bounds_notice.h"
#include "memory.h"
#include "permutation_scan.h"
#include "restart_driver.h"
#include "run_options.h"
#include "thread_count.h"
#include "kmeans_steps.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

using vexo::additive_random;
using vexo::additive_random_draw;
using vexo::additive_random_next;
using vexo::additive_random_seed;
using vexo::assign_points_to_clusters_ordinary;
using vexo::compute_distance;
using vexo::compute_weighted_sserror;
using vexo::kmeanspp_centers;
using vexo::max_center_magnitude;
using vexo::max_coordinate_magnitude;
using vexo::permutation_prefix;
using vexo::progress_observer;
using vexo::random_source;
using vexo::refused_weights;
using vexo::run_ending;
using vexo::run_options;
using vexo::seeding_check;
using vexo::weighted_sample;

namespace {

using points = py::array_t<double, py::array::c_style | py::array::forcecast>;
using weight_values = py::array_t<double, py::array::c_style | py::array::forcecast>;
using labels = py::array_t<std::int32_t, py::array::c_style>;

/* The shape of a matrix of points: rows x coordinates, each count within the core's 32 bits. */
struct shape {
    unsigned rows;
    unsigned dims;
};

shape shape_of(const points& m, const char* name)
{
    if (m.ndim() != 2)
        throw py::value_error(std::string(name) + " must be a 2-D array");
    if (static_cast<std::uint64_t>(m.shape(0)) > 0xFFFFFFFFu || static_cast<std::uint64_t>(m.shape(1)) > 0xFFFFFFFFu)
        throw py::value_error(std::string(name) + " has more than 4294967295 rows or columns");
    return {static_cast<unsigned>(m.shape(0)), static_cast<unsigned>(m.shape(1))};
}

/* The shortest text that reads back as value. */
std::string text_of(double value)
{
    return py::str(py::float_(value));
}

/* Refuses coordinates that are not finite or beyond limit, naming the first such row. The scan runs without
 * the GIL; the refusal is raised once it is held again. */
void check_coordinates(const double* m, shape s, const char* name, double limit)
{
    const std::size_t count = static_cast<std::size_t>(s.rows) * s.dims;
    std::size_t bad = count;
    {
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < count; ++i) {
            if (!(std::fabs(m[i]) <= limit)) {  // NaN fails the test too
                bad = i;
                break;
            }
        }
    }
    if (bad == count)
        return;
    const double value = m[bad];
    const std::string where = std::string(name) + " row " + std::to_string(bad / s.dims);
    if (std::isnan(value) || std::isinf(value))
        throw py::value_error(std::string(name) + " holds NaN or infinity (" + text_of(value) + " in row " +
                              std::to_string(bad / s.dims) + ")");
    throw py::value_error("coordinate " + text_of(value) + " in " + where + " is too large: at most " +
                          text_of(limit) + " is allowed in " + std::to_string(s.dims) +
                          " dimensions, beyond it squared distances would overflow");
}

shape checked_points(const points& m, const char* name)
{
    const shape s = shape_of(m, name);
    check_coordinates(m.data(), s, name, max_coordinate_magnitude(s.dims));
    return s;
}

shape checked_centers(const points& X, shape xs, const points& C)
{
    const shape cs = shape_of(C, "centers");
    if (cs.dims != xs.dims)
        throw py::value_error("centers have " + std::to_string(cs.dims) + " coordinates, the points " +
                              std::to_string(xs.dims));
    if (cs.rows == 0)
        throw py::value_error("no centers given");
    check_coordinates(C.data(), cs, "centers", max_center_magnitude(cs.dims));
    (void)X;
    return cs;
}

/* The weights of the rows of X (None: unweighted, nullptr), one per row, refused as the core refuses them: a
 * weight negative or not finite, none above 0, or a total that would overflow a weighted mean. `held` keeps
 * the converted array alive for the call. */
const double* checked_weights(const py::object& sample_weight, const points& X, shape xs, weight_values& held)
{
    if (sample_weight.is_none())
        return nullptr;
    held = weight_values::ensure(sample_weight);
    if (!held)
        throw py::error_already_set();
    if (held.ndim() != 1 || static_cast<std::uint64_t>(held.shape(0)) != xs.rows)
        throw py::value_error("sample_weight must hold one weight per row of X (" + std::to_string(xs.rows) + ")");
    unsigned row = xs.rows;
    if (const char* why = refused_weights(held.data(), xs.rows, xs.dims, X.data(), row))
        throw py::value_error(std::string("sample_weight: ") + why +
                              (row < xs.rows ? " (" + text_of(held.data()[row]) + " in row " + std::to_string(row) + ")"
                                             : std::string()));
    return held.data();
}

/* The assignment of a run, zero-filled: the core's first pass reads it before writing it, as the programs
 * hand it over. Labels are below 2^31, so the int32 array holds the core's unsigned values unchanged. */
labels zero_labels(unsigned n)
{
    labels out(static_cast<py::ssize_t>(n));
    std::memset(out.mutable_data(), 0, sizeof(std::int32_t) * n);
    return out;
}

unsigned* core_labels(labels& l)
{
    return reinterpret_cast<unsigned*>(l.mutable_data());
}

/* The threads a call may use: the VEXO_THREADS setting, or the CPUs the process may run on lowered to
 * `limit` (the thread limit the Python side found in effect, e.g. threadpoolctl's; 0: none). */
unsigned call_threads(unsigned limit = 0)
{
    std::string message;
    const unsigned threads = vexo::configured_thread_count(&message);
    if (threads == 0)
        throw py::value_error(message);
    if (limit != 0 && limit < threads && std::getenv("VEXO_THREADS") == nullptr)
        return limit;
    return threads;
}

enum class start { given, origin, random, kmeanspp };

start start_of(const std::string& init)
{
    if (init == "given")
        return start::given;
    if (init == "origin")
        return start::origin;
    if (init == "random")
        return start::random;
    if (init == "k-means++")
        return start::kmeanspp;
    throw py::value_error("unknown start '" + init + "'");
}

/* The random numbers of one call: a generator of the call's own, seeded by its random_state, from which every
 * random choice of the call is drawn (the random initial centers, the k-means++ candidates, the re-seeding of
 * empty clusters and the random starts of restarts inside the core). Seed s from 1 on gives the values rand()
 * gives after srand(s), so a call seeded with 1 makes the same choices as the programs, whose rand() is never
 * seeded. srand(0) acts as srand(1); seed 0 here takes the values of seed 1 from the second on, so that
 * distinct seeds give distinct streams. The process-wide rand() is neither consulted nor advanced. */
struct call_random {
    additive_random generator;
    explicit call_random(unsigned seed)
    {
        additive_random_seed(&generator, seed == 0 ? 1 : seed);
        if (seed == 0)
            (void)additive_random_draw(&generator);
    }
    random_source source() { return {additive_random_next, &generator}; }
};

/* Ctrl-C during a long call. Python runs its signal handlers on the main thread only, and only with the GIL,
 * which the core's runs do not hold: between two passes, and between two rounds of candidates of a k-means++
 * seeding, a call made on the main thread takes the GIL (at most every 50 ms, so that short steps do not queue
 * for it behind other threads) and lets the handlers run. A
 * handler that raises, as Python's own for SIGINT raises KeyboardInterrupt, ends the call with its exception,
 * which unwinds through the core; the core's scope guards release its buffers and threads. */
class signal_check {
public:
    /* Made with the GIL held, before the call first releases it: its Python code would run a handler. */
    signal_check()
    {
        const py::module_ threading = py::module_::import("threading");
        on_main_thread_ = threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
    }

    /* Called without the GIL. */
    void between_steps()
    {
        if (!on_main_thread_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(50))
            return;
        last_ = now;
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }

private:
    bool on_main_thread_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

/* The passes of every run of a call, from the core's progress observer (called on the calling thread), which
 * also gives signal handlers their turn, and the first block of lower bounds a run of the call had to go
 * without. */
struct pass_counts {
    signal_check* signals = nullptr;
    bool without_bounds = false;
    std::uint64_t failed_bytes = 0;
    /* The caller's per-pass hook (None: none), and the centers and labels the runs work on, which the hook may
     * read (and must copy to keep). `stop` is the runs' stop request: what the hook last returned. */
    const py::object* on_pass = nullptr;
    py::handle centers, labels;
    bool stop = false;
    static void before_run(void* context, unsigned run, unsigned)
    {
        pass_counts& self = *static_cast<pass_counts*>(context);
        if (self.on_pass)
            self.hook(run, -1, 0);
    }
    static void after_pass(void* context, unsigned run, unsigned, unsigned pass, unsigned changes)
    {
        pass_counts& self = *static_cast<pass_counts*>(context);
        if (self.on_pass)
            self.hook(run, static_cast<long>(pass), changes);
        else
            self.signals->between_steps();
    }
    /* Calls the hook with the GIL (pass -1: before the run's first pass), then lets signal handlers run; a hook
     * that returns True asks the core to end the run after this pass. Called without the GIL. */
    void hook(unsigned run, long pass, unsigned changes)
    {
        py::gil_scoped_acquire held;
        stop = (*on_pass)(run, pass, changes, centers, labels).cast<bool>();
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
    static void without_lower_bounds(void* context, unsigned, unsigned, std::uint64_t bytes)
    {
        pass_counts& self = *static_cast<pass_counts*>(context);
        if (self.without_bounds)
            return;
        self.without_bounds = true;
        self.failed_bytes = bytes;
    }
    /* Runs ended by a measured rule, as the warning names them. */
    std::vector<std::string> measured = {};
    static void measured_end(void* context, unsigned run, unsigned runs, run_ending how, unsigned passes)
    {
        static_cast<pass_counts*>(context)->measured.push_back(
            "run " + std::to_string(run + 1) + " of " + std::to_string(runs) + " was ended after " +
            std::to_string(passes) + " passes because " +
            (how == run_ending::lasting_collapse ? "its clusters kept collapsing onto their points"
                                              : "its passes kept repeating every decision while the means drifted") +
            "; it might have ended by itself later, with other centers");
    }
};

/* A UserWarning with the notice the programs print when a run went without lower bounds (once per call,
 * however many of its runs did), "Note: " left out. Made with the GIL held; a warning turned into an error
 * raises it. */
void warn_without_lower_bounds(const pass_counts& counts, unsigned n, unsigned k)
{
    if (!counts.without_bounds)
        return;
    unsigned long long available = 0;
    const bool known = vexo::available_memory(&available);
    std::string text = lower_bounds_notice(counts.failed_bytes, n, k, known ? &available : nullptr);
    const std::string note = "Note: ";
    if (text.compare(0, note.size(), note) == 0)
        text.erase(0, note.size());
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
        throw py::error_already_set();
}

/* Centers i = points perm[i] of a random permutation of all points, as the core draws its random centers: the
 * first k entries selected from the n draws, the permutation never sorted whole. With weights, k points drawn
 * one after another in proportion to their weights, as the core's restarts draw them. */
void random_centers(double* CX, const double* X, const double* weights, unsigned dims, unsigned n, unsigned k,
                    const random_source& random)
{
    std::vector<unsigned> perm(k);
    if (weights)
        weighted_sample(perm.data(), k, n, weights, random);
    else
        permutation_prefix(perm.data(), k, n, random);
    for (unsigned i = 0; i < k; ++i)
        std::memcpy(CX + std::size_t(i) * dims, X + std::size_t(perm[i]) * dims, sizeof(double) * dims);
}

/* Signal handlers between the rounds of a k-means++ seeding, as between passes. */
void seeding_signals(void* signals)
{
    static_cast<signal_check*>(signals)->between_steps();
}

/* The runs of a call in this process, whose random starts are the call's own: a k-means++ seeding (with the
 * weights) before every run of a k-means++ call, else the points the core's restarts draw (in proportion to
 * the weights, when given). Every draw comes from the call's generator, in the order the runs need them. */
class call_starts : public vexo::rank_seam {
public:
    call_starts(bool kmeanspp, const double* weights, unsigned threads, const seeding_check* check)
        : kmeanspp_(kmeanspp), weights_(weights), threads_(threads), check_(check)
    {
    }
    void draw_centers(double* CX, const double* X, unsigned dims, unsigned points, unsigned nclus,
                      const random_source& random, bool whole_permutation) override
    {
        if (kmeanspp_)
            kmeanspp_centers(CX, nullptr, X, weights_, dims, points, nclus, random.next, random.state, threads_,
                             check_);
        else if (weights_ || !whole_permutation)
            random_centers(CX, X, weights_, dims, points, nclus, random);
        else
            rank_seam::draw_centers(CX, X, dims, points, nclus, random, whole_permutation);
    }

private:
    const bool kmeanspp_;
    const double* const weights_;
    const unsigned threads_;
    const seeding_check* const check_;
};

/* Runs of the core from the chosen start; see vexo.kmeans. `initial` holds the given centers (start::given).
 * Returns (centers, labels, sse, passes), passes being the number of passes of the run kept (0 when no run was
 * needed: as many clusters as points). thread_limit lowers the threads (0: no limit). on_pass, unless None, is
 * called as on_pass(run, pass, changes, centers, labels) before every run (pass -1) and after each of its
 * passes; when it returns True the run ends there as at a pass limit: the centers of its last update, every
 * point assigned to its nearest, the sse of that assignment. sample_weight, unless None, holds a weight per
 * point: the means, the sse and the starts are weighted. */
py::tuple cluster(const points& X, const points& initial, unsigned k, const std::string& init, unsigned n_init,
                  unsigned max_iter, unsigned seed, unsigned thread_limit, const py::object& on_pass,
                  const py::object& sample_weight)
{
    /* Made before the GIL is first released, so that a signal that lands in the call is handled within it. */
    signal_check signals;
    const start how = start_of(init);
    const shape xs = checked_points(X, "X");
    if (xs.rows == 0 || xs.dims == 0)
        throw py::value_error("X must hold at least one point of at least one coordinate");
    if (how == start::given)
        k = checked_centers(X, xs, initial).rows;
    if (k == 0)
        throw py::value_error("the number of clusters must be at least 1");
    if (k > xs.rows)
        throw py::value_error("n_samples=" + std::to_string(xs.rows) + " should be >= n_clusters=" +
                              std::to_string(k));
    if (k > 0x7FFFFFFFu)
        throw py::value_error("at most 2147483647 clusters");
    if (n_init == 0)
        throw py::value_error("n_init must be at least 1");
    weight_values held;
    const double* weights = checked_weights(sample_weight, X, xs, held);

    py::array_t<double> centers({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(xs.dims)});
    labels assignment = zero_labels(xs.rows);
    double* CX = centers.mutable_data();
    unsigned* a = core_labels(assignment);
    const double* x = X.data();
    const unsigned n = xs.rows, dims = xs.dims;
    const std::size_t center_values = std::size_t(k) * dims;
    const unsigned threads = call_threads(thread_limit);
    run_options options;
    options.threads = threads;
    options.weights = weights;
    double sse = 0.0;
    unsigned passes = 0;
    const seeding_check seeding{seeding_signals, &signals};
    pass_counts counts;
    counts.signals = &signals;
    if (!on_pass.is_none()) {
        counts.on_pass = &on_pass;
        counts.centers = centers;
        counts.labels = assignment;
        options.stop = &counts.stop;
    }
    {
        py::gil_scoped_release unlocked;
        call_random random(seed);
        progress_observer observer{pass_counts::after_pass, pass_counts::without_lower_bounds, &counts,
                                   pass_counts::measured_end};
        observer.before_run = pass_counts::before_run;
        options.random = random.source();
        options.progress = &observer;
        options.passes = &passes;
        call_starts starts(how == start::kmeanspp, weights, threads, &seeding);
        if (how == start::given)
            std::memcpy(CX, initial.data(), sizeof(double) * center_values);
        else if (how == start::origin || k == n)
            std::memset(CX, 0, sizeof(double) * center_values);
        else
            starts.draw_centers(CX, x, dims, n, k, options.random, false);
        vexo::call_threads pool(vexo::pool_threads(options, n));
        sse = vexo::run_with_restarts(CX, x, a, dims, n, k, max_iter, n_init - 1, options, pool, starts);
        if (k == n) {
            /* With as many clusters as points every point is its own center, no run needed; the hook is told
             * of every run's start all the same. The core leaves the labels alone. */
            passes = 0;
            for (unsigned r = 0; r < n_init && counts.on_pass; ++r)
                counts.hook(r, -1, 0);
            for (unsigned p = 0; p < n; ++p)
                a[p] = p;
        }
        for (const std::string& m : counts.measured) {
            py::gil_scoped_acquire locked;
            if (PyErr_WarnEx(PyExc_RuntimeWarning, m.c_str(), 1) != 0)
                throw py::error_already_set(); /* warnings turned into errors */
        }
    }
    warn_without_lower_bounds(counts, n, k);
    return py::make_tuple(centers, assignment, sse, passes);
}

labels assign(const points& X, const points& C, unsigned thread_limit)
{
    const shape xs = checked_points(X, "X");
    const shape cs = checked_centers(X, xs, C);
    labels out(static_cast<py::ssize_t>(xs.rows));
    if (cs.rows > 0x7FFFFFFFu)
        throw py::value_error("at most 2147483647 centers");
    const unsigned threads = call_threads(thread_limit);
    py::gil_scoped_release unlocked;
    assign_points_to_clusters_ordinary(X.data(), C.data(), xs.dims, xs.rows, cs.rows, core_labels(out), threads);
    return out;
}

/* The Euclidean distance of every point to every center, as compute_distance computes it. */
py::array_t<double> distances(const points& X, const points& C)
{
    const shape xs = checked_points(X, "X");
    const shape cs = checked_centers(X, xs, C);
    py::array_t<double> out({static_cast<py::ssize_t>(xs.rows), static_cast<py::ssize_t>(cs.rows)});
    double* d = out.mutable_data();
    const double* x = X.data();
    const double* c = C.data();
    py::gil_scoped_release unlocked;
    for (unsigned p = 0; p < xs.rows; ++p)
        for (unsigned j = 0; j < cs.rows; ++j)
            d[std::size_t(p) * cs.rows + j] =
                compute_distance(x + std::size_t(p) * xs.dims, c + std::size_t(j) * cs.dims, xs.dims);
    return out;
}

/* The sse of the points against their nearest centers, each term times the point's weight when sample_weight
 * is not None. */
double inertia(const points& X, const points& C, unsigned thread_limit, const py::object& sample_weight)
{
    const shape xs = checked_points(X, "X");
    const shape cs = checked_centers(X, xs, C);
    weight_values held;
    const double* weights = checked_weights(sample_weight, X, xs, held);
    std::vector<unsigned> a(xs.rows);
    const unsigned threads = call_threads(thread_limit);
    py::gil_scoped_release unlocked;
    assign_points_to_clusters_ordinary(X.data(), C.data(), xs.dims, xs.rows, cs.rows, a.data(), threads);
    return compute_weighted_sserror(C.data(), X.data(), a.data(), weights, xs.dims, xs.rows);
}

py::tuple kmeans_plusplus(const points& X, unsigned k, unsigned seed, unsigned thread_limit,
                          const py::object& sample_weight)
{
    signal_check signals; /* before the GIL is first released, as in cluster */
    const shape xs = checked_points(X, "X");
    if (xs.rows == 0 || xs.dims == 0)
        throw py::value_error("X must hold at least one point of at least one coordinate");
    if (k == 0 || k > xs.rows)
        throw py::value_error("n_clusters must be from 1 to n_samples=" + std::to_string(xs.rows) + ", got " +
                              std::to_string(k));
    weight_values held;
    const double* weights = checked_weights(sample_weight, X, xs, held);
    py::array_t<double> centers({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(xs.dims)});
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(k));
    std::vector<unsigned> chosen(k);
    double* CX = centers.mutable_data();
    const unsigned threads = call_threads(thread_limit);
    const seeding_check seeding{seeding_signals, &signals};
    {
        py::gil_scoped_release unlocked;
        call_random random(seed);
        kmeanspp_centers(CX, chosen.data(), X.data(), weights, xs.dims, xs.rows, k, additive_random_next,
                         &random.generator, threads, &seeding);
    }
    std::int64_t* out = indices.mutable_data();
    for (unsigned i = 0; i < k; ++i)
        out[i] = chosen[i];
    return py::make_tuple(centers, indices);
}

/* count values of the additive generator seeded with seed. */
py::array_t<std::uint32_t> additive_random_draws(unsigned seed, std::size_t count)
{
    py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(count));
    std::uint32_t* v = out.mutable_data();
    additive_random g;
    additive_random_seed(&g, seed);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = additive_random_draw(&g);
    return out;
}

}  // namespace

PYBIND11_MODULE(_vexo, m)
{
    m.doc() = "The vexo clustering core; use the functions of the package vexo.";

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const core_failure& e) {
            PyErr_SetString(e.is_allocation_failure() ? PyExc_MemoryError : PyExc_ValueError, e.what());
        }
    });

    m.def("cluster", &cluster, py::arg("X"), py::arg("initial"), py::arg("k"), py::arg("init"),
          py::arg("n_init"), py::arg("max_iter"), py::arg("seed"), py::arg("thread_limit") = 0,
          py::arg("on_pass") = py::none(), py::arg("sample_weight") = py::none());
    m.def("assign", &assign, py::arg("X"), py::arg("centers"), py::arg("thread_limit") = 0);
    m.def("distances", &distances, py::arg("X"), py::arg("centers"));
    m.def("inertia", &inertia, py::arg("X"), py::arg("centers"), py::arg("thread_limit") = 0,
          py::arg("sample_weight") = py::none());
    m.def("kmeans_plusplus", &kmeans_plusplus, py::arg("X"), py::arg("k"), py::arg("seed"),
          py::arg("thread_limit") = 0, py::arg("sample_weight") = py::none());
    m.def("additive_random_draws", &additive_random_draws, py::arg("seed"), py::arg("count"));
    m.def("max_coordinate_magnitude", &max_coordinate_magnitude, py::arg("dims"));
    m.def("max_center_magnitude", &max_center_magnitude, py::arg("dims"));
}
