/* Benchmark driver of the vexo core, run by bench/compare.
 *
 *   --mode run     kmeans_run from the given centers on --threads threads, --repeat times; prints the time and sse of every run,
 *                  writes the final assignment, and with --passes the number of center updates the run made.
 *   --mode read    times vexo's text reader (on --threads threads) against a bare from_chars loop over the
 *                  same file.
 *   --mode assign  times the exhaustive nearest-center search of vexo_assign on --threads threads against the
 *                  plain one-distance-at-a-time search (checked once, timed unless --search-only), over every
 *                  point of the data and the given centers; files ending in .f64 are read as binary matrices.
 *                  With --floors also the search's floors on as many threads: the inner products alone, in
 *                  the search's blocks (the distances at the batched kernel's rate), and one read of the
 *                  points (the pass's memory traffic at the bandwidth it reaches).
 *
 * Output is one JSON object on standard output; errors go to standard error with exit status 1.
 * Every run starts with srand(1), the generator state of a fresh process, so repeated runs re-seed empty
 * clusters identically and all report the same result.
 */
#include "bench_support.h"
#include "run_options.h"
#include "kmeans_steps.h"
#include "thread_pool.h"
#if VEXO_PRODUCT_SEARCH
#include "first_pass_gemm.h"
#endif
#ifdef VEXO_BENCH_READER
#include "text_matrix.h"
#endif

#include <boost/program_options.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexo;

namespace po = boost::program_options;

namespace {

/* Loads a text matrix with vexo's reader when it is linked in, else with the bare parser. */
bench_matrix load_text(const std::string& filename, double* seconds)
{
    const double t0 = now_seconds();
    bench_matrix m;
#ifdef VEXO_BENCH_READER
    text_matrix rows;
    if (const file_error error = read_problem_data(filename, rows))
        throw std::runtime_error(error.message());
    m.rows = rows.nof_rows;
    m.cols = rows.width;
    m.values = std::move(rows.values);
#else
    m = parse_text_matrix(read_file_bytes(filename), filename);
#endif
    *seconds = now_seconds() - t0;
    return m;
}

std::string json_list(const std::vector<double>& v)
{
    std::string s = "[";
    char buf[32];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "]";
}

struct run_result {
    std::vector<double> CX;
    std::vector<unsigned> assignment;
    double sse = 0.0;
    double seconds = 0.0;
};

run_result run_once(const bench_matrix& X, const bench_matrix& C, unsigned maxiter, unsigned threads)
{
    run_result r;
    r.CX = C.values;
    r.assignment.assign(X.rows, 0u);
    std::srand(1);
    run_options options;
    options.threads = threads;
    const double t0 = now_seconds();
    r.sse = kmeans_run_options(r.CX.data(), X.values.data(), r.assignment.data(), unsigned(X.cols),
                               unsigned(X.rows), unsigned(C.rows), maxiter, options);
    r.seconds = now_seconds() - t0;
    return r;
}

bool same_result(const run_result& a, const run_result& b)
{
    return a.assignment == b.assignment &&
           std::memcmp(a.CX.data(), b.CX.data(), a.CX.size() * sizeof(double)) == 0;
}

/* The number of center updates of the unlimited run: the smallest pass limit whose run ends with the same
 * centers and assignment (a limit below it stops before the last center update). */
unsigned count_passes(const bench_matrix& X, const bench_matrix& C, const run_result& full)
{
    unsigned lo = 0, hi = 1; /* invariant: limit lo differs (0 stands for "before any pass"), limit hi matches */
    while (!same_result(run_once(X, C, hi, 1), full)) {
        lo = hi;
        hi *= 2;
    }
    while (hi - lo > 1) {
        const unsigned mid = lo + (hi - lo) / 2;
        (same_result(run_once(X, C, mid, 1), full) ? hi : lo) = mid;
    }
    return hi;
}

int mode_run(const po::variables_map& vm)
{
    double read_data = 0.0, read_centers = 0.0;
    const bench_matrix X = load_text(vm["data"].as<std::string>(), &read_data);
    const bench_matrix C = load_text(vm["centers"].as<std::string>(), &read_centers);
    if (C.cols != X.cols)
        throw std::runtime_error("the centers have " + std::to_string(C.cols) + " coordinates, the points " +
                                 std::to_string(X.cols));
    if (X.rows <= C.rows)
        throw std::runtime_error("need more points than centers");
    const unsigned repeat = vm["repeat"].as<unsigned>();
    std::vector<double> seconds, sse;
    run_result last;
    const double budget = vm["budget"].as<double>();
    double spent = 0.0;
    for (unsigned r = 0; r < repeat && (r == 0 || spent <= budget); ++r) {
        run_result now = run_once(X, C, 0, vm["threads"].as<unsigned>());
        spent += now.seconds;
        if (r > 0 && !same_result(now, last))
            throw std::runtime_error("two runs from the same centers ended differently");
        seconds.push_back(now.seconds);
        sse.push_back(now.sse);
        last = std::move(now);
    }
    if (vm.count("assignment"))
        write_assignment(vm["assignment"].as<std::string>(), last.assignment.data(), X.rows);
    std::printf("{\"tool\": \"vexo\", \"n\": %zu, \"d\": %zu, \"k\": %zu, \"read_seconds\": %.6g, "
                "\"seconds\": %s, \"sse\": %.17g",
                X.rows, X.cols, C.rows, read_data, json_list(seconds).c_str(), last.sse);
    if (vm.count("passes"))
        std::printf(", \"passes\": %u", count_passes(X, C, last));
    std::printf("}\n");
    return 0;
}

int mode_read(const po::variables_map& vm)
{
    const std::string filename = vm["data"].as<std::string>();
    const unsigned repeat = vm["repeat"].as<unsigned>();
    std::vector<double> vexo_s, bare_s;
    std::size_t rows = 0, cols = 0;
    for (unsigned r = 0; r < repeat; ++r) {
        double t = now_seconds();
        const bench_matrix bare = parse_text_matrix(read_file_bytes(filename), filename);
        bare_s.push_back(now_seconds() - t);
        rows = bare.rows;
        cols = bare.cols;
#ifdef VEXO_BENCH_READER
        t = now_seconds();
        text_matrix m;
        if (const file_error error = read_problem_data(filename, m, vm["threads"].as<unsigned>()))
            throw std::runtime_error(error.message());
        vexo_s.push_back(now_seconds() - t);
        if (m.nof_rows != bare.rows || m.width != bare.cols || m.values != bare.values)
            throw std::runtime_error("vexo's reader and the bare loop read \"" + filename + "\" differently");
#endif
    }
    std::printf("{\"n\": %zu, \"d\": %zu, \"bare_seconds\": %s, \"vexo_seconds\": %s}\n", rows, cols,
                json_list(bare_s).c_str(), json_list(vexo_s).c_str());
    return 0;
}

/* A text matrix, or a binary one (.f64), untimed. */
bench_matrix load_matrix(const std::string& filename)
{
    const std::string suffix = ".f64";
    if (filename.size() >= suffix.size() &&
        filename.compare(filename.size() - suffix.size(), suffix.size(), suffix) == 0)
        return read_binary_matrix(filename);
    double unused;
    return load_text(filename, &unused);
}

/* Seconds of the search's floors on `threads` threads, the best of `repeat`: the products alone over every
 * point in blocks of block points, and one summing read of the points. */
struct search_floors {
    double products = -1.0, traffic = -1.0, bytes = 0.0;
};

search_floors measure_floors(const bench_matrix& X, const bench_matrix& C, unsigned threads, unsigned repeat)
{
    search_floors f;
    const unsigned dims = unsigned(X.cols), nclus = unsigned(C.rows);
    const std::size_t chunk = 256, block = 128;
    thread_pool pool(threads);
    f.bytes = double(X.values.size()) * sizeof(double);
    padded_array<double> sums(pool.size(), 0.0);
    for (unsigned r = 0; r < repeat; ++r) {
        double t = now_seconds();
        pool.parallel_for(X.rows, chunk, [&](std::size_t begin, std::size_t end, unsigned worker) {
            /* eight partial sums, so that the read and not the additions sets the pace */
            double s[8] = {};
            const double* v = X.values.data() + begin * dims;
            const std::size_t count = (end - begin) * dims;
            std::size_t i = 0;
            for (; i + 8 <= count; i += 8)
                for (unsigned l = 0; l < 8; ++l)
                    s[l] += v[i + l];
            for (; i < count; ++i)
                s[0] += v[i];
            for (double part : s)
                sums[worker] += part;
        });
        t = now_seconds() - t;
        if (f.traffic < 0 || t < f.traffic)
            f.traffic = t;
    }
#if VEXO_PRODUCT_SEARCH
    if (!blas_available())
        return f;
    std::vector<std::vector<double>> products(pool.size(), std::vector<double>(block * nclus));
    for (unsigned r = 0; r < repeat; ++r) {
        double t = now_seconds();
        pool.parallel_for(X.rows, chunk, [&](std::size_t begin, std::size_t end, unsigned worker) {
            for (std::size_t first = begin; first < end; first += block) {
                const unsigned m = unsigned(end - first < block ? end - first : block);
                blas_inner_products(X.values.data() + first * dims, m, C.values.data(), nclus, dims,
                                    products[worker].data());
            }
        });
        t = now_seconds() - t;
        if (f.products < 0 || t < f.products)
            f.products = t;
    }
#endif
    return f;
}

int mode_assign(const po::variables_map& vm)
{
    const bench_matrix X = load_matrix(vm["data"].as<std::string>());
    const bench_matrix C = load_matrix(vm["centers"].as<std::string>());
    if (C.cols != X.cols)
        throw std::runtime_error("the centers and the points differ in length");
    const unsigned repeat = vm["repeat"].as<unsigned>();
    const unsigned threads = vm["threads"].as<unsigned>();
    const bool time_plain = !vm.count("search-only");
    const unsigned dims = unsigned(X.cols), nclus = unsigned(C.rows);
    std::vector<unsigned> fast(X.rows), plain(X.rows);
    std::vector<double> fast_s, plain_s;
    for (unsigned r = 0; r < repeat; ++r) {
        double t = now_seconds();
        assign_points_to_clusters_ordinary(X.values.data(), C.values.data(), dims, unsigned(X.rows), nclus,
                                           fast.data(), threads);
        fast_s.push_back(now_seconds() - t);
        if (r > 0 && !time_plain)
            continue;
        t = now_seconds();
        for (std::size_t p = 0; p < X.rows; ++p)
            plain[p] = plain_nearest_center(X.values.data() + p * dims, C.values.data(), dims, nclus);
        if (time_plain)
            plain_s.push_back(now_seconds() - t);
        if (fast != plain)
            throw std::runtime_error("the exhaustive search and the plain search disagree");
    }
    std::string floors;
    if (vm.count("floors")) {
        const search_floors f = measure_floors(X, C, threads, repeat);
        char text[160];
        std::snprintf(text, sizeof text, ", \"product_seconds\": %.6g, \"traffic_seconds\": %.6g, \"bytes\": %.0f",
                      f.products, f.traffic, f.bytes);
        floors = text;
    }
    std::printf("{\"n\": %zu, \"d\": %zu, \"k\": %zu, \"vexo_seconds\": %s, \"plain_seconds\": %s%s}\n", X.rows,
                X.cols, C.rows, json_list(fast_s).c_str(), json_list(plain_s).c_str(), floors.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description desc("vexo_bench_run options");
    desc.add_options()
        ("help", "this text")
        ("mode", po::value<std::string>()->default_value("run"), "run, read or assign")
        ("data", po::value<std::string>(), "data file (text matrix)")
        ("centers", po::value<std::string>(), "initial centers (text matrix)")
        ("assignment", po::value<std::string>(), "where the run writes its final assignment (1-based)")
        ("repeat", po::value<unsigned>()->default_value(1), "number of timed repetitions")
        ("budget", po::value<double>()->default_value(1e300), "seconds after which no further run starts")
        ("search-only", "assign mode: check the plain search once, time only vexo's")
        ("floors", "assign mode: also time the products alone and one read of the points")
        ("passes", "also count the center updates of the run")
        ("threads", po::value<unsigned>()->default_value(1),
         "threads of the run in run mode, of the text reader in read mode, of the search in assign mode");
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cerr << desc << std::endl;
            return 0;
        }
        const std::string mode = vm["mode"].as<std::string>();
        if (!vm.count("data") || (mode != "read" && !vm.count("centers")))
            throw std::runtime_error("--data (and, except in read mode, --centers) must be given");
        if (vm["repeat"].as<unsigned>() == 0)
            throw std::runtime_error("--repeat must be at least 1");
        if (mode == "run")
            return mode_run(vm);
        if (mode == "read")
            return mode_read(vm);
        if (mode == "assign")
            return mode_assign(vm);
        throw std::runtime_error("unknown mode \"" + mode + "\"");
    } catch (const std::exception& e) {
        std::cerr << "vexo_bench_run: " << e.what() << std::endl;
        return 1;
    }
}
