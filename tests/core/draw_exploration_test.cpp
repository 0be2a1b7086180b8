/* The exploration of draws on hand-made states before re-seeding whose verdict follows from the algorithm:
 * one where some seed lets the next pass end the run, one where every seed is merged away again for ever. */
#include <gtest/gtest.h>

#include <vector>

#include "draw_exploration.h"
#include "run_options.h"

using namespace vexo;

namespace {

/* One dimension, two clusters, every point in cluster 0 (its center and running mean `mean`, its points'
 * upper bounds their distances), cluster 1 empty with its center at the origin, no lower bounds, no move yet
 * in the pass. */
std::vector<unsigned char> all_in_one_cluster(std::vector<double>& X, double mean) /* the packed state */
{
    const unsigned n = static_cast<unsigned>(X.size()), k = 2;
    std::vector<double> CX, means, ub;
    std::vector<unsigned> count, assignment;
    std::vector<float> hcd;
    bool changed[2];
    CX = {mean, 0.0};
    means = CX;
    count = {n, 0};
    assignment.assign(n, 0);
    ub.clear();
    for (double x : X)
        ub.push_back(x > mean ? x - mean : mean - x);
    const float h = static_cast<float>(0.5 * mean);
    hcd = {0.0f, h, h, 0.0f};
    changed[0] = changed[1] = false;
    const vexo::run_arrays a = {X.data(),         CX.data(), means.data(), count.data(), assignment.data(),
                                ub.data(),        nullptr,   hcd.data(),   changed,      1,
                                n,                k,         nullptr,      nullptr};
    std::vector<unsigned char> state(vexo::pass_state_bytes(1, n, k, false));
    vexo::pack_pass_state(a, false, state.data());
    return state;
}

struct verdict_case {
    const char* name;
    std::vector<double> X;
    double mean;
    vexo::draw_verdict want;
};

TEST(DrawExploration, VerdictsOfKnownStates)
{
    const verdict_case cases[] = {
        /* seeding the point 0 leaves centers 0 and 10: the next pass moves nothing and the run ends */
        {"0, 10, 10", {0.0, 10.0, 10.0}, 20.0 / 3.0, vexo::draw_verdict::can_end},
        /* every seed copies the value 5, the merge gives it back to cluster 0 and leaves center 1 at the
         * origin, the point moves back, cluster 1 is empty again: the same states for ever */
        {"four times 5", {5.0, 5.0, 5.0, 5.0}, 5.0, vexo::draw_verdict::endless},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> X = c.X;
        const std::vector<unsigned char> state = all_in_one_cluster(X, c.mean);
        for (bool fast : {true, false}) {
            run_options options;
            options.fast = fast;
            EXPECT_EQ(c.want, vexo::explore_draws(state.data(), X.data(), 1, static_cast<unsigned>(X.size()), 2,
                                                  options, false));
        }
    }
}

} // namespace
