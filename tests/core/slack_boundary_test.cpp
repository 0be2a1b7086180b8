/* The bound tests of the searches and the merge on their boundaries: bounds that meet the slack exactly, where
 * a "<=" written as "<" (or ">" as ">=") changes what the step does. Each case states, from the definition of
 * the step, what it must return and write; the exported steps and the fast devices both must. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "blocked_centers.h"
#include "fast_merge.h"
#include "fast_search.h"
#include "kernels.h"
#include "kmeans_steps.h"

namespace {

const double slack = 1e-6;
const float F = 0.75f; /* the float every boundary is built on */

/* A double u for which u + slack, rounded as the steps round it, is exactly (double)f. */
double below_by_slack(float f)
{
    double u = static_cast<double>(f) - slack;
    for (int step = 0; step < 64 && u + slack != static_cast<double>(f); ++step)
        u = std::nextafter(u, u + slack < static_cast<double>(f) ? 1.0 : 0.0);
    EXPECT_EQ(u + slack, static_cast<double>(f));
    return u;
}

/* A double u that is exactly (double)f + slack, as the steps compute it. */
double above_by_slack(float f)
{
    return static_cast<double>(f) + slack;
}

/* One point at the origin, two centers on a line: center 0 at `c0` (its distance, exactly), center 1 far. */
struct later_case {
    const char* name;
    double c0;
    double ub;                /* the point's upper bound on entry */
    float sep0;               /* separation of its cluster 0 */
    float lb1, h01;           /* lower bound to center 1, half distance of centers 0 and 1 */
    bool with_lower_bounds;
    double want_ub;           /* the rule's result: the point stays in 0 in every case */
    float want_lb0, want_lb1; /* lower bounds afterwards (lb0 starts at 0) */
};

void PrintTo(const later_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<later_case> later_cases()
{
    const double ub_at = below_by_slack(F), tight = above_by_slack(F);
    const float inside = 0.8f;
    return {
        /* ub + slack == separation: the point stays without a distance and nothing is written */
        {"upper_bound_at_separation", 0.5, ub_at, F, 0.0f, 0.0f, true, ub_at, 0.0f, 0.0f},
        {"upper_bound_at_separation_no_lower_bounds", 0.5, ub_at, F, 0.0f, 0.0f, false, ub_at, 0.0f, 0.0f},
        /* ub + slack == lower bound of center 1: center 1 is skipped before the bound is tightened */
        {"lower_bound_at_upper_bound", 0.5, ub_at, 0.0f, F, 0.0f, true, ub_at, 0.0f, F},
        /* half distance == ub + slack: center 1 is skipped before the bound is tightened */
        {"half_distance_at_upper_bound", 0.5, ub_at, 0.0f, 0.0f, F, true, ub_at, 0.0f, 0.0f},
        {"half_distance_at_upper_bound_no_lower_bounds", 0.5, ub_at, 0.0f, 0.0f, F, false, ub_at, 0.0f, 0.0f},
        /* after tightening, u == lower bound + slack (half distance well inside): center 1 is skipped */
        {"tight_bound_at_lower_bound", tight, 2.0, 0.0f, F, inside, true, tight, static_cast<float>(tight), F},
        /* after tightening, u == half distance + slack (lower bound well inside): center 1 is skipped */
        {"tight_bound_at_half_distance", tight, 2.0, 0.0f, inside, F, true, tight, static_cast<float>(tight),
         inside},
    };
}

class LaterSearchOnTheSlack : public ::testing::TestWithParam<later_case> {};

TEST_P(LaterSearchOnTheSlack, StepsAsDefined)
{
    const later_case& c = GetParam();
    const double C[2] = {c.c0, 5.0};
    const double x[1] = {0.0};
    ASSERT_EQ(compute_distance(x, C, 1), c.c0) << "the fixture needs the distance to center 0 to be exactly c0";
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast device" : "exported step");
        double ub = c.ub;
        float sep[2] = {c.sep0, c.sep0};
        float h[4] = {0.0f, c.h01, c.h01, 0.0f};
        float lb[2] = {0.0f, c.lb1};
        float* l = c.with_lower_bounds ? lb : nullptr;
        const unsigned got = fast ? vexo::assign_point_fast(0, x, C, 1, 2, 0, &ub, sep, h, l, nullptr,
                                                            vexo::active_kernels())
                                  : assign_point_to_cluster(0, x, C, 1, 2, 0, &ub, sep, h, l);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ub, c.want_ub);
        EXPECT_EQ(lb[0], c.want_lb0);
        EXPECT_EQ(lb[1], c.want_lb1) << "center 1's distance must not have been computed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LaterSearchOnTheSlack, ::testing::ValuesIn(later_cases()),
                         [](const ::testing::TestParamInfo<later_case>& info) { return std::string(info.param.name); });

/* The first search: u + slack == half distance to center 1 means center 1 is skipped (the test is strict). */
TEST(FirstSearchOnTheSlack, HalfDistanceAtTheDistanceIsSkipped)
{
    const double u = below_by_slack(F);
    const double C[2] = {u, 5.0};
    const double x[1] = {0.0};
    ASSERT_EQ(compute_distance(x, C, 1), u);
    const float h[4] = {0.0f, F, F, 0.0f};
    vexo::blocked_centers blocked;
    ASSERT_TRUE(blocked.obtain(1, 2));
    blocked.load(C);
    blocked.distances_of(x, vexo::active_kernels());
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast device" : "exported step");
        double ub = -1.0;
        float lb[2] = {-1.0f, -1.0f};
        const unsigned got = fast ? vexo::init_point_with_distances(0, x, C, 1, 2, blocked.distances.get(), &ub, lb, h)
                                  : init_point_to_cluster(0, x, C, 1, 2, &ub, lb, h);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ub, u);
        EXPECT_EQ(lb[0], static_cast<float>(u));
        EXPECT_EQ(lb[1], -1.0f) << "center 1's distance must not have been computed";
    }
}

/* The merge takes a stored half distance not above the slack: the largest float not above 1e-6 merges, the
 * next float up does not. (No float equals the double 1e-6, so "not above" and "below" cannot differ here.) */
TEST(MergeOnTheSlack, HalfDistanceAtTheSlack)
{
    float at = static_cast<float>(slack);
    if (static_cast<double>(at) > slack)
        at = std::nextafter(at, 0.0f);
    const float beyond = std::nextafter(at, 1.0f);
    ASSERT_LE(static_cast<double>(at), slack);
    ASSERT_GT(static_cast<double>(beyond), slack);
    const struct {
        float h;
        bool merged;
    } cases[] = {{at, true}, {beyond, false}};
    const double X[2] = {1.0, 1.0 + 2e-6};
    for (const auto& c : cases) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::string(fast ? "fast device, " : "exported step, ") + (c.merged ? "at" : "beyond"));
            double means[2] = {X[0], X[1]};
            unsigned counts[2] = {1, 1}, assignment[2] = {0, 1}, members[2], merged_into[2];
            bool moved[2];
            float h[4] = {0.0f, c.h, c.h, 0.0f};
            const bool found = fast ? vexo::merge_identical_clusters(means, h, X, counts, assignment, 1, 2, 2,
                                                                     members, merged_into, moved)
                                    : remove_identical_clusters(means, h, X, counts, assignment, 1, 2, 2);
            EXPECT_EQ(found, c.merged);
            EXPECT_EQ(assignment[1], c.merged ? 0u : 1u);
            EXPECT_EQ(counts[0], c.merged ? 2u : 1u);
            EXPECT_EQ(counts[1], c.merged ? 0u : 1u);
            EXPECT_EQ(means[1], c.merged ? 0.0 : X[1]);
        }
    }
}

} // namespace
