/* draw_rand_values against rand() itself on the real C library: the same values, and the generator left in the
 * same state, from seeded and unseeded generators and from generators of every kind. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "random_keys.h"

namespace {

const unsigned draw_counts[] = {0, 1, 30, 31, 32, 1000, 1000000};

/* The drawn values and the 64 values rand() gives after them (two full turns of a 31-word state and more). */
struct draws {
    std::vector<unsigned> values;
    std::vector<int> after;
};

draws draw_with(void (*path)(unsigned*, unsigned), unsigned n)
{
    draws d;
    d.values.resize(n);
    path(d.values.data(), n);
    for (int i = 0; i < 64; ++i)
        d.after.push_back(std::rand());
    return d;
}

TEST(DrawRandValues, SeededGeneratorsGiveRandsValuesAndState)
{
    const unsigned seeds[] = {1, 0, 7, 123456789, 4294967295u};
    for (unsigned seed : seeds)
        for (unsigned n : draw_counts) {
            /* Some draws first, so that the rear position is not where srand leaves it. */
            for (unsigned skip : {0u, 5u, 29u}) {
                std::srand(seed);
                for (unsigned i = 0; i < skip; ++i)
                    std::rand();
                const draws plain = draw_with(draw_rand_values_plainly, n);
                std::srand(seed);
                for (unsigned i = 0; i < skip; ++i)
                    std::rand();
                ASSERT_TRUE(rand_state_is_steppable());
                const draws fast = draw_with(draw_rand_values, n);
                ASSERT_EQ(fast.values, plain.values) << "seed " << seed << ", n " << n << ", skip " << skip;
                ASSERT_EQ(fast.after, plain.after) << "seed " << seed << ", n " << n << ", skip " << skip;
            }
        }
}

std::string run_probe(const char* mode, unsigned n)
{
    std::string out;
    const std::string command = std::string(RANDOM_KEYS_PROBE) + " " + mode + " " + std::to_string(n);
    FILE* f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[256];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    pclose(f);
    return out;
}

TEST(DrawRandValues, UnseededProcessesGiveRandsValuesAndState)
{
    for (unsigned n : draw_counts) {
        const std::string plain = run_probe("plain", n), fast = run_probe("fast", n);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(fast, plain) << "n " << n;
    }
}

/* A generator on a caller's own state array: initstate picks its kind from the array's size. */
struct own_state {
    alignas(8) char bytes[256];
};

TEST(DrawRandValues, EveryKindOfGeneratorIsLeftAsRandLeavesIt)
{
    struct kind {
        std::size_t bytes;
        bool steppable; /* only the degree-31 generator (128 to 255 bytes) is stepped here */
    };
    const kind kinds[] = {{8, false}, {32, false}, {64, false}, {128, true}, {200, true}, {256, false}};
    own_state scratch;
    char* original = initstate(1, scratch.bytes, 128); /* the process's generator, to switch back to */
    for (const kind& k : kinds)
        for (unsigned n : {0u, 1u, 31u, 32u, 1000u, 100000u}) {
            own_state a, b;
            std::memset(&a, 0, sizeof a);
            std::memset(&b, 0, sizeof b);
            initstate(99, a.bytes, k.bytes);
            const draws plain = draw_with(draw_rand_values_plainly, n);
            initstate(99, b.bytes, k.bytes);
            EXPECT_EQ(rand_state_is_steppable(), k.steppable) << k.bytes << " bytes";
            const draws fast = draw_with(draw_rand_values, n);
            /* Still the caller's array, and it holds what rand() leaves: words and header alike. */
            EXPECT_EQ(setstate(a.bytes), b.bytes);
            EXPECT_EQ(std::memcmp(a.bytes, b.bytes, k.bytes), 0) << k.bytes << " bytes, n " << n;
            EXPECT_EQ(fast.values, plain.values) << k.bytes << " bytes, n " << n;
            EXPECT_EQ(fast.after, plain.after) << k.bytes << " bytes, n " << n;
        }
    setstate(original);
}

} // namespace
