/* Counts the distances a k-means run computes, for the analysis of bench/RESULTS.md.
 *
 *   vexo_bench_count DATA.txt CENTERS.txt
 *
 * The core computes its distances in kernels of its own, where nothing can count them. This program makes
 * the same run step by step in the plainest form, one distance at a time with a counter, using the core's
 * exported primitives for everything but the distances (incremental means, the merge of coinciding centers,
 * randperm, the sse), and then runs kmeans_run itself. Only when both end with bit-identical centers and
 * assignment are the counts reported as the run's ("verified": true): they are then the distances of the
 * algorithm, which a faster core may batch differently but cannot skip more of without changing results. */
#include "bench_support.h"
#include "kmeans_steps.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

using vexo::add_point_to_cluster;
using vexo::compute_sserror;
using vexo::kmeans_run;
using vexo::remove_identical_clusters;
using vexo::remove_point_from_cluster;

namespace {

// Tallies split by the phase that asks for the distance. passes counts center updates, so the
// closing pass, which finds nothing to move and returns early, is not in it.
struct counters {
    unsigned long long first_assignment = 0, assignment = 0, center_center = 0, drift = 0;
    unsigned passes = 0;
};
counters g;

// The caller passes the tally to charge, so one function serves all four phases. The squares are
// summed in index order because the centers and sse that follow from them are later compared bit
// for bit.
double distance(const double* a, const double* b, unsigned dims, unsigned long long& counter)
{
    ++counter;
    double s = 0.0;
    for (unsigned i = 0; i < dims; ++i) {
        const double t = a[i] - b[i];
        s += t * t;
    }
    return std::sqrt(s);
}

// Narrows a distance for the float arrays. Infinity, NaN and anything from FLT_MAX up become
// FLT_MAX, so no bound is infinite and the later subtractions stay defined.
float bound_of(double d) { return d < double(FLT_MAX) ? float(d) : FLT_MAX; }

// Absolute margin for comparing double distances with bounds rounded to float.
const double slack = 1e-6;

// X, CX and assignment are borrowed from the caller, and the last two are overwritten. CX stays
// fixed while points are assigned; means follows each move and is copied into CX at the end of the
// pass.
struct run_state {
    unsigned dims, n, k;
    const double* X;
    double* CX;
    unsigned* assignment;
    std::vector<double> means, upper;
    std::vector<unsigned> count, old;
    std::vector<float> lower, half, separation, drift;
    std::vector<bool> changed;

    const double* point(unsigned p) const { return X + std::size_t(p) * dims; }
    double* center(unsigned j) const { return CX + std::size_t(j) * dims; }
    // The index is widened before multiplying: 100000 points by 50000 centers would exceed 32
    // bits.
    float& lb(unsigned p, unsigned j) { return lower[std::size_t(p) * k + j]; }
    float hd(unsigned i, unsigned j) const { return half[std::size_t(i) * k + j]; }

    // Reads the changed flags of the previous pass, so it must run before they are cleared. half
    // keeps its values for pairs that did not move.
    void center_distances()
    {
        std::fill(separation.begin(), separation.end(), FLT_MAX);
        for (unsigned i = 0; i < k; ++i)
            for (unsigned j = i + 1; j < k; ++j) {
                // separation leaves out pairs where neither center moved. That is enough: a point
                // already found its own center no farther than the other, and neither distance has
                // changed since.
                if (!changed[i] && !changed[j])
                    continue;
                const float h = bound_of(0.5 * distance(center(i), center(j), dims, g.center_center));
                half[std::size_t(i) * k + j] = half[std::size_t(j) * k + i] = h;
                if (h < separation[i])
                    separation[i] = h;
                if (h < separation[j])
                    separation[j] = h;
            }
    }

    // Full search for a point without bounds yet, pruned by the triangle inequality. With u = 3
    // and centers 8 apart, half is 4 and the other center is at least 8 - 3 = 5 away, so it is
    // skipped and its lower bound stays at the initial 0.
    unsigned first(unsigned p)
    {
        double u = distance(point(p), center(0), dims, g.first_assignment);
        lb(p, 0) = bound_of(u);
        unsigned best = 0;
        for (unsigned j = 1; j < k; ++j)
            if (u + slack > double(hd(best, j))) {
                const double d = distance(point(p), center(j), dims, g.first_assignment);
                lb(p, j) = bound_of(d);
                // Strict comparison keeps the lowest index on a tie.
                if (d < u) {
                    u = d;
                    best = j;
                }
            }
        upper[p] = u;
        return best;
    }

    // Finds the nearest center from the bounds carried over, starting at the current center m,
    // which also wins ties. upper[p] may be loose here, so the cheap tests run first and a
    // distance is computed when they fail.
    unsigned next(unsigned p, unsigned m)
    {
        double u = upper[p];
        if (u + slack <= double(separation[m]))
            return m;
        unsigned best = m;
        bool tight = false;
        for (unsigned j = 0; j < k; ++j) {
            if (j == m || u + slack <= double(lb(p, j)))
                continue;
            const double h = double(hd(best, j));
            if (h >= u + slack)
                continue;
            // Done at most once per point, while best is still m. From then on u is exact, since
            // each new best brings its own computed distance.
            if (!tight) {
                u = distance(point(p), center(best), dims, g.assignment);
                lb(p, best) = bound_of(u);
                tight = true;
            }
            // Repeats the tests with the exact u. With u = 5, a lower bound of 4 and h = 3.5, the
            // first tests fail; if u tightens to 3.2, both hold and the second distance is saved.
            if (u <= double(lb(p, j)) + slack && u <= h + slack)
                continue;
            const double d = distance(point(p), center(j), dims, g.assignment);
            lb(p, j) = bound_of(d);
            if (d < u) {
                u = d;
                best = j;
            }
        }
        upper[p] = u;
        return best;
    }

    void move(unsigned p, unsigned from, unsigned to)
    {
        remove_point_from_cluster(from, means.data(), point(p), count.data(), dims);
        assignment[p] = to;
        add_point_to_cluster(to, means.data(), point(p), count.data(), dims);
    }

    // Repeats assignment, re-seeding of empty clusters and center update until a pass moves no
    // point. The merge takes the half distances, so it follows their computation.
    void run()
    {
        for (unsigned pass = 0;; ++pass) {
            center_distances();
            std::vector<bool> flags(changed);
            remove_identical_clusters(CX, half.data(), X, count.data(), assignment, dims, k, n);
            unsigned changes = 0;
            if (pass == 0) {
                for (unsigned p = 0; p < n; ++p) {
                    assignment[p] = first(p);
                    add_point_to_cluster(assignment[p], means.data(), point(p), count.data(), dims);
                }
                // The first pass counts every point as moved and leaves all changed flags true, so
                // each center is updated after it.
                changes = n;
            } else {
                std::fill(changed.begin(), changed.end(), false);
                for (unsigned p = 0; p < n; ++p) {
                    const unsigned m = old[p], j = next(p, m);
                    assignment[p] = j;
                    if (j != m) {
                        ++changes;
                        changed[j] = changed[m] = true;
                        remove_point_from_cluster(m, means.data(), point(p), count.data(), dims);
                        add_point_to_cluster(j, means.data(), point(p), count.data(), dims);
                    }
                }
            }
            for (unsigned j = 0; j < k; ++j) {
                if (count[j] != 0)
                    continue;
                // Takes the first point in random order whose cluster has at least two, so filling
                // one cluster cannot empty another. randperm is called just for empty clusters,
                // which keeps the use of rand() tied to the course of the run.
                std::vector<unsigned> perm(n);
                randperm(perm.data(), n);
                for (unsigned d : perm)
                    if (count[assignment[d]] >= 2) {
                        changed[assignment[d]] = changed[j] = true;
                        move(d, assignment[d], j);
                        // The point is now the sole member and thus the mean of j. Center j may
                        // jump anywhere, so its lower bounds drop to 0, which holds for any
                        // distance.
                        upper[d] = 0.0;
                        for (unsigned q = 0; q < n; ++q)
                            lb(q, j) = 0.0f;
                        ++changes;
                        break;
                    }
            }
            // Leaving before the update is sound: with no moves, the centers already hold the
            // current means.
            if (changes == 0)
                return;
            for (unsigned j = 0; j < k; ++j) {
                drift[j] = 0.0f;
                if (changed[j]) {
                    // The drift must be measured before the copy overwrites the old center.
                    drift[j] = bound_of(distance(center(j), means.data() + std::size_t(j) * dims, dims, g.drift));
                    std::memcpy(center(j), means.data() + std::size_t(j) * dims, dims * sizeof(double));
                }
            }
            for (unsigned q = 0; q < n; ++q)
                for (unsigned j = 0; j < k; ++j) {
                    // A center that moved by 1.5 can be at most 1.5 nearer: a bound of 5 becomes
                    // 3.5, and a bound of 1 is clamped to 0.
                    const float v = lb(q, j) - drift[j];
                    lb(q, j) = v < 0.0f ? 0.0f : v;
                }
            for (unsigned q = 0; q < n; ++q)
                upper[q] += double(drift[assignment[q]]);
            // Taken after re-seeding, so that the next pass starts from the clusters the upper
            // bounds refer to.
            old.assign(assignment, assignment + n);
            g.passes = pass + 1;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vexo_bench_count DATA.txt CENTERS.txt\n");
        return 1;
    }
    try {
        const bench_matrix X = parse_text_matrix(read_file_bytes(argv[1]), argv[1]);
        const bench_matrix C = parse_text_matrix(read_file_bytes(argv[2]), argv[2]);
        const unsigned n = unsigned(X.rows), dims = unsigned(X.cols), k = unsigned(C.rows);
        // Both runs overwrite their centers, so each gets its own copy.
        std::vector<double> plain_CX = C.values, core_CX = C.values;
        std::vector<unsigned> plain_a(n, 0u), core_a(n, 0u);

        // Positional initialization: the order must match the member declarations, with nine empty
        // vectors at the end.
        run_state s{dims, n, k, X.values.data(), plain_CX.data(), plain_a.data(), {}, {}, {}, {}, {}, {}, {}, {}, {}};
        s.means.assign(std::size_t(k) * dims, 0.0);
        s.upper.assign(n, DBL_MAX);
        s.count.assign(k, 0u);
        s.old.assign(n, 0u);
        s.lower.assign(std::size_t(n) * k, 0.0f);
        s.half.assign(std::size_t(k) * k, 0.0f);
        s.separation.assign(k, 0.0f);
        s.drift.assign(k, 0.0f);
        // All true, so that the first pass computes every center pair.
        s.changed.assign(k, true);
        std::srand(1);
        s.run();
        const double plain_sse = compute_sserror(plain_CX.data(), X.values.data(), plain_a.data(), dims, n);

        // Seeded again so that re-seeding draws the same permutations as in the counted run.
        std::srand(1);
        const double core_sse = kmeans_run(core_CX.data(), X.values.data(), core_a.data(), dims, n, k, 0);
        const bool verified = plain_a == core_a && plain_sse == core_sse &&
                              std::memcmp(plain_CX.data(), core_CX.data(), plain_CX.size() * sizeof(double)) == 0;
        // A mismatch is reported in the JSON and not in the exit status, so a caller must read
        // verified before using the counts.
        std::printf("{\"n\": %u, \"d\": %u, \"k\": %u, \"verified\": %s, \"passes\": %u, \"first_assignment\": %llu, "
                    "\"assignment\": %llu, \"point_center\": %llu, \"center_center\": %llu, \"drift\": %llu}\n",
                    n, dims, k, verified ? "true" : "false", g.passes, g.first_assignment, g.assignment,
                    g.first_assignment + g.assignment, g.center_center, g.drift);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexo_bench_count: %s\n", e.what());
        return 1;
    }
    return 0;
}
