// Fuzz target for the clustering core: the bytes become a small data set, initial centers and options.
//
// Each input runs a run with and without the lower-bound matrix, and the entry with restarts (as kmeans makes
// it, with a short wait before the measured collapse rule), and checks what every caller relies on: every assignment names a center, the centers are finite, and the sse
// is finite, non-negative and exactly the sum recomputed here from the result (distances summed in index
// order, one sqrt each, squared and added point by point, by the tests' oracle). A run that does not end is caught by the
// fuzzer's -timeout. Coordinates stay finite and within max_coordinate_magnitude(dims) / sqrt(nof_points),
// so that no sum of squared distances can overflow. The call with restarts is repeated on a thread count taken from
// the input (2 to 64, in chunks of 1 to 4 points), which must give the same bits and draw the same numbers.
#include "lloyd_oracle.h"
#include "run_options.h"
#include "kmeans_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using vexo::kmeans_options;
using vexo::kmeans_run_options;
using vexo::max_coordinate_magnitude;
using vexo::run_options;

namespace {

struct byte_source {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "clustering core broke its contract: %s\n", what);
        std::abort();
    }
}

void check_result(double sse, const std::vector<double>& CX, const std::vector<double>& X,
                  const std::vector<unsigned>& assignment, unsigned dims, unsigned nof_points, unsigned nclus) {
    for (unsigned p = 0; p < nof_points; ++p)
        check(assignment[p] < nclus, "assignment < nclus");
    for (double c : CX)
        check(std::isfinite(c), "every center coordinate is finite");
    check(std::isfinite(sse), "the sse is finite");
    check(sse >= 0.0, "the sse is non-negative");
    double expected = oracle::sse(X, CX, assignment, dims);
    if (std::memcmp(&expected, &sse, sizeof sse) != 0) {
        std::fprintf(stderr, "sse %.17g, recomputed from the result %.17g\n", sse, expected);
        check(false, "the sse is the sum recomputed from the centers and the assignment");
    }
}

} // namespace

[[noreturn]] void kmeans_error(const char* message) {
    std::fprintf(stderr, "kmeans_error on a small problem: %s\n", message);
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    byte_source in{data, size};
    const unsigned nof_points = 1 + in.next() % 48;
    const unsigned dims = 1 + in.next() % 6;
    const unsigned nclus = 1 + in.next() % (nof_points + 2); // up to two more clusters than points
    const uint8_t options = in.next();
    const unsigned maxiter = options % 4;      // 0: until nothing changes
    const unsigned restarts = (options >> 2) % 3;
    const unsigned center_source = (options >> 4) % 3; // 0: zeros, 1: data points, 2: bytes

    // A handful of scales: small integers (ties and duplicates), fractions, large values up to the front
    // ends' limit (entry 6), far beyond the range of a float, and points a few 1e-6 apart, where the merge of
    // centers within 2e-6 and the slack of the bound tests meet.
    const double limit = max_coordinate_magnitude(dims) / std::sqrt(double(nof_points + nclus));
    static const double scales[] = {1.0, 1e-3, 1e-7, 1e6, 1e30, 1e100, 0.0, 4e-6, 1e-5};
    const unsigned nscales = sizeof scales / sizeof scales[0];
    const uint8_t scale_byte = in.next();
    const double scale = scale_byte % nscales == 6 ? limit : std::fmin(scales[scale_byte % nscales], limit);

    auto coordinate = [&]() { return double(int8_t(in.next())) / 128.0 * scale; };

    std::vector<double> X(size_t(nof_points) * dims);
    for (double& x : X)
        x = coordinate();
    std::vector<double> initial(size_t(nclus) * dims, 0.0);
    for (unsigned j = 0; j < nclus; ++j)
        for (unsigned d = 0; d < dims; ++d) {
            double& c = initial[size_t(j) * dims + d];
            if (center_source == 1)
                c = X[size_t(in.next() % nof_points) * dims + d];
            else if (center_source == 2)
                c = coordinate();
        }

    std::srand(1); // every input starts from the generator's default state, so a crash replays exactly

    // A collapse whose draws cannot be explored waits 64 collapsed passes, not 16,384, before the measured
    // rule ends it: the rule is the same, and the fuzzer tries inputs instead of waiting in a few.
    run_options short_wait;
    short_wait.lasting_collapse_passes = 64;

    if (nof_points > nclus) {
        for (bool use_lower_bounds : {true, false}) {
            std::vector<double> CX = initial;
            std::vector<unsigned> assignment(nof_points, 0);
            run_options options = short_wait;
            options.use_lower_bounds = use_lower_bounds;
            double sse = kmeans_run_options(CX.data(), X.data(), assignment.data(), dims, nof_points, nclus,
                                            maxiter, options);
            check_result(sse, CX, X, assignment, dims, nof_points, nclus);
        }
    }

    static const unsigned thread_counts[] = {2, 3, 7, 16, 64};
    const uint8_t thread_byte = in.next();
    run_options threaded = short_wait;
    threaded.threads = thread_counts[thread_byte % 5];
    threaded.chunk_points = 1 + (thread_byte / 5) % 4;
    std::srand(2);
    std::vector<double> CX_threads = initial;
    std::vector<unsigned> assignment_threads(nof_points, 0);
    const double sse_threads = kmeans_options(CX_threads.data(), X.data(), assignment_threads.data(), dims,
                                              nof_points, nclus, maxiter, restarts, threaded);
    const int next_threads = std::rand();

    std::srand(2);
    std::vector<double> CX = initial;
    std::vector<unsigned> assignment(nof_points, 0);
    double sse = kmeans_options(CX.data(), X.data(), assignment.data(), dims, nof_points, nclus, maxiter, restarts,
                                short_wait);
    check(std::rand() == next_threads, "the threaded run draws the random numbers of one thread");
    check(std::memcmp(&sse, &sse_threads, sizeof sse) == 0, "the threaded run gives the sse of one thread");
    check(std::memcmp(CX.data(), CX_threads.data(), sizeof(double) * CX.size()) == 0,
          "the threaded run gives the centers of one thread");
    check(assignment == assignment_threads, "the threaded run gives the assignment of one thread");
    if (nof_points > nclus) {
        check_result(sse, CX, X, assignment, dims, nof_points, nclus);
    } else {
        check(sse == 0.0, "no more points than clusters: sse 0");
        for (unsigned j = 0; j < nclus; ++j)
            for (unsigned d = 0; d < dims; ++d)
                check(CX[size_t(j) * dims + d] == (j < nof_points ? X[size_t(j) * dims + d] : 0.0),
                      "no more points than clusters: the points are the centers, the rest zero");
        check(std::all_of(assignment.begin(), assignment.end(), [](unsigned a) { return a == 0; }),
              "no more points than clusters: the assignment is left alone");
    }
    return 0;
}
