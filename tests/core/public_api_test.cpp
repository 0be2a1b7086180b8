/* The public C++ interface (vexo.h) against the core's plain steps driven as the Python package drives them
 * (kmeans_options on one thread with its own seeded generator), bit for bit, on any number of threads; its
 * errors as typed exceptions, the core's allocation failures included, with the programs' exiting
 * kmeans_error linked. */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "additive_random.h"
#include "kmeans_steps.h"
#include "kmeanspp.h"
#include "run_options.h"
#include "sanitizers.h"
#include "vexo.h"

using namespace vexo;

namespace {

/* n points in dims coordinates around `blobs` centers, from mt19937_64 (the same on every machine). */
std::vector<double> blobs(unsigned n, unsigned dims, unsigned blobs, unsigned seed)
{
    std::mt19937_64 g(seed);
    std::vector<double> centers(std::size_t(blobs) * dims), X(std::size_t(n) * dims);
    for (double& c : centers)
        c = double(g() % 2000) / 100.0;
    for (unsigned p = 0; p < n; ++p)
        for (unsigned d = 0; d < dims; ++d)
            X[std::size_t(p) * dims + d] = centers[std::size_t(p % blobs) * dims + d] + double(g() % 1000) / 997.0;
    return X;
}

struct oracle_result {
    std::vector<double> centers;
    std::vector<unsigned> assignment;
    double sse = 0.0;
    unsigned kept_run = 0;
};

/* The Python package's way through the core, on the plain steps and one thread: a generator seeded as srand
 * seeds rand(), the start, then 1 + restarts runs of kmeans_options (k-means++: a draw and a run each, the
 * lowest sse kept, the earliest of equal ones). */
oracle_result oracle(const std::vector<double>& X, unsigned dims, const vexo::kmeans_parameters& p,
                     const double* initial)
{
    const unsigned n = unsigned(X.size() / dims), k = p.clusters;
    additive_random g;
    additive_random_seed(&g, p.seed == 0 ? 1 : p.seed);
    if (p.seed == 0)
        (void)additive_random_draw(&g);
    run_options options;
    options.fast = false;
    options.threads = 1;
    options.use_lower_bounds = p.lower_bounds;
    options.random = {additive_random_next, &g};
    options.kept_run = nullptr;
    oracle_result r;
    r.centers.assign(std::size_t(k) * dims, 0.0);
    r.assignment.assign(n, 0u);
    options.kept_run = &r.kept_run;
    double* CX = r.centers.data();
    if (p.init != vexo::start::kmeanspp) {
        if (p.init == vexo::start::given)
            std::memcpy(CX, initial, sizeof(double) * r.centers.size());
        if (p.init == vexo::start::random && k < n) {
            std::vector<unsigned> perm(n);
            randperm_from(perm.data(), n, options.random);
            for (unsigned i = 0; i < k; ++i)
                std::memcpy(CX + std::size_t(i) * dims, &X[std::size_t(perm[i]) * dims], sizeof(double) * dims);
        }
        r.sse = kmeans_options(CX, X.data(), r.assignment.data(), dims, n, k, p.max_passes, p.restarts, options);
        if (k == n)
            for (unsigned i = 0; i < n; ++i)
                r.assignment[i] = i;
        return r;
    }
    oracle_result best;
    for (unsigned run = 0; run <= p.restarts; ++run) {
        kmeanspp_centers(CX, nullptr, X.data(), dims, n, k, additive_random_next, &g, 1);
        const double sse =
            kmeans_options(CX, X.data(), r.assignment.data(), dims, n, k, p.max_passes, 0, options);
        if (run == 0 || sse < best.sse) {
            best = r;
            best.sse = sse;
            best.kept_run = run;
        }
    }
    return best;
}

struct problem {
    const char* name;
    unsigned n, dims, blobs, clusters;
    vexo::start init;
    unsigned restarts, max_passes;
    std::uint32_t seed;
    bool lower_bounds;
};

TEST(PublicInterface, EqualsThePackagesRunsOnTheCoreBitForBitOnAnyThreads)
{
    const problem problems[] = {
        {"origin, restarts", 3000, 3, 6, 5, vexo::start::origin, 3, 0, 1, true},
        {"random, seed 7", 3000, 4, 8, 8, vexo::start::random, 2, 0, 7, true},
        {"random, seed 0, pass limit", 2500, 2, 5, 6, vexo::start::random, 1, 3, 0, true},
        {"k-means++, restarts", 3000, 3, 6, 6, vexo::start::kmeanspp, 3, 0, 11, true},
        {"k-means++ without lower bounds", 2000, 5, 4, 4, vexo::start::kmeanspp, 1, 0, 2, false},
        {"given, restarts", 2000, 2, 4, 4, vexo::start::given, 2, 0, 5, true},
        {"as many clusters as points", 7, 2, 7, 7, vexo::start::random, 1, 0, 1, true},
    };
    for (const problem& c : problems) {
        SCOPED_TRACE(c.name);
        const std::vector<double> X = blobs(c.n, c.dims, c.blobs, c.n + c.dims);
        const std::vector<double> initial(X.end() - std::ptrdiff_t(c.clusters) * c.dims, X.end());
        vexo::kmeans_parameters p;
        p.clusters = c.clusters;
        p.init = c.init;
        p.restarts = c.restarts;
        p.max_passes = c.max_passes;
        p.seed = c.seed;
        p.lower_bounds = c.lower_bounds;
        const oracle_result expected = oracle(X, c.dims, p, initial.data());
        for (unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(threads);
            p.threads = threads;
            std::vector<unsigned> passes_of_run;
            p.observer = [&](unsigned run, unsigned pass, unsigned) {
                if (passes_of_run.size() <= run)
                    passes_of_run.resize(run + 1, 0);
                EXPECT_EQ(pass, passes_of_run[run]) << "passes are told in order, run " << run;
                passes_of_run[run] = pass + 1;
            };
            const vexo::kmeans_result got = vexo::kmeans(X.data(), c.dims, c.n, p, initial.data());
            ASSERT_EQ(got.centers, expected.centers);
            ASSERT_EQ(std::vector<unsigned>(got.assignment.begin(), got.assignment.end()), expected.assignment);
            ASSERT_EQ(std::memcmp(&got.sse, &expected.sse, sizeof(double)), 0) << got.sse << " " << expected.sse;
            EXPECT_EQ(got.kept_run, expected.kept_run);
            EXPECT_EQ(got.used_lower_bounds, c.lower_bounds);
            if (c.clusters < c.n) {
                ASSERT_EQ(passes_of_run.size(), c.restarts + 1u);
                EXPECT_EQ(got.passes, passes_of_run[got.kept_run]);
                if (got.ended != vexo::run_end::converged) {
                    EXPECT_EQ(got.ended, vexo::run_end::pass_limit);
                    EXPECT_EQ(got.passes, c.max_passes);
                }
            } else {
                EXPECT_EQ(got.passes, 0u);
            }
            /* The kept assignment is the exhaustive nearest-center search of the kept centers. */
            for (unsigned q = 0; q < c.n; ++q)
                ASSERT_EQ(got.assignment[q], assign_point_to_cluster_ordinary(&X[std::size_t(q) * c.dims],
                                                                              got.centers.data(), c.dims,
                                                                              c.clusters))
                    << "point " << q;
        }
    }
}

TEST(PublicInterface, StartsFromAZeroAssignmentWhereTheCEntryReadsTheCallersOne)
{
    /* Two equal given centers: the first pass merges the second into the first, moving the points the
     * assignment holds for it; the C entry's result depends on the prefill, the public call's never does. */
    const std::vector<double> X = {0, 1, 2, 10, 11, 12};
    const double initial[] = {0, 0, 10};
    vexo::kmeans_parameters p;
    p.clusters = 3;
    p.init = vexo::start::given;
    const vexo::kmeans_result got = vexo::kmeans(X.data(), 1, 6, p, initial);
    double CX[3] = {0, 0, 10};
    unsigned zeros[6] = {0, 0, 0, 0, 0, 0};
    const double sse = kmeans(CX, X.data(), zeros, 1, 6, 3, 0, 0);
    EXPECT_EQ(got.centers, std::vector<double>(CX, CX + 3));
    EXPECT_EQ(got.sse, sse);
    EXPECT_EQ(std::vector<unsigned>(got.assignment.begin(), got.assignment.end()), std::vector<unsigned>(zeros, zeros + 6));
}

/* 30 points of weight 1 near 0 and 60 of weight 0 far off, each alone: a random start on one of those would
 * leave a cluster whose points all weigh 0, which keeps its center out there. The first run's start and every
 * restart's draw by weight. */
TEST(PublicInterface, WeightedRandomStartsNeverTakeAPointOfWeightZero)
{
    std::vector<double> X, w;
    for (unsigned i = 0; i < 30; ++i) {
        X.push_back(0.03 * i);
        w.push_back(1.0);
    }
    for (unsigned i = 0; i < 60; ++i) {
        X.push_back(1000.0 + 10.0 * i);
        w.push_back(0.0);
    }
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        vexo::kmeans_parameters p;
        p.clusters = 3;
        p.init = vexo::start::random;
        p.restarts = 4;
        p.seed = seed;
        p.weights = w.data();
        const vexo::kmeans_result got = vexo::kmeans(X.data(), 1, 90, p);
        for (double c : got.centers)
            EXPECT_LT(c, 1.0) << "seed " << seed;
    }
}

TEST(PublicInterface, AssignIsTheExhaustiveSearchOnAnyThreads)
{
    const std::vector<double> X = blobs(4000, 3, 5, 3);
    std::vector<double> centers(X.begin(), X.begin() + 3 * 6);
    std::copy(centers.begin(), centers.begin() + 3, centers.begin() + 9); /* a tie: centers 0 and 3 coincide */
    for (unsigned threads : {1u, 3u}) {
        const std::vector<std::uint32_t> got = vexo::assign(X.data(), 3, 4000, centers.data(), 6, threads);
        ASSERT_EQ(got.size(), 4000u);
        for (unsigned q = 0; q < 4000; ++q)
            ASSERT_EQ(got[q], assign_point_to_cluster_ordinary(&X[std::size_t(q) * 3], centers.data(), 3, 6));
    }
}

std::string invalid_argument_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const vexo::invalid_argument& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(PublicInterface, RefusesWhatItCannotTakeWithTheReason)
{
    const double X[] = {0, 1, 2, 3, std::numeric_limits<double>::quiet_NaN(), 1e300};
    auto with = [&](unsigned clusters, vexo::start init, unsigned n) {
        return [=] {
            vexo::kmeans_parameters p;
            p.clusters = clusters;
            p.init = init;
            vexo::kmeans(X, 1, n, p);
        };
    };
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {with(0, vexo::start::origin, 4), "vexo::kmeans: clusters is 0; at least 1 is needed"},
        {with(5, vexo::start::origin, 4), "vexo::kmeans: clusters is 5, more than the 4 points"},
        {with(2, vexo::start::given, 4), "vexo::kmeans: init is start::given but initial is null"},
        {with(2, vexo::start::origin, 5), "vexo::kmeans: X holds NaN or infinity (nan in row 4)"},
        {with(2, vexo::start::origin, 0), "vexo::kmeans: X must hold at least one point of at least one "
                                          "coordinate (dims 1, n 0)"},
        {[&] { vexo::kmeans(nullptr, 1, 4, vexo::kmeans_parameters()); }, "vexo::kmeans: X is null"},
        {[&] { vexo::assign(X, 1, 4, nullptr, 1); }, "vexo::assign: centers is null"},
        {[&] { vexo::assign(X, 1, 4, X, 0); }, "vexo::assign: k is 0; at least one center is needed"},
        {[&] { vexo::assign(X, 2, 3, X, 1); }, "vexo::assign: X holds NaN or infinity (nan in row 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invalid_argument_of(c.call), c.message);
    const std::string beyond = invalid_argument_of([&] { vexo::assign(X + 5, 1, 1, X, 1); });
    EXPECT_EQ(beyond.rfind("vexo::assign: X holds 1", 0), 0u) << beyond;
    EXPECT_NE(beyond.find("e+300 in row 0, beyond "), std::string::npos) << beyond;

    const char* before = std::getenv("VEXO_THREADS");
    const std::string kept = before ? before : "";
    setenv("VEXO_THREADS", "many", 1);
    EXPECT_NE(invalid_argument_of(with(2, vexo::start::origin, 4)).find("VEXO_THREADS"), std::string::npos);
    vexo::kmeans_parameters p;
    p.clusters = 2;
    p.threads = 2; /* an explicit count does not consult the variable */
    EXPECT_EQ(vexo::kmeans(X, 1, 4, p).sse, 1.0);
    if (before)
        setenv("VEXO_THREADS", kept.c_str(), 1);
    else
        unsetenv("VEXO_THREADS");
}

TEST(PublicInterface, AnObserversExceptionPassesThroughAndTheNextCallWorks)
{
    const std::vector<double> X = blobs(500, 2, 4, 9);
    vexo::kmeans_parameters p;
    p.clusters = 4;
    p.restarts = 2;
    p.threads = 3;
    p.observer = [](unsigned run, unsigned pass, unsigned) {
        if (run == 1 && pass == 1)
            throw std::out_of_range("stop");
    };
    EXPECT_THROW(vexo::kmeans(X.data(), 2, 500, p), std::out_of_range);
    p.observer = nullptr;
    vexo::kmeans_parameters one = p;
    one.threads = 1;
    EXPECT_EQ(vexo::kmeans(X.data(), 2, 500, p).centers, vexo::kmeans(X.data(), 2, 500, one).centers);
}

/* The virtual memory the process holds now, in bytes (VmSize). */
unsigned long long virtual_memory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024ull;
    return 0;
}

/* The child of the test below: under an address-space limit, a call whose core runs out of memory. */
void call_beyond_the_memory_limit()
{
    std::vector<double> X(40000);
    for (std::size_t i = 0; i < X.size(); ++i)
        X[i] = double(i);
    const rlimit limit{virtual_memory() + (256ull << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    vexo::kmeans_parameters p;
    p.clusters = 20000;
    p.threads = 1;
    try {
        vexo::kmeans(X.data(), 1, 40000, p);
        std::fprintf(stderr, "no failure\n");
    } catch (const vexo::memory_error& e) {
        std::fprintf(stderr, "memory_error: %s\n", e.what());
    }
    std::fflush(stderr);
    std::exit(0);
}

TEST(PublicInterfaceDeathTest, TheCoresAllocationFailureIsAMemoryErrorNotAnExit)
{
#ifdef VEXO_UNDER_ASAN
    GTEST_SKIP() << "an address-space cap and the sanitizer's shadow memory do not mix";
#endif
    /* 20,000 clusters of 40,000 points: the call's own blocks take well under a megabyte, the core's run
     * wants 1.6 GB of distances between centers. This program links the programs' kmeans_error, which
     * prints the message and exits with status 255: inside the public call the failure must be thrown. */
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(call_beyond_the_memory_limit(), ::testing::ExitedWithCode(0),
                "memory_error: Failed to allocate mem for cluster-cluster distance");
}

} // namespace
