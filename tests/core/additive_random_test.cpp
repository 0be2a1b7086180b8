/* The generator's jump against plain stepping: for every start and distance, the state m draws lead to (the
 * table, both positions) and the values drawn after it. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "additive_random.h"

using namespace vexo;

namespace {

/* The state after m single draws: the oracle. Whole turns of 31 draws go over the window in order, oldest
 * value first (each new value is the one it replaces plus the one 3 places back), the rest one draw at a time. */
additive_random stepped(additive_random g, std::uint64_t m)
{
    std::uint32_t y[31];
    for (unsigned i = 0; i < 31; ++i)
        y[i] = static_cast<std::uint32_t>(g.table[(g.front + i) % 31]);
    for (std::uint64_t turn = 0; turn < m / 31; ++turn)
        for (unsigned i = 0; i < 31; ++i)
            y[i] += i >= 3 ? y[i - 3] : y[i + 28];
    for (unsigned i = 0; i < 31; ++i)
        g.table[(g.front + i) % 31] = static_cast<std::int32_t>(y[i]);
    for (std::uint64_t i = 0; i < m % 31; ++i)
        additive_random_draw(&g);
    return g;
}

std::vector<unsigned> next_values(additive_random g, unsigned n)
{
    std::vector<unsigned> values;
    for (unsigned i = 0; i < n; ++i)
        values.push_back(additive_random_draw(&g));
    return values;
}

void expect_same_state(const additive_random& got, const additive_random& expected, const char* what,
                       std::uint64_t m)
{
    EXPECT_EQ(std::memcmp(got.table, expected.table, sizeof got.table), 0) << what << ", m " << m;
    EXPECT_EQ(got.front, expected.front) << what << ", m " << m;
    EXPECT_EQ(got.rear, expected.rear) << what << ", m " << m;
    /* Two turns of the table and more: a wrong word anywhere shows in the values. */
    EXPECT_EQ(next_values(got, 70), next_values(expected, 70)) << what << ", m " << m;
}

struct start {
    const char* what;
    unsigned seed;
    unsigned draws_before; /* moves both positions away from where seeding leaves them */
};

const start starts[] = {
    {"unseeded", 1, 0},
    {"seed 7, 5 draws in", 7, 5},
    {"seed 123456789, 29 draws in", 123456789, 29},
    {"seed 2^32 - 1, 1000 draws in", 4294967295u, 1000},
};

additive_random at(const start& s)
{
    additive_random g;
    additive_random_seed(&g, s.seed);
    return stepped(g, s.draws_before);
}

TEST(AdditiveRandomJump, LandsWhereSteppingLands)
{
    /* Around the table's length and the taps (3, 28, 31, 34), a few powers of two and beyond. */
    const std::uint64_t distances[] = {0,  1,  2,  3,  4,   27,   28,    29,         30,
                                       31, 32, 33, 34, 61,  62,   63,    93,         1000,
                                       4096, 65535, 1u << 20, (1u << 20) + 7, 3000017};
    for (const start& s : starts)
        for (std::uint64_t m : distances) {
            additive_random jumped = at(s);
            additive_random_jump(&jumped, m);
            expect_same_state(jumped, stepped(at(s), m), s.what, m);
        }
}

TEST(AdditiveRandomJump, JumpsComposeAsDraws)
{
    /* A jump, draws, another jump: as many single draws in all. */
    for (const start& s : starts) {
        additive_random g = at(s);
        additive_random_jump(&g, 100);
        for (int i = 0; i < 17; ++i)
            additive_random_draw(&g);
        additive_random_jump(&g, 31);
        expect_same_state(g, stepped(at(s), 148), s.what, 148);
    }
}

TEST(AdditiveRandomJump, BeyondThirtyTwoBitsOfDraws)
{
    /* 2^32 + 5 draws, stepped turn by turn (a second or two): no count of the jump wraps at 32 bits. */
    const std::uint64_t m = (std::uint64_t(1) << 32) + 5;
    additive_random jumped = at(starts[1]);
    additive_random_jump(&jumped, m);
    expect_same_state(jumped, stepped(at(starts[1]), m), starts[1].what, m);
}

} // namespace
