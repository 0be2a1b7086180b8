/* Counts the distances a kmeans_run computes, for the analysis of bench/RESULTS.md.
 *
 *   vexo_bench_count DATA.txt CENTERS.txt
 *
 * The core is linked here as a shared library of its own (vexo_core_counted), and this program defines
 * compute_distance itself, with the same arithmetic plus a counter. Calls that the core makes to
 * compute_distance through the dynamic linker then land here; distances the core computes by other means
 * (an inlined or batched kernel) are not seen, so the counts are a lower bound of the work. Point-to-center
 * and center-to-center distances are told apart by whether the first vector lies inside the data. */
#include "bench_support.h"
#include "vexo_kmeans.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {
const double* g_data_begin = nullptr;
const double* g_data_end = nullptr;
unsigned long long g_point_center = 0, g_center_center = 0;
} // namespace

double compute_distance(const double* first, const double* second, unsigned dims)
{
    if (first >= g_data_begin && first < g_data_end)
        ++g_point_center;
    else
        ++g_center_center;
    double s = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double t = first[i] - second[i];
        s += t * t;
    }
    return std::sqrt(s);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vexo_bench_count DATA.txt CENTERS.txt\n");
        return 1;
    }
    try {
        const bench_matrix X = parse_text_matrix(read_file_bytes(argv[1]), argv[1]);
        const bench_matrix C = parse_text_matrix(read_file_bytes(argv[2]), argv[2]);
        std::vector<double> CX = C.values;
        std::vector<unsigned> assignment(X.rows, 0u);
        g_data_begin = X.values.data();
        g_data_end = X.values.data() + X.values.size();
        std::srand(1);
        const double sse = kmeans_run(CX.data(), X.values.data(), assignment.data(), unsigned(X.cols),
                                      unsigned(X.rows), unsigned(C.rows), 0);
        std::printf("{\"n\": %zu, \"d\": %zu, \"k\": %zu, \"sse\": %.17g, \"point_center\": %llu, "
                    "\"center_center\": %llu}\n",
                    X.rows, X.cols, C.rows, sse, g_point_center, g_center_center);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexo_bench_count: %s\n", e.what());
        return 1;
    }
    return 0;
}
