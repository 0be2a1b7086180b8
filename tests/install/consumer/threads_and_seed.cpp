/* The public C++ interface of an installed vexo: k-means++ from a seed with restarts on four threads gives the
 * one-thread result bit for bit; assign gives the kept assignment back; a bad argument is a vexo::invalid_argument.
 * Prints "same bits on 1 and 4 threads" and exits 0 when all hold. */
#include <vexo/vexo.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main()
{
    /* 3,000 points in 3 coordinates around 6 centers, from a fixed linear congruential stream. */
    const unsigned n = 3000, dims = 3;
    std::vector<double> X(std::size_t(n) * dims);
    unsigned long long state = 12345;
    for (std::size_t i = 0; i < X.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        X[i] = double((i / dims) % 6 * 10 + (i % dims)) + double(state >> 44) / 1048576.0;
    }
    vexo::kmeans_parameters p;
    p.clusters = 6;
    p.init = vexo::start::kmeanspp;
    p.restarts = 3;
    p.seed = 42;
    p.threads = 1;
    const vexo::kmeans_result one = vexo::kmeans(X.data(), dims, n, p);
    p.threads = 4;
    unsigned passes_told = 0;
    p.observer = [&](unsigned, unsigned, unsigned) { ++passes_told; };
    const vexo::kmeans_result four = vexo::kmeans(X.data(), dims, n, p);

    int faults = 0;
    if (one.centers != four.centers || one.assignment != four.assignment ||
        std::memcmp(&one.sse, &four.sse, sizeof(double)) != 0 || one.kept_run != four.kept_run) {
        std::printf("the result on 4 threads differs from the one on 1\n");
        ++faults;
    }
    if (passes_told < 4 || four.passes == 0) {
        std::printf("the observer was told %u passes, the kept run made %u\n", passes_told, four.passes);
        ++faults;
    }
    if (vexo::assign(X.data(), dims, n, four.centers.data(), p.clusters, 4) != four.assignment) {
        std::printf("assign differs from the kept assignment\n");
        ++faults;
    }
    try {
        p.clusters = 0;
        vexo::kmeans(X.data(), dims, n, p);
        std::printf("no exception for 0 clusters\n");
        ++faults;
    } catch (const vexo::invalid_argument&) {
    }
    if (faults == 0)
        std::printf("same bits on 1 and 4 threads\n");
    return faults == 0 ? 0 : 1;
}
