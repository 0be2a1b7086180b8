/* draw_rand_values against rand() itself on the real C library: the same values, and the generator left in the
 * same state, from seeded and unseeded generators and from generators of every kind. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "random_keys.h"

using namespace vexo;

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

/* The keys of one process among several: every part of [0, n) drawn by a rand_stretch from the same start,
 * against n plain draws from that start. The parts' values, concatenated, are the n values, and every part
 * leaves the generator where the n draws leave it (so do the state array's words and header). */
void expect_parts_draw_the_whole(const std::vector<unsigned>& cuts, unsigned n, const std::function<void()>& reset,
                                 std::size_t state_bytes, char* state, const std::string& what)
{
    /* The state array as it stands, its header written (setstate writes the header of the array it leaves). */
    const auto state_now = [&] {
        setstate(state);
        return std::vector<char>(state, state + state_bytes);
    };
    reset();
    draws whole;
    whole.values.resize(n);
    draw_rand_values_plainly(whole.values.data(), n);
    const std::vector<char> whole_state = state_now();
    for (int i = 0; i < 64; ++i)
        whole.after.push_back(std::rand());
    std::vector<unsigned> concatenated;
    for (std::size_t part = 0; part + 1 < cuts.size(); ++part) {
        const unsigned first = cuts[part], count = cuts[part + 1] - cuts[part];
        reset();
        rand_stretch stretch(first, n);
        std::vector<unsigned> mine(count);
        /* in uneven pieces, as a caller that draws a buffer at a time */
        for (unsigned at = 0; at < count;) {
            const unsigned m = std::min<unsigned>(count - at, 1 + static_cast<unsigned>((at * 7 + part) % 700));
            stretch.draw(mine.data() + at, m);
            at += m;
        }
        stretch.finish();
        concatenated.insert(concatenated.end(), mine.begin(), mine.end());
        const std::vector<char> part_state = state_now();
        std::vector<int> after;
        for (int i = 0; i < 64; ++i)
            after.push_back(std::rand());
        EXPECT_EQ(part_state, whole_state) << what << ", part " << part;
        EXPECT_EQ(after, whole.after) << what << ", part " << part;
    }
    EXPECT_EQ(concatenated, whole.values) << what;
}

TEST(RandStretch, PartsOfTheDrawsAreTheWholeDraws)
{
    struct split {
        unsigned n;
        std::vector<unsigned> cuts; /* part k is [cuts[k], cuts[k + 1]) */
    };
    const split splits[] = {
        {0, {0, 0}},
        {1, {0, 1}},
        {1, {0, 0, 1, 1}},
        {34, {0, 1, 30, 31, 34}},
        {1000, {0, 250, 500, 750, 1000}},
        {1000, {0, 0, 333, 333, 1000}},
        {(1u << 20) + 7, {0, 7, (1u << 19) + 3, (1u << 20) + 7}},
    };
    struct kind {
        std::size_t bytes; /* 128: the degree-31 generator, jumped; 256: degree 63, drawn and dropped */
        unsigned seed;
        unsigned skip;
    };
    const kind kinds[] = {{128, 1, 0}, {128, 123456789, 29}, {256, 5, 3}};
    own_state scratch;
    char* original = initstate(1, scratch.bytes, 128);
    for (const kind& k : kinds)
        for (const split& s : splits) {
            own_state state;
            const auto reset = [&] {
                std::memset(&state, 0, sizeof state);
                initstate(k.seed, state.bytes, k.bytes);
                for (unsigned i = 0; i < k.skip; ++i)
                    std::rand();
            };
            reset();
            EXPECT_EQ(rand_state_is_steppable(), k.bytes == 128);
            expect_parts_draw_the_whole(s.cuts, s.n, reset, k.bytes, state.bytes,
                                        std::to_string(k.bytes) + " bytes, seed " + std::to_string(k.seed) +
                                            ", n " + std::to_string(s.n));
        }
    setstate(original);
}

} // namespace
