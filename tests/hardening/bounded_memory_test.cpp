// A run whose lower-bound matrix (4 bytes per point and cluster) is larger than the memory the machine has
// available must go on without it and complete, instead of being granted the block and killed when its
// pages are touched. The data are small (one coordinate per point) and converge in two passes.
#include "lower_bounds_notice.h"
#include "run_options.h"
#include "kmeans_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

unsigned long long available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kb = 0;
    while (meminfo >> key >> kb) {
        if (key == "MemAvailable:")
            return kb * 1024ull;
        meminfo.ignore(1 << 10, '\n');
    }
    return 0;
}

TEST(bounded_memory, lower_bounds_beyond_available_memory_are_done_without) {
    const unsigned long long available = available_memory();
    if (available == 0)
        GTEST_SKIP() << "no MemAvailable in /proc/meminfo";
    const unsigned nclus = 2000;
    const unsigned long long wanted = available + available / 2; // lower bounds of 1.5 times what is available
    const unsigned nof_points = unsigned(wanted / 4 / nclus + 1);
    ASSERT_LT(8ull * nof_points, available / 4) << "the data alone would not fit";
    std::printf("%u points, %u clusters: lower bounds of %.1f GB, %.1f GB available\n", nof_points, nclus,
                4.0 * nof_points * nclus / 1e9, available / 1e9);

    // Point j < nclus lies on center j, every other point on center 0: no center moves, and pass 0 skips
    // every center but the first for most points.
    std::vector<double> X(nof_points, 0.0), CX(nclus);
    for (unsigned j = 0; j < nclus; ++j) {
        CX[j] = 10.0 * j;
        X[j] = 10.0 * j;
    }
    std::vector<unsigned> assignment(nof_points, 0);
    struct heard {
        unsigned times = 0;
        std::uint64_t bytes = 0;
        static void without(void* c, unsigned, unsigned, std::uint64_t bytes)
        {
            static_cast<heard*>(c)->times++;
            static_cast<heard*>(c)->bytes = bytes;
        }
    } h;
    const vexo::progress_observer observer = {nullptr, heard::without, &h};
    vexo::run_options options;
    options.progress = &observer;
    const double sse = vexo::kmeans_run_options(CX.data(), X.data(), assignment.data(), 1, nof_points, nclus, 0, options);
    // The observer hears the size, and vexo_kmeans turns it into its notice on standard error.
    EXPECT_EQ(h.times, 1u);
    EXPECT_EQ(h.bytes, 4ull * nof_points * nclus);
    const std::string notice = lower_bounds_notice(h.bytes, nof_points, nclus, &available);
    const std::string want = "Note: the lower bounds (4 bytes x " + std::to_string(nof_points) + " points x " +
                             std::to_string(nclus) + " clusters = " + format_bytes(4.0 * nof_points * nclus) +
                             ") do not fit in the available memory (" + format_bytes(double(available)) +
                             "); the run goes on without them: slower, same result up to float-rounded ties";
    EXPECT_EQ(notice, want);
    std::printf("%s\n", notice.c_str());
    EXPECT_EQ(sse, 0.0);
    for (unsigned p = 0; p < nof_points; ++p)
        ASSERT_EQ(assignment[p], p < nclus ? p : 0u) << "point " << p;
    for (unsigned j = 0; j < nclus; ++j)
        ASSERT_EQ(CX[j], 10.0 * j);
}

} // namespace
