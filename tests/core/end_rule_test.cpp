/* The end rule of a run against the plain algorithm without it. Every run with the rule must end by itself or
 * by the rule, never by the cap; every run that the plain algorithm ends by itself must come out byte for byte
 * the same with the rule, which therefore fired on none of them. The run built from the plain steps applies the
 * same rules at the same places: it must end the same way with the same bits. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run_options.h"
#include "end_rule.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

const unsigned reference_cap = 2000;
/* The measured rule's wait in these runs: on problems this small the default waits a million collapsed passes
 * and more, beyond what the sweep can afford; 16,384 keeps the sweep's runs that end by themselves clear. */
const unsigned test_wait = 1u << 14;
const unsigned rule_cap = 4 * test_wait;

struct problem {
    std::vector<double> X, C;
    unsigned dims, n, k;
};

struct outcome {
    std::vector<double> C;
    std::vector<unsigned> a;
    double sse;
    run_ending ended;
};

/* One run from the problem's start, the generator in a given state (a re-seeding draws from it); fast false:
 * the run built from the plain steps. */
outcome run(const problem& pr, bool end_rule, bool lower_bounds, unsigned seed, bool fast = true,
            unsigned long long exploration_searches = run_options().exploration_searches,
            unsigned lasting_collapse_passes = test_wait)
{
    outcome o{pr.C, std::vector<unsigned>(pr.n, 0u), 0.0, run_ending::converged};
    run_options options;
    options.fast = fast;
    options.use_lower_bounds = lower_bounds;
    options.end_rule = end_rule;
    /* with the rule too, so that a fault fails instead of hanging; beyond the passes the measured rule waits */
    options.pass_cap = end_rule ? rule_cap : reference_cap;
    options.ended = &o.ended;
    options.exploration_searches = exploration_searches;
    options.lasting_collapse_passes = lasting_collapse_passes;
    std::srand(seed);
    o.sse = kmeans_run_options(o.C.data(), pr.X.data(), o.a.data(), pr.dims, pr.n, pr.k, 0, options);
    return o;
}

unsigned distinct_points(const problem& pr)
{
    unsigned found = 0;
    for (unsigned p = 0; p < pr.n; ++p) {
        bool seen = false;
        for (unsigned q = 0; q < p && !seen; ++q)
            seen = std::memcmp(&pr.X[p * pr.dims], &pr.X[q * pr.dims], sizeof(double) * pr.dims) == 0;
        found += !seen;
    }
    return found;
}

/* The fast run with the rule against the plain one with the rule: same end, same bits. */
void expect_same_as_plain(const outcome& fast, const problem& pr, bool lower_bounds, unsigned seed)
{
    const outcome plain = run(pr, true, lower_bounds, seed, false);
    ASSERT_EQ(fast.ended, plain.ended);
    ASSERT_EQ(0, std::memcmp(fast.C.data(), plain.C.data(), sizeof(double) * fast.C.size()));
    ASSERT_EQ(fast.a, plain.a);
    ASSERT_EQ(0, std::memcmp(&fast.sse, &plain.sse, sizeof(double)));
}

/* The families of problems. Each draws n points in 1 or 2 dimensions from a few values. */
enum class family { tight_groups, small_integers, duplicates };

problem make_problem(family f, double scale, std::mt19937_64& rng)
{
    std::uniform_int_distribution<unsigned> dims_of(1, 2), k_of(2, 4);
    problem pr;
    pr.dims = dims_of(rng);
    pr.k = k_of(rng);
    for (;;) {
        pr.n = std::uniform_int_distribution<unsigned>(pr.k + 1, 12)(rng);
        pr.X.assign(static_cast<std::size_t>(pr.n) * pr.dims, 0.0);
        if (f == family::tight_groups) {
            /* groups a few spreads apart, each a few spreads wide, spreads of 1e-6 to 1e-5 */
            const double spread = std::pow(10.0, std::uniform_real_distribution<double>(-6.0, -5.0)(rng));
            const unsigned groups = std::uniform_int_distribution<unsigned>(1, pr.k)(rng);
            std::uniform_int_distribution<unsigned> group_of(0, groups - 1), step(0, 3);
            for (unsigned p = 0; p < pr.n; ++p) {
                const unsigned g = group_of(rng);
                for (unsigned d = 0; d < pr.dims; ++d)
                    pr.X[p * pr.dims + d] = spread * (6.0 * g + step(rng));
            }
            if (distinct_points(pr) >= pr.k)
                break;
        } else {
            /* small integers times the scale; duplicates: fewer distinct points than clusters */
            std::uniform_int_distribution<int> value(-2, 3);
            const unsigned want = f == family::duplicates
                                      ? std::uniform_int_distribution<unsigned>(1, pr.k - 1)(rng)
                                      : pr.n;
            std::vector<double> values(static_cast<std::size_t>(want) * pr.dims);
            for (double& v : values)
                v = scale * value(rng);
            std::uniform_int_distribution<unsigned> pick(0, want - 1);
            for (unsigned p = 0; p < pr.n; ++p) {
                const unsigned i = f == family::duplicates ? pick(rng) : p;
                std::memcpy(&pr.X[p * pr.dims], &values[i * pr.dims], sizeof(double) * pr.dims);
            }
            if (f == family::small_integers || distinct_points(pr) < pr.k)
                break;
        }
    }
    return pr;
}

enum class start { given, data_points, all_zero };

void set_start(problem& pr, start s, std::mt19937_64& rng)
{
    pr.C.assign(static_cast<std::size_t>(pr.k) * pr.dims, 0.0);
    std::uniform_int_distribution<unsigned> point(0, pr.n - 1);
    for (unsigned j = 0; j < pr.k; ++j) {
        if (s == start::data_points) {
            std::memcpy(&pr.C[j * pr.dims], &pr.X[point(rng) * pr.dims], sizeof(double) * pr.dims);
        } else if (s == start::given) {
            /* a point of the data moved by up to a tenth of the data's spread */
            const unsigned p = point(rng);
            double spread = 0.0;
            for (double v : pr.X)
                spread = std::fmax(spread, std::fabs(v));
            std::uniform_real_distribution<double> jitter(-0.1 * spread, 0.1 * spread);
            for (unsigned d = 0; d < pr.dims; ++d)
                pr.C[j * pr.dims + d] = pr.X[p * pr.dims + d] + jitter(rng);
        }
    }
}

struct figures {
    unsigned runs = 0, by_themselves = 0, repeated_state = 0, duplicate_seeds = 0, endless_collapse = 0,
             lasting_collapse = 0, no_draw_ends = 0, drifting_means = 0;
};

struct sweep {
    const char* name;
    family f;
    double scale;
    unsigned problems;
};

const sweep sweeps[] = {
    {"tight groups, spreads 1e-6 to 1e-5", family::tight_groups, 1.0, 1200},
    {"small integers", family::small_integers, 1.0, 500},
    {"small integers x 1e-7", family::small_integers, 1e-7, 250},
    {"small integers x 1e30", family::small_integers, 1e30, 300},
    {"duplicates", family::duplicates, 1.0, 500},
    {"duplicates x 1e-7", family::duplicates, 1e-7, 150},
    {"duplicates x 1e-3", family::duplicates, 1e-3, 300},
    {"duplicates x 1e6", family::duplicates, 1e6, 300},
    {"duplicates x 1e30", family::duplicates, 1e30, 300},
};

void print_figures(const char* name, const figures& f)
{
    std::printf("%-36s %5u runs: %5u ended by themselves; the rules ended %4u (repeated state), %4u (duplicate "
                "seeds), %4u (endless collapse), %4u (lasting collapse), %4u (no draw ends), %4u (drifting means)\n",
                name, f.runs, f.by_themselves, f.repeated_state, f.duplicate_seeds, f.endless_collapse,
                f.lasting_collapse, f.no_draw_ends, f.drifting_means);
}

TEST(EndRule, EndsEveryRunAndLeavesRunsThatEndByThemselves)
{
    std::mt19937_64 rng(20240611);
    figures total;
    for (const sweep& s : sweeps) {
        figures fig;
        for (unsigned i = 0; i < s.problems; ++i) {
            problem pr = make_problem(s.f, s.scale, rng);
            for (start st : {start::given, start::data_points, start::all_zero}) {
                set_start(pr, st, rng);
                for (bool lower_bounds : {true, false}) {
                    const unsigned seed = static_cast<unsigned>(rng());
                    const outcome ref = run(pr, false, lower_bounds, seed);
                    const outcome got = run(pr, true, lower_bounds, seed);
                    {
                        SCOPED_TRACE(std::string(s.name) + ", problem " + std::to_string(i) + ", the plain run");
                        expect_same_as_plain(got, pr, lower_bounds, seed);
                    }
                    ++fig.runs;
                    ASSERT_NE(got.ended, run_ending::pass_cap)
                        << s.name << ", problem " << i << ": the run with the rule did not end";
                    if (ref.ended == run_ending::converged) {
                        ++fig.by_themselves;
                        ASSERT_EQ(got.ended, run_ending::converged) << s.name << ", problem " << i;
                        ASSERT_EQ(0, std::memcmp(got.C.data(), ref.C.data(), sizeof(double) * got.C.size()))
                            << s.name << ", problem " << i;
                        ASSERT_EQ(got.a, ref.a) << s.name << ", problem " << i;
                        ASSERT_EQ(0, std::memcmp(&got.sse, &ref.sse, sizeof(double))) << s.name << ", problem " << i;
                    } else {
                        fig.repeated_state += got.ended == run_ending::repeated_state;
                        fig.duplicate_seeds += got.ended == run_ending::duplicate_seeds;
                        fig.endless_collapse += got.ended == run_ending::endless_collapse;
                        fig.lasting_collapse += got.ended == run_ending::lasting_collapse;
                        fig.no_draw_ends += got.ended == run_ending::no_draw_ends;
                        fig.drifting_means += got.ended == run_ending::drifting_means;
                    }
                }
            }
        }
        print_figures(s.name, fig);
        total.runs += fig.runs;
        total.by_themselves += fig.by_themselves;
        total.repeated_state += fig.repeated_state;
        total.duplicate_seeds += fig.duplicate_seeds;
        total.endless_collapse += fig.endless_collapse;
        total.lasting_collapse += fig.lasting_collapse;
        total.no_draw_ends += fig.no_draw_ends;
        total.drifting_means += fig.drifting_means;
    }
    print_figures("all", total);
}

/* Files that once did not end, or ended where the plain algorithm gives something else, from the all-zero
 * start of the programs' first run and from k points of a permutation drawn as restarts draw them. */
struct regression {
    const char* name;
    std::vector<double> X;
    unsigned k;
    run_ending want; /* how the run with the rule ends from the all-zero start, as the programs run it */
};

const regression regressions[] = {
    /* the centers alternate between two states, no cluster empties, nothing is drawn */
    {"seven tight points", {2e-6, 4e-6, 4e-6, 1e-6, 3e-6, 2e-6, 4e-6}, 2, run_ending::repeated_state},
    /* ends by itself at 3.5e-7 and 0; the former rule wrote the all-zero start */
    {"four points near the origin", {1e-7, 2e-7, 5e-7, 6e-7}, 2, run_ending::converged},
    /* near the origin a merge and a re-seed in every pass, whatever the draws: every state they reach explored */
    {"six points near the origin",
     {1.148153621496884e-06, 3.444460864490652e-06, 1.148153621496884e-06, 2.296307242993768e-06,
      2.296307242993768e-06, 0},
     3, run_ending::no_draw_ends},
    /* two distinct points, four clusters */
    {"two distinct points", {1, 1, 1, 0, 1, 0, 1, 1, 1}, 4, run_ending::duplicate_seeds},
};

problem drawn_start(const regression& r)
{
    problem pr{r.X, std::vector<double>(r.k), 1, static_cast<unsigned>(r.X.size()), r.k};
    std::vector<unsigned> perm(pr.n);
    std::srand(1);
    randperm(perm.data(), pr.n);
    for (unsigned j = 0; j < pr.k; ++j)
        pr.C[j] = pr.X[perm[j]];
    return pr;
}

TEST(EndRule, Regressions)
{
    for (const regression& r : regressions) {
        SCOPED_TRACE(r.name);
        const problem zero_start{r.X, std::vector<double>(r.k, 0.0), 1, static_cast<unsigned>(r.X.size()), r.k};
        for (const problem& pr : {zero_start, drawn_start(r)}) {
            for (bool lower_bounds : {true, false}) {
                const outcome ref = run(pr, false, lower_bounds, 1);
                const outcome got = run(pr, true, lower_bounds, 1);
                expect_same_as_plain(got, pr, lower_bounds, 1);
                EXPECT_NE(got.ended, run_ending::pass_cap);
                if (pr.C == zero_start.C && lower_bounds) {
                    EXPECT_EQ(got.ended, r.want);
                }
                if (ref.ended == run_ending::converged) {
                    EXPECT_EQ(got.ended, run_ending::converged);
                    EXPECT_EQ(0, std::memcmp(got.C.data(), ref.C.data(), sizeof(double) * got.C.size()));
                    EXPECT_EQ(got.a, ref.a);
                }
            }
        }
    }
    /* the four points end where the plain algorithm ends, not at the all-zero start */
    const problem four{regressions[1].X, {0.0, 0.0}, 1, 4, 2};
    const outcome ends_four = run(four, true, true, 1);
    EXPECT_NEAR(ends_four.C[0], 3.5e-7, 1e-21);
    EXPECT_EQ(ends_four.C[1], 0.0);
    /* with the rule, the two distinct points end with centers on them, none left at the origin by a merge */
    const outcome two = run(drawn_start(regressions[3]), true, true, 1);
    for (double c : two.C)
        EXPECT_TRUE(c == 0.0 || c == 1.0) << c;
    EXPECT_NE(std::count(two.C.begin(), two.C.end(), 1.0), 0);
}

/* Fuzz-like files near the origin (coordinates in 128ths of 4e-6, the rest of the points at the origin) whose
 * runs without lower bounds never end, each in a way the end rules once missed; with lower bounds they end by
 * themselves, untouched. */
struct endless_without_bounds {
    const char* name;
    std::vector<int> coordinates;
    unsigned dims, n, k;
    run_ending want; /* without lower bounds, from the all-zero start */
};

const endless_without_bounds endless_cases[] = {
    /* the passes go round four assignments with no cluster empty and nothing drawn, every decision the same in
     * each round, but the running mean of one cluster drifts by three units in its last place per round, so
     * the state never repeats bit for bit; the drift would take some 10^14 passes to reach a decision */
    {"42 points, a drifting mean",
     {52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 52, 9, 1, 8, 16, -15, 115,
      84, 27, 68, 56, -94, 92, -9, 99, 18, -44, -18, 16, 0, 112, 92, 21, 64, -15, -4, 46, 32, 1, 0, 0, 5, 8},
     2, 42, 9, run_ending::drifting_means},
    /* a cluster empties every 5 to 15 passes and is re-seeded, with passes between that draw nothing: the
     * collapse is explored once it has collapsed 64 times with short gaps, and no draws end it */
    {"43 points, collapses with passes between", {-74, 77, -15, 73, 62, -50, -115, 90, 121, 39, 114, -91, -57}, 1,
     43, 9, run_ending::no_draw_ends},
};

TEST(EndRule, EndlessWithoutLowerBounds)
{
    for (const endless_without_bounds& c : endless_cases) {
        SCOPED_TRACE(c.name);
        problem pr{std::vector<double>(static_cast<std::size_t>(c.n) * c.dims, 0.0),
                   std::vector<double>(static_cast<std::size_t>(c.k) * c.dims, 0.0), c.dims, c.n, c.k};
        for (std::size_t v = 0; v < c.coordinates.size(); ++v)
            pr.X[v] = static_cast<double>(c.coordinates[v]) / 128.0 * 4e-6;
        for (bool lower_bounds : {true, false}) {
            SCOPED_TRACE(lower_bounds ? "with lower bounds" : "without lower bounds");
            const outcome ref = run(pr, false, lower_bounds, 1);
            const outcome got = run(pr, true, lower_bounds, 1);
            expect_same_as_plain(got, pr, lower_bounds, 1);
            EXPECT_EQ(ref.ended, lower_bounds ? run_ending::converged : run_ending::pass_cap);
            EXPECT_EQ(got.ended, lower_bounds ? run_ending::converged : c.want);
            if (lower_bounds) {
                EXPECT_EQ(0, std::memcmp(got.C.data(), ref.C.data(), sizeof(double) * got.C.size()));
                EXPECT_EQ(got.a, ref.a);
            }
        }
    }
}

/* Points on a grid of halves of 1e-6 (0 to 6e-6 in each of 5 coordinates, k = 24), drawn by mt19937_64 from a
 * seed, whose runs go round a cycle of some 60 passes with no cluster empty and nothing drawn: every decision
 * repeats, the means drift in their last places, and the bounds saw up and down with periods of their own
 * (a bound loosened by the centers' moves in every round until a test tightens it), so the state never
 * repeats bit for bit and a cycle of four passes inside the long one repeats only some twenty times. The
 * other choice of bounds ends by itself, untouched. */
struct drifting_grid {
    unsigned seed;
    bool lower_bounds; /* the choice whose run goes round */
};

const drifting_grid drifting_grids[] = {{17, true}, {102, false}};

TEST(EndRule, CyclesWhoseBoundsSaw)
{
    for (const drifting_grid& g : drifting_grids) {
        SCOPED_TRACE("seed " + std::to_string(g.seed));
        const unsigned n = 300, dims = 5, k = 24;
        problem pr{std::vector<double>(std::size_t(n) * dims), std::vector<double>(std::size_t(k) * dims, 0.0),
                   dims, n, k};
        std::mt19937_64 rng(g.seed);
        static const double halves[] = {1.0, 0.5, 1.5};
        for (double& x : pr.X) {
            const double v = static_cast<double>(rng() % 5);
            x = v * halves[rng() % 3] * 1e-6;
        }
        for (bool lower_bounds : {true, false}) {
            SCOPED_TRACE(lower_bounds ? "with lower bounds" : "without lower bounds");
            const outcome ref = run(pr, false, lower_bounds, 1);
            const outcome got = run(pr, true, lower_bounds, 1);
            expect_same_as_plain(got, pr, lower_bounds, 1);
            if (lower_bounds == g.lower_bounds) {
                EXPECT_EQ(ref.ended, run_ending::pass_cap);
                EXPECT_EQ(got.ended, run_ending::drifting_means);
            } else {
                EXPECT_EQ(ref.ended, run_ending::converged);
                EXPECT_EQ(got.ended, run_ending::converged);
                EXPECT_EQ(0, std::memcmp(got.C.data(), ref.C.data(), sizeof(double) * got.C.size()));
                EXPECT_EQ(got.a, ref.a);
            }
        }
    }
}

/* Collapses near the origin (coordinates in 128ths of 4e-6) with a draw in every pass, whose exploration finds
 * draws that end the run, but whose own draws have not found them in four million passes: the run ends by the
 * measured rule once the collapse has lasted its wait, as one too large to explore does. */
struct endable_collapse {
    const char* name;
    std::vector<int> coordinates;
    unsigned k;
    bool lower_bounds;
};

const endable_collapse endable_collapses[] = {
    {"11 points, k = 5", {-98, 27, -9, -74, -86, 19, 55, 19, -54, -115, 105}, 5, false},
    {"18 points, k = 7", {52, 52, 52, 52, 52, 52, 52, -72, 19, -50, 55, 89, 90, 74, 51, 0, 0, 0}, 7, true},
};

TEST(EndRule, CollapsesWhoseEndingDrawsDoNotCome)
{
    for (const endable_collapse& c : endable_collapses) {
        SCOPED_TRACE(c.name);
        const unsigned n = static_cast<unsigned>(c.coordinates.size());
        problem pr{std::vector<double>(n), std::vector<double>(c.k, 0.0), 1, n, c.k};
        for (unsigned p = 0; p < n; ++p)
            pr.X[p] = static_cast<double>(c.coordinates[p]) / 128.0 * 4e-6;
        EXPECT_EQ(run(pr, false, c.lower_bounds, 1).ended, run_ending::pass_cap);
        /* the default wait is beyond the tests' cap on a run with the rule: a wait of 64 collapsed passes */
        const outcome got = run(pr, true, c.lower_bounds, 1, true, run_options().exploration_searches, 64);
        EXPECT_EQ(got.ended, run_ending::lasting_collapse);
        const outcome plain = run(pr, true, c.lower_bounds, 1, false, run_options().exploration_searches, 64);
        EXPECT_EQ(plain.ended, got.ended);
        EXPECT_EQ(0, std::memcmp(got.C.data(), plain.C.data(), sizeof(double) * got.C.size()));
        EXPECT_EQ(got.a, plain.a);
    }
}

/* A collapse of the sweep that ends by the measured rule: its states are too many for the exploration's
 * budget (17,778 of them, passes worth 7.8 million point-center pairs), which a budget eight times as large
 * holds. With it the run is proven endless at the same pass, so it ends with the same bits. */
TEST(EndRule, MeasuredEndOfACollapseThatALargerBudgetProves)
{
    const double s = 1.3541573293892017e-06, s2 = 2.7083146587784034e-06, s3 = 4.062471988167605e-06;
    const problem pr{{s3, s, s2, s, s3, 0.0, s, s2, s3, s3, s3}, std::vector<double>(4, 0.0), 1, 11, 4};
    const unsigned seed = 1195967412;
    EXPECT_EQ(run(pr, false, true, seed).ended, run_ending::pass_cap);
    /* the measured rule at once, where the first exploration gives up */
    const outcome measured = run(pr, true, true, seed, true, run_options().exploration_searches, vexo::collapse_passes);
    const outcome proven = run(pr, true, true, seed, true, 1ull << 24);
    EXPECT_EQ(measured.ended, run_ending::lasting_collapse);
    EXPECT_EQ(proven.ended, run_ending::no_draw_ends);
    EXPECT_EQ(0, std::memcmp(measured.C.data(), proven.C.data(), sizeof(double) * measured.C.size()));
    EXPECT_EQ(measured.a, proven.a);
    EXPECT_EQ(0, std::memcmp(&measured.sse, &proven.sse, sizeof(double)));
    const outcome plain = run(pr, true, true, seed, false, 1ull << 24);
    EXPECT_EQ(plain.ended, run_ending::no_draw_ends);
    EXPECT_EQ(plain.a, proven.a);
}

/* Data that prove a collapse endless, and data just outside the proof. Where the proof holds, the plain
 * algorithm must run to the cap from every start and every draw, and the rule must name the proof; where it
 * does not, the rule must not claim it. */
struct collapse_case {
    const char* name;
    std::vector<double> X;
    unsigned dims, k;
    bool lower_bounds;
    bool endless; /* the data prove the run endless */
};

const collapse_case collapse_cases[] = {
    {"three points within 2e-7, without lower bounds", {2e-7, 2e-7, 1e-7}, 1, 2, false, true},
    {"three points within 2e-7: the bound slack may keep a point", {2e-7, 2e-7, 1e-7}, 1, 2, true, false},
    /* alone on the center that the merge left at the origin, the point within 1e-6 stays by the slack */
    {"one point within 1e-6 of the origin", {0.9e-6, 1.2e-6, 1.2e-6, 1.2e-6}, 1, 2, true, false},
    {"one point within 1e-6 of the origin, without lower bounds", {0.9e-6, 1.2e-6, 1.2e-6, 1.2e-6}, 1, 2, false,
     true},
    {"four points beyond 1e-6", {1.5e-6, 2.5e-6, 2.5e-6, 2e-6}, 1, 2, true, true},
    {"four points beyond 1e-6, without lower bounds", {1.5e-6, 2.5e-6, 2.5e-6, 2e-6}, 1, 2, false, true},
    {"a square beyond 1e-6, three clusters",
     {1e-6, 1e-6, 1.5e-6, 1e-6, 1e-6, 1.5e-6, 1.5e-6, 1.5e-6, 1.2e-6, 1.2e-6}, 2, 3, true, true},
    /* 3e-6 wide, but three centers in it always hold two within 1.5e-6 */
    {"two slabs, three clusters", {3e-6, 4.5e-6, 6e-6, 6e-6}, 1, 3, true, true},
    {"a point at the origin", {0.0, 2e-7, 2e-7, 1e-7}, 1, 2, false, false},
    {"the farthest point nearer the origin than its weighted reach", {1.5e-6, 3e-6, 4.5e-6, 4.5e-6}, 1, 3, true,
     false},
    {"wider than the merge reaches", {1e-6, 5e-6, 5e-6}, 1, 2, false, false},
    /* two slabs of 1.5e-6 would need three clusters: two centers can settle 3e-6 apart */
    {"two clusters, 3e-6 wide", {4e-6, 7e-6, 7e-6}, 1, 2, true, false},
};

TEST(EndRule, EndlessCollapse)
{
    for (const collapse_case& c : collapse_cases) {
        SCOPED_TRACE(c.name);
        const unsigned n = static_cast<unsigned>(c.X.size() / c.dims);
        problem pr{c.X, std::vector<double>(static_cast<std::size_t>(c.k) * c.dims, 0.0), c.dims, n, c.k};
        std::mt19937_64 rng(7);
        for (unsigned trial = 0; trial < 20; ++trial) {
            if (trial > 0)
                set_start(pr, trial % 2 ? start::data_points : start::given, rng);
            const unsigned seed = static_cast<unsigned>(rng());
            const outcome got = run(pr, true, c.lower_bounds, seed);
            expect_same_as_plain(got, pr, c.lower_bounds, seed);
            EXPECT_NE(got.ended, run_ending::pass_cap);
            if (c.endless) {
                EXPECT_EQ(run(pr, false, c.lower_bounds, seed).ended, run_ending::pass_cap) << "start " << trial;
                EXPECT_EQ(got.ended, run_ending::endless_collapse) << "start " << trial;
            } else {
                EXPECT_NE(got.ended, run_ending::endless_collapse) << "start " << trial;
            }
        }
    }
}

}  // namespace

/* Points in clumps too tight for the merge to keep two centers apart, more clusters than clumps: every pass
 * merges two centers of a clump and the re-seed lands in a clump again, so the plain algorithm never ends.
 * The clumps prove it once the collapse is explored (after collapse_passes collapsed passes), not after the
 * measured rule's wait; the plain steps end at the same pass with the same bits. */
TEST(EndRule, ClumpsProveACollapseEndless)
{
    const unsigned n = 300, dims = 20, k = 16, clumps = 10;
    problem pr{std::vector<double>(std::size_t(n) * dims), std::vector<double>(std::size_t(k) * dims, 0.0), dims,
               n, k};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> place(0.0, 1.0), jitter(-1e-7, 1e-7);
    std::vector<double> centers(std::size_t(clumps) * dims);
    for (double& c : centers)
        c = place(rng);
    for (unsigned p = 0; p < n; ++p)
        for (unsigned d = 0; d < dims; ++d)
            pr.X[p * dims + d] = centers[(p % clumps) * dims + d] + jitter(rng);
    for (bool lower_bounds : {true, false}) {
        SCOPED_TRACE(lower_bounds ? "with lower bounds" : "without lower bounds");
        EXPECT_EQ(run(pr, false, lower_bounds, 1).ended, run_ending::pass_cap);
        outcome got{pr.C, std::vector<unsigned>(n, 0u), 0.0, run_ending::converged};
        unsigned passes = 0;
        run_options options;
        options.use_lower_bounds = lower_bounds;
        options.ended = &got.ended;
        options.passes = &passes;
        options.pass_cap = rule_cap;
        std::srand(1);
        got.sse = kmeans_run_options(got.C.data(), pr.X.data(), got.a.data(), dims, n, k, 0, options);
        EXPECT_EQ(got.ended, run_ending::endless_collapse);
        EXPECT_LE(passes, 2 * vexo::collapse_passes);
        expect_same_as_plain(got, pr, lower_bounds, 1);
    }
}

/* 98 points in [0.001, 0.00101] (k = 4) whose plain run collapses for long, its clusters emptied and re-seeded,
 * and ends by itself after 36,546 passes: the measured rule once ended it after 16,384 collapsed passes with
 * other centers. Its default wait, bounded in work, lets it end by itself, as the plain steps without the rule
 * do. */
TEST(EndRule, LongCollapseThatEndsByItself)
{
    const std::vector<double> X = {
     0.0010016037261927947, 0.0010058352224841577, 0.0010052623323706762, 0.0010061632295325351,
     0.0010039976437616353, 0.0010080637189040819, 0.0010004388717451012, 0.0010033070178016006,
     0.0010026374785984842, 0.0010068970424638791, 0.0010027039454701537, 0.0010075423247934887,
     0.0010054012859418947, 0.0010099328390367017, 0.0010050109033610845, 0.0010084793509216872,
     0.0010024841197053326, 0.0010052394958936161, 0.0010084847943806691, 0.001007130296791081,
     0.0010010989260739996, 0.0010025032841214864, 0.0010058939180583705, 0.0010048113215843167,
     0.001002901252332601, 0.0010017633814562766, 0.001000559852007977, 0.0010053615830732012,
     0.0010088656950741804, 0.0010067915603216222, 0.0010056229602585442, 0.0010091092619973078,
     0.0010028205239091812, 0.0010024393157029626, 0.0010010518060483522, 0.0010016390575586958,
     0.0010078220010989632, 0.0010035185297485234, 0.0010047363843374748, 0.0010030491339634638,
     0.001001021436039726, 0.0010035582210728908, 0.0010041020944476938, 0.0010062919910700193,
     0.0010020890362154164, 0.0010003501605466995, 0.0010075780230892372, 0.0010068076827641351,
     0.0010065343075340123, 0.0010061339646565417, 0.0010021081078647731, 0.0010020550545732207,
     0.0010096997013159471, 0.0010081287174504598, 0.0010008295420913704, 0.00100892171971403,
     0.0010042953251316335, 0.0010076058033106653, 0.0010067846882571593, 0.0010030079489941977,
     0.001000562044671261, 0.0010058374461960648, 0.0010043981102266927, 0.0010055169552543894,
     0.0010001612190015776, 0.0010067506307656533, 0.0010005353099434122, 0.0010075291251625833,
     0.0010083324379857568, 0.0010072046395544624, 0.0010038454345254525, 0.0010067287951962673,
     0.0010081045542295118, 0.0010023371782557826, 0.0010063931134762529, 0.0010066613743321318,
     0.0010077309337221643, 0.0010051328318621143, 0.0010016989008795965, 0.0010044585738861762,
     0.0010096302363911064, 0.0010055036979435029, 0.001009478264484746, 0.0010058958115145059,
     0.001002171336932039, 0.0010030323837680077, 0.0010070048103185988, 0.0010057640389362988,
     0.0010083380889123494, 0.0010067609717009061, 0.0010099862441775875, 0.0010033911188230312,
     0.0010094457966864734, 0.001007549256294354, 0.0010064929352007392, 0.0010081410938273115,
     0.0010064691908069161, 0.0010007904217203779};
    const unsigned n = static_cast<unsigned>(X.size()), k = 4;
    const problem pr{X, std::vector<double>(k, 0.0), 1, n, k};
    const unsigned seed = 1133994081u;
    outcome plain{pr.C, std::vector<unsigned>(n, 0u), 0.0, run_ending::converged};
    run_options reference;
    reference.fast = false;
    reference.end_rule = false;
    reference.pass_cap = 1000000;
    reference.ended = &plain.ended;
    std::srand(seed);
    plain.sse = kmeans_run_options(plain.C.data(), pr.X.data(), plain.a.data(), 1, n, k, 0, reference);
    ASSERT_EQ(plain.ended, run_ending::converged);
    outcome got{pr.C, std::vector<unsigned>(n, 0u), 0.0, run_ending::converged};
    run_options options;
    options.ended = &got.ended;
    std::srand(seed);
    got.sse = kmeans_run_options(got.C.data(), pr.X.data(), got.a.data(), 1, n, k, 0, options);
    EXPECT_EQ(got.ended, run_ending::converged);
    EXPECT_EQ(0, std::memcmp(got.C.data(), plain.C.data(), sizeof(double) * k));
    EXPECT_EQ(got.a, plain.a);
    EXPECT_EQ(0, std::memcmp(&got.sse, &plain.sse, sizeof(double)));
}
