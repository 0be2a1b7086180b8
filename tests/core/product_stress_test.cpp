/* The library's matrix products made from many pool threads at once, each checked bit for bit against the
 * same product made alone: a product disturbed by another thread's (a working buffer handed to two callers at
 * once, shared state of the library) would differ in some element. Far more threads than processors, and than
 * the library keeps working buffers for, so that callers are preempted in the middle of their products; a
 * library that ran short of buffers would say so on standard error (and may crash), which the test also sees. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "first_pass_gemm.h"
#include "thread_pool.h"

using namespace vexo;

namespace {

struct product_case {
    unsigned npoints, nclus, dims;
    std::vector<double> X, CX, alone;
};

/* Distinct shapes (block sizes the searches use, odd edges, dimensions either side of the kernels' widths),
 * each with inputs of its own. */
std::vector<product_case> product_cases()
{
    const unsigned shapes[][3] = {{512, 64, 32},  {16, 200, 36},  {97, 67, 40},  {256, 30, 64},  {33, 129, 100},
                                  {128, 50, 130}, {300, 7, 48},   {64, 64, 257}, {511, 17, 33},  {40, 256, 64}};
    std::vector<product_case> cases;
    std::mt19937_64 gen(20240611);
    std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
    for (const auto& s : shapes) {
        product_case c{s[0], s[1], s[2], {}, {}, {}};
        c.X.resize(static_cast<std::size_t>(c.npoints) * c.dims);
        c.CX.resize(static_cast<std::size_t>(c.nclus) * c.dims);
        for (double& v : c.X)
            v = coordinate(gen);
        for (double& v : c.CX)
            v = coordinate(gen);
        c.alone.resize(static_cast<std::size_t>(c.npoints) * c.nclus);
        blas_inner_products(c.X.data(), c.npoints, c.CX.data(), c.nclus, c.dims, c.alone.data());
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(ThreadProducts, ConcurrentProductsEqualTheProductsMadeAlone)
{
    ASSERT_TRUE(blas_available());
    const std::vector<product_case> cases = product_cases();
    /* Well above the library's 128 working buffers, whatever the processor count. */
    const unsigned threads = 512;
    const std::size_t products_per_round = 4 * threads;
    const int rounds = 6;
    thread_pool pool(threads);
    ::testing::internal::CaptureStderr();
    std::vector<std::vector<double>> out(products_per_round);
    for (int round = 0; round < rounds; ++round) {
        /* Each round pairs products with cases anew, so that a buffer meets other shapes in turn. */
        const std::size_t shift = static_cast<std::size_t>(round) * 3;
        for (std::size_t i = 0; i < products_per_round; ++i)
            out[i].assign(cases[(i + shift) % cases.size()].alone.size(), -1.0);
        pool.parallel_for(products_per_round, 1, [&](std::size_t begin, std::size_t, unsigned) {
            const product_case& c = cases[(begin + shift) % cases.size()];
            blas_inner_products(c.X.data(), c.npoints, c.CX.data(), c.nclus, c.dims, out[begin].data());
        });
        for (std::size_t i = 0; i < products_per_round; ++i) {
            const product_case& c = cases[(i + shift) % cases.size()];
            ASSERT_EQ(0, std::memcmp(out[i].data(), c.alone.data(), c.alone.size() * sizeof(double)))
                << "round " << round << ", product " << i << ": " << c.npoints << " x " << c.nclus << " x "
                << c.dims;
        }
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

} // namespace
