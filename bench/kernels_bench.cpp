/* Microbenchmarks of the core's hot kernels and of the text reader.
 *
 *   BM_compute_distance/dims             one distance
 *   BM_assign_ordinary/nclus/dims        the exhaustive search of vexo_assign, per point
 *   BM_plain_search/nclus/dims           the same search one plain distance at a time (the baseline)
 *   BM_lower_bound_update/points/nclus   the bound update a pass of the run makes over the n*k float matrix
 *   BM_kmeans_run_first_pass/...         kmeans_run with a pass limit of 1 (first assignment, one update,
 *                                        the exhaustive assignment)
 *   BM_kmeans_run/...                    kmeans_run to convergence
 *   BM_read_problem_data/rows/dims       vexo's text reader on a %.17g file
 *   BM_from_chars_loop/rows/dims         a bare from_chars loop over the same file (the baseline)
 */
#include "bench_support.h"
#include "kmeans_steps.h"
#ifdef VEXO_BENCH_READER
#include "text_matrix.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using vexo::compute_distance;
using vexo::kmeans_run;

namespace {

constexpr unsigned kProbePoints = 1024; /* points searched per iteration: enough to leave the cache warm */

void BM_compute_distance(benchmark::State& state)
{
    const unsigned dims = unsigned(state.range(0));
    const std::vector<double> v = make_blobs(2, dims, 2, 7);
    for (auto _ : state) {
        double d = compute_distance(v.data(), v.data() + dims, dims);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_compute_distance)->Arg(2)->Arg(16)->Arg(64)->Arg(100)->Arg(128);

template <unsigned (*search)(const double*, const double*, unsigned, unsigned)>
void nearest_center_bench(benchmark::State& state)
{
    const unsigned nclus = unsigned(state.range(0)), dims = unsigned(state.range(1));
    const std::vector<double> X = make_blobs(kProbePoints, dims, nclus, 11);
    const std::vector<double> CX = make_blobs(nclus, dims, nclus, 11);
    for (auto _ : state)
        for (unsigned p = 0; p < kProbePoints; ++p) {
            unsigned j = search(X.data() + std::size_t(p) * dims, CX.data(), dims, nclus);
            benchmark::DoNotOptimize(j);
        }
    state.SetItemsProcessed(state.iterations() * kProbePoints);
}
void BM_assign_ordinary(benchmark::State& state) { nearest_center_bench<assign_point_to_cluster_ordinary>(state); }
void BM_plain_search(benchmark::State& state) { nearest_center_bench<plain_nearest_center>(state); }
#define SEARCH_CASES ->Args({10, 64})->Args({26, 16})->Args({100, 16})->Args({100, 100})->Args({256, 128})
BENCHMARK(BM_assign_ordinary) SEARCH_CASES;
BENCHMARK(BM_plain_search) SEARCH_CASES;

/* The run's bound update (every lower bound lowered by its center's drift in float, clamped at 0, then every
 * upper bound raised by the drift of its point's center). The run keeps this loop to itself, so this is the
 * same arithmetic over arrays of the run's shape: the cost a pass pays for its n*k lower bounds. */
void BM_lower_bound_update(benchmark::State& state)
{
    const unsigned n = unsigned(state.range(0)), k = unsigned(state.range(1));
    std::vector<float> lower(std::size_t(n) * k, 1.0f), drift(k);
    std::vector<double> upper(n, 1.0);
    std::vector<unsigned> assignment(n);
    for (unsigned j = 0; j < k; ++j)
        drift[j] = 1e-7f * float(j % 7);
    for (unsigned q = 0; q < n; ++q)
        assignment[q] = q % k;
    for (auto _ : state) {
        for (unsigned q = 0; q < n; ++q) {
            float* row = lower.data() + std::size_t(q) * k;
            for (unsigned j = 0; j < k; ++j) {
                const float v = row[j] - drift[j];
                row[j] = v < 0.0f ? 0.0f : v;
            }
        }
        for (unsigned q = 0; q < n; ++q)
            upper[q] += drift[assignment[q]];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(n) * k * 2 * sizeof(float));
}
BENCHMARK(BM_lower_bound_update)->Args({100000, 100})->Args({50000, 256})->Args({20000, 100})->Unit(benchmark::kMillisecond);

void kmeans_run_bench(benchmark::State& state, unsigned maxiter)
{
    const unsigned n = unsigned(state.range(0)), dims = unsigned(state.range(1)), nclus = unsigned(state.range(2));
    const std::vector<double> X = make_blobs(n, dims, nclus, 3);
    /* Initial centers: the first nclus points (the generator draws the blob of every point at random). */
    const std::vector<double> start(X.begin(), X.begin() + std::size_t(nclus) * dims);
    std::vector<double> CX;
    std::vector<unsigned> assignment(n);
    for (auto _ : state) {
        state.PauseTiming();
        CX = start;
        std::fill(assignment.begin(), assignment.end(), 0u);
        std::srand(1);
        state.ResumeTiming();
        double sse = kmeans_run(CX.data(), X.data(), assignment.data(), dims, n, nclus, maxiter);
        benchmark::DoNotOptimize(sse);
    }
}
void BM_kmeans_run_first_pass(benchmark::State& state) { kmeans_run_bench(state, 1); }
void BM_kmeans_run(benchmark::State& state) { kmeans_run_bench(state, 0); }
BENCHMARK(BM_kmeans_run_first_pass)->Args({20000, 16, 100})->Args({5000, 128, 256})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kmeans_run)->Args({20000, 16, 100})->Args({5000, 128, 256})->Unit(benchmark::kMillisecond);

/* A %.17g text file of blobs in the temporary folder, written once per shape and removed at the end. */
std::vector<std::string> g_fixtures;
std::string fixture(unsigned rows, unsigned dims)
{
    const std::string name = "/tmp/vexo_bench_" + std::to_string(getpid()) + "_" + std::to_string(rows) + "x" +
                             std::to_string(dims) + ".txt";
    for (const std::string& known : g_fixtures)
        if (known == name)
            return name;
    const std::vector<double> X = make_blobs(rows, dims, 10, 5);
    FILE* f = std::fopen(name.c_str(), "w");
    if (!f) {
        std::perror(name.c_str());
        std::exit(1);
    }
    for (unsigned p = 0; p < rows; ++p)
        for (unsigned i = 0; i < dims; ++i)
            std::fprintf(f, "%.17g%c", X[std::size_t(p) * dims + i], i + 1 < dims ? ' ' : '\n');
    std::fclose(f);
    g_fixtures.push_back(name);
    return name;
}

#ifdef VEXO_BENCH_READER
void BM_read_problem_data(benchmark::State& state)
{
    const std::string name = fixture(unsigned(state.range(0)), unsigned(state.range(1)));
    std::size_t bytes = read_file_bytes(name).size();
    for (auto _ : state) {
        text_matrix m;
        if (const file_error error = read_problem_data(name, m)) {
            state.SkipWithError(error.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(m.values.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}
BENCHMARK(BM_read_problem_data)->Args({20000, 16})->Args({2000, 128})->Unit(benchmark::kMillisecond);
#endif

void BM_from_chars_loop(benchmark::State& state)
{
    const std::string name = fixture(unsigned(state.range(0)), unsigned(state.range(1)));
    std::size_t bytes = read_file_bytes(name).size();
    for (auto _ : state) {
        bench_matrix m = parse_text_matrix(read_file_bytes(name), name);
        benchmark::DoNotOptimize(m.values.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}
BENCHMARK(BM_from_chars_loop)->Args({20000, 16})->Args({2000, 128})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& name : g_fixtures)
        std::remove(name.c_str());
    return 0;
}
