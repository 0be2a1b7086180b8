/* Times the devices of the user's road against the steps they replace, printing one JSON line:
 *   road_bench draws N REPEAT K        n draws from rand() one call at a time and many at a time; a re-seed by
 *                                      randperm and a scan against reseed_point; a random start of K centers
 *                                      by randperm against permutation_prefix
 *   road_bench first DATA.f64 CENTERS.f64 REPEAT
 *                                      the first assignment (init_point_to_cluster for every point) and the
 *                                      exhaustive search (assign_points_to_clusters_ordinary) against the
 *                                      same from a matrix product; the results are checked to be identical.
 *                                      Also a run of one pass, to place the run's own first pass. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "first_pass_gemm.h"
#include "permutation_scan.h"
#include "random_keys.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

template <class F>
double median_time(unsigned repeat, F f)
{
    std::vector<double> t;
    for (unsigned r = 0; r < repeat; ++r) {
        const double t0 = now_seconds();
        f();
        t.push_back(now_seconds() - t0);
    }
    return median(t);
}

int draws(unsigned n, unsigned repeat, unsigned k)
{
    std::vector<unsigned> keys(n), perm(n), prefix(k), assignment(n, 0), counts(1, n);
    unsigned sink = 0;
    const double plain = median_time(repeat, [&] { draw_rand_values_plainly(keys.data(), n); sink += keys[0]; });
    const double fast = median_time(repeat, [&] { draw_rand_values(keys.data(), n); sink += keys[0]; });
    const double by_perm = median_time(repeat, [&] {
        randperm(perm.data(), n);
        for (unsigned i = 0; i < n; ++i)
            if (counts[assignment[perm[i]]] >= 2) {
                sink += perm[i];
                break;
            }
    });
    const double by_scan =
        median_time(repeat, [&] { sink += reseed_point(assignment.data(), counts.data(), n); });
    const double start_perm = median_time(repeat, [&] { randperm(perm.data(), n); sink += perm[k - 1]; });
    const double start_prefix = median_time(repeat, [&] { permutation_prefix(prefix.data(), k, n); sink += prefix[k - 1]; });
    std::printf("{\"n\": %u, \"k\": %u, \"plain_draws\": %.6g, \"fast_draws\": %.6g, \"reseed_randperm\": %.6g, "
                "\"reseed_scan\": %.6g, \"start_randperm\": %.6g, \"start_prefix\": %.6g, \"sink\": %u}\n",
                n, k, plain, fast, by_perm, by_scan, start_perm, start_prefix, sink % 2);
    return 0;
}

int first(const std::string& data, const std::string& centers, unsigned repeat)
{
    const bench_matrix X = read_binary_matrix(data), C = read_binary_matrix(centers);
    const unsigned n = static_cast<unsigned>(X.rows), d = static_cast<unsigned>(X.cols),
                   k = static_cast<unsigned>(C.rows);
    std::vector<float> hcd(static_cast<std::size_t>(k) * k), sep(k);
    std::vector<char> changed(k, 1);
    compute_cluster_distances(hcd.data(), sep.data(), C.values.data(), d, k,
                              reinterpret_cast<const bool*>(changed.data()));
    std::vector<float> lb1(static_cast<std::size_t>(n) * k), lb2(lb1.size());
    std::vector<double> ub1(n), ub2(n);
    std::vector<unsigned> a1(n), a2(n), a3(n), a4(n);
    const double core_init = median_time(repeat, [&] {
        for (unsigned p = 0; p < n; ++p)
            a1[p] = init_point_to_cluster(p, X.values.data() + static_cast<std::size_t>(p) * d, C.values.data(), d,
                                          k, ub1.data(), lb1.data(), hcd.data());
    });
    product_search_counts init_counts;
    const double product_init = median_time(repeat, [&] {
        init_counts = product_search_counts();
        init_points_by_products(X.values.data(), n, C.values.data(), d, k, hcd.data(), ub2.data(), lb2.data(),
                                a2.data(), blas_inner_products, &init_counts);
    });
    const double core_assign = median_time(
        repeat, [&] { assign_points_to_clusters_ordinary(X.values.data(), C.values.data(), d, n, k, a3.data()); });
    product_search_counts assign_counts;
    const double product_assign = median_time(repeat, [&] {
        assign_counts = product_search_counts();
        assign_points_by_products(X.values.data(), C.values.data(), d, n, k, a4.data(), blas_inner_products,
                                  &assign_counts);
    });
    /* The run's own first pass (its block kernels, not init_point_to_cluster): a run of one pass makes the
     * first assignment, one center update and one exhaustive search, which is taken off again. */
    std::vector<double> run_centers;
    std::vector<unsigned> run_assignment(n);
    const double one_pass_run = median_time(repeat, [&] {
        run_centers = C.values;
        kmeans_run(run_centers.data(), X.values.data(), run_assignment.data(), d, n, k, 1);
    });
    const bool same = a1 == a2 && a3 == a4 && std::memcmp(ub1.data(), ub2.data(), sizeof(double) * n) == 0 &&
                      std::memcmp(lb1.data(), lb2.data(), sizeof(float) * lb1.size()) == 0;
    std::printf("{\"n\": %u, \"d\": %u, \"k\": %u, \"core_init\": %.6g, \"product_init\": %.6g, "
                "\"core_assign\": %.6g, \"product_assign\": %.6g, \"one_pass_run\": %.6g, \"identical\": %s, "
                "\"init_points_with_exact\": %llu, \"assign_points_with_exact\": %llu}\n",
                n, d, k, core_init, product_init, core_assign, product_assign, one_pass_run, same ? "true" : "false",
                static_cast<unsigned long long>(init_counts.points_with_exact),
                static_cast<unsigned long long>(assign_counts.points_with_exact));
    return same ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 5 && std::strcmp(argv[1], "draws") == 0)
            return draws(static_cast<unsigned>(std::atol(argv[2])), static_cast<unsigned>(std::atol(argv[3])),
                         static_cast<unsigned>(std::atol(argv[4])));
        if (argc == 5 && std::strcmp(argv[1], "first") == 0)
            return first(argv[2], argv[3], static_cast<unsigned>(std::atol(argv[4])));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "road_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: road_bench draws N REPEAT K | road_bench first DATA.f64 CENTERS.f64 REPEAT\n");
    return 2;
}
