/* The bound tests of the searches and the merge on their boundaries: bounds that meet the slack exactly, where
 * a "<=" written as "<" (or ">" as ">=") changes what the step does. Each case states, from the definition of
 * the step, what it must return and write; the exported steps and the fast devices both must. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocked_centers.h"
#include "fast_search.h"
#include "kernels.h"
#include "kmeans_steps.h"
#include "run_options.h"

using namespace vexo;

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
 * next float up does not. (No float equals the double 1e-6, so "not above" and "below" cannot differ here.)
 * The exported step is asked directly; the run's own merge through runs whose first merge meets that half
 * distance: the fast run must give what the plain run (the exported step) gives, and merging or not must
 * show in the result, so that a fast merge that decided the boundary otherwise would differ. */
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
    std::vector<unsigned> first_pass[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.merged ? "at" : "beyond");
        double means[2] = {X[0], X[1]};
        unsigned counts[2] = {1, 1}, assignment[2] = {0, 1};
        float h[4] = {0.0f, c.h, c.h, 0.0f};
        EXPECT_EQ(remove_identical_clusters(means, h, X, counts, assignment, 1, 2, 2), c.merged);
        EXPECT_EQ(assignment[1], c.merged ? 0u : 1u);
        EXPECT_EQ(counts[0], c.merged ? 2u : 1u);
        EXPECT_EQ(counts[1], c.merged ? 0u : 1u);
        EXPECT_EQ(means[1], c.merged ? 0.0 : X[1]);

        /* Centers 1 and 1 + d, d the double nearest above 2 h whose half distance rounds to h; a third point
         * far off, the caller's assignment in two clusters. */
        double second = 1.0 + 2.0 * static_cast<double>(c.h);
        for (int step = 0; step < 4096; ++step) {
            const float got = static_cast<float>(0.5 * compute_distance(&X[0], &second, 1));
            if (got == c.h)
                break;
            second = std::nextafter(second, got < c.h ? 2.0 : 0.0);
        }
        ASSERT_EQ(static_cast<float>(0.5 * compute_distance(&X[0], &second, 1)), c.h);
        const double points[3] = {1.0, second, 5.0};
        /* After the first pass (pass_cap 1: the merge shows in the assignment) and to the run's end. */
        for (unsigned cap : {1u, 0u}) {
            SCOPED_TRACE(cap ? "first pass" : "whole run");
            std::vector<double> result[2];
            std::vector<unsigned> labels[2];
            double sse[2];
            for (bool fast : {false, true}) {
                double CX[2] = {1.0, second};
                unsigned a[3] = {0, 1, 1};
                run_options options;
                options.fast = fast;
                options.pass_cap = cap;
                std::srand(7);
                sse[fast] = kmeans_run_options(CX, points, a, 1, 3, 2, 0, options);
                result[fast].assign(CX, CX + 2);
                labels[fast].assign(a, a + 3);
            }
            EXPECT_EQ(result[1], result[0]) << "the run's merge differs from the exported step";
            EXPECT_EQ(labels[1], labels[0]);
            EXPECT_EQ(std::memcmp(&sse[1], &sse[0], sizeof(double)), 0);
            if (cap)
                first_pass[c.merged] = labels[0];
        }
    }
    /* Merged, the first pass empties cluster 1 and re-seeds it; else point 1 stays in it. */
    EXPECT_NE(first_pass[true], first_pass[false]);
    EXPECT_EQ(first_pass[false], (std::vector<unsigned>{0, 1, 1}));
}

} // namespace
