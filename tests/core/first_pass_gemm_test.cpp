/* The searches from a matrix product against the plain searches: the same decisions and the same stored values,
 * bit for bit, with the library's products and with products summed otherwise or pushed to the edge of the
 * error they are allowed. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "first_pass_gemm.h"
#include "kmeans_steps.h"

using namespace vexo;

namespace {

/* ---- inner products summed in other orders, and pushed within the bound the searches assume ---- */

void reversed_products(const double* X, unsigned npoints, const double* CX, unsigned nclus, unsigned dims,
                       double* out)
{
    for (unsigned p = 0; p < npoints; ++p)
        for (unsigned j = 0; j < nclus; ++j) {
            double s = 0.0;
            for (unsigned i = dims; i-- > 0;)
                s += X[static_cast<std::size_t>(p) * dims + i] * CX[static_cast<std::size_t>(j) * dims + i];
            out[static_cast<std::size_t>(p) * nclus + j] = s;
        }
}

double fused_pairwise(const double* x, const double* c, unsigned n)
{
    if (n == 1)
        return x[0] * c[0];
    if (n == 2)
        return std::fma(x[1], c[1], x[0] * c[0]);
    const unsigned h = n / 2;
    return fused_pairwise(x, c, h) + fused_pairwise(x + h, c + h, n - h);
}

void fused_pairwise_products(const double* X, unsigned npoints, const double* CX, unsigned nclus, unsigned dims,
                             double* out)
{
    for (unsigned p = 0; p < npoints; ++p)
        for (unsigned j = 0; j < nclus; ++j)
            out[static_cast<std::size_t>(p) * nclus + j] =
                fused_pairwise(X + static_cast<std::size_t>(p) * dims, CX + static_cast<std::size_t>(j) * dims, dims);
}

/* The inner product to within a few units of its last place (compensated: error-free products and sums), then
 * moved by nearly the whole error a library's product may have, gamma_d * sum |x_i c_i| and half the smallest
 * subnormal for each product that underflows, in a chosen direction. */
int push_direction = 0; /* +1, -1, 0 alternating by point and center, 2 scattered */

void pushed_products(const double* X, unsigned npoints, const double* CX, unsigned nclus, unsigned dims,
                     double* out)
{
    const double u = DBL_EPSILON / 2, gamma = dims * u / (1 - dims * u);
    for (unsigned p = 0; p < npoints; ++p)
        for (unsigned j = 0; j < nclus; ++j) {
            const double* x = X + static_cast<std::size_t>(p) * dims;
            const double* c = CX + static_cast<std::size_t>(j) * dims;
            double s = 0.0, e = 0.0, mag = 0.0;
            for (unsigned i = 0; i < dims; ++i) {
                const double prod = x[i] * c[i], prod_err = std::fma(x[i], c[i], -prod);
                const double t = s + prod, z = t - s, sum_err = (s - (t - z)) + (prod - z);
                s = t;
                e += sum_err + prod_err;
                mag += std::fabs(prod);
            }
            double sign = push_direction == 1 ? 1.0 : push_direction == -1 ? -1.0 : ((p + j) % 2 ? 1.0 : -1.0);
            if (push_direction == 2)
                sign = ((p * 2654435761u + j * 40503u) >> 7) % 3 == 0 ? 1.0 : -1.0;
            const double underflow = (dims / 2) * DBL_TRUE_MIN; /* at most dims half-units */
            out[static_cast<std::size_t>(p) * nclus + j] = (s + e) + sign * (0.99 * gamma * mag + underflow);
        }
}

struct product_variant {
    const char* name;
    inner_products_fn fn;
    int direction;
};
const product_variant variants[] = {
    {"library", blas_inner_products, 0},      {"reversed order", reversed_products, 0},
    {"fused pairwise", fused_pairwise_products, 0}, {"pushed up", pushed_products, 1},
    {"pushed down", pushed_products, -1},    {"pushed alternately", pushed_products, 0},
    {"pushed scattered", pushed_products, 2},
};

/* ---- data: separated blobs, exact ties in integers, near ties, cancellation, underflow ---- */

struct problem {
    std::string name;
    unsigned dims, nclus;
    std::vector<double> X, CX;
    unsigned n() const { return dims ? static_cast<unsigned>(X.size() / dims) : 4; }
};

problem blobs(unsigned n, unsigned dims, unsigned nclus, double offset, double scale, unsigned seed)
{
    problem pr{"blobs n" + std::to_string(n) + " d" + std::to_string(dims) + " k" + std::to_string(nclus) +
                   " offset " + std::to_string(offset) + " scale " + std::to_string(scale),
               dims, nclus, {}, {}};
    std::mt19937 g(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> truth(static_cast<std::size_t>(nclus) * dims);
    for (double& v : truth)
        v = offset + scale * 10.0 * z(g);
    for (unsigned p = 0; p < n; ++p) {
        const unsigned t = g() % nclus;
        for (unsigned i = 0; i < dims; ++i)
            pr.X.push_back(truth[static_cast<std::size_t>(t) * dims + i] + scale * z(g));
    }
    /* centers: data points, as a random start takes them */
    for (unsigned j = 0; j < nclus; ++j) {
        const unsigned p = g() % n;
        pr.CX.insert(pr.CX.end(), pr.X.begin() + static_cast<std::ptrdiff_t>(p) * dims,
                     pr.X.begin() + static_cast<std::ptrdiff_t>(p + 1) * dims);
    }
    return pr;
}

problem integers(unsigned n, unsigned dims, unsigned nclus, int range, unsigned seed)
{
    problem pr{"integers 0.." + std::to_string(range) + " d" + std::to_string(dims) + " k" + std::to_string(nclus),
               dims, nclus, {}, {}};
    std::mt19937 g(seed);
    for (unsigned v = 0; v < n * dims; ++v)
        pr.X.push_back(static_cast<double>(g() % (range + 1)));
    for (unsigned v = 0; v < nclus * dims; ++v)
        pr.CX.push_back(static_cast<double>(g() % (range + 1)));
    return pr;
}

/* Points a few units in the last place off the bisecting plane of two centers (and off the bisector with a
 * third), where only the exact distances can tell. */
problem near_ties()
{
    problem pr{"near ties", 3, 3, {}, {0.1, 0.2, 0.3, 0.7, 0.2, 0.3, 0.4, 0.9, 0.3}};
    for (int off = -40; off <= 40; ++off)
        for (double y : {0.2, 0.55, 0.5500000000000001, 0.2 + 1e-9}) {
            pr.X.push_back(std::nextafter(0.4, off < 0 ? 0.0 : 1.0) + off * 1e-17);
            pr.X.push_back(y);
            pr.X.push_back(0.3);
        }
    return pr;
}

problem coinciding_centers(unsigned n, unsigned dims, unsigned nclus)
{
    problem pr = blobs(n, dims, 1, 0.0, 1.0, 5);
    pr.name = "all centers at the origin";
    pr.nclus = nclus;
    pr.CX.assign(static_cast<std::size_t>(nclus) * dims, 0.0);
    return pr;
}

std::vector<problem> problems()
{
    std::vector<problem> out;
    out.push_back(blobs(3000, 8, 32, 0.0, 1.0, 1));
    out.push_back(blobs(1000, 64, 50, 0.0, 1.0, 2));
    out.push_back(blobs(700, 1, 5, 0.0, 1.0, 3));
    out.push_back(blobs(700, 17, 1, 0.0, 1.0, 4));
    out.push_back(blobs(1500, 16, 70, 1e6, 1.0, 6));      /* norms dwarf the distances: heavy cancellation */
    out.push_back(blobs(800, 5, 9, 0.0, 1e-160, 7));      /* squares in the subnormal range */
    out.push_back(blobs(800, 5, 9, 0.0, 1e150, 8));       /* large, far from overflow */
    out.push_back(integers(2000, 4, 16, 3, 9));
    out.push_back(integers(2000, 16, 26, 15, 10));
    out.push_back(near_ties());
    {
        /* small integers times 2^-540: products and squares are multiples of 2^-1080 and round in the
         * subnormal range, where ties are made and broken by underflow */
        problem pr = integers(1500, 6, 14, 7, 13);
        pr.name = "integers times 2^-540";
        for (double& v : pr.X)
            v = std::ldexp(v, -540);
        for (double& v : pr.CX)
            v = std::ldexp(v, -540);
        out.push_back(pr);
    }
    out.push_back(coinciding_centers(600, 6, 12));
    {
        problem pr = integers(500, 3, 12, 2, 11);
        pr.name = "centers on data points, integer data";
        for (unsigned j = 0; j < pr.nclus; ++j)
            for (unsigned i = 0; i < pr.dims; ++i)
                pr.CX[j * pr.dims + i] = pr.X[(j * 7) * pr.dims + i];
        out.push_back(pr);
    }
    out.push_back(problem{"no coordinates", 0, 3, {}, {}});
    return out;
}

std::vector<float> half_distances(const problem& pr)
{
    const unsigned k = pr.nclus;
    std::vector<float> hcd(static_cast<std::size_t>(k) * k, 0.0f), sep(k);
    std::vector<char> changed(k, 1);
    compute_cluster_distances(hcd.data(), sep.data(), pr.CX.data(), pr.dims, k,
                              reinterpret_cast<const bool*>(changed.data()));
    return hcd;
}

TEST(InitPointsByProducts, DecidesAndStoresWhatThePlainFirstSearchDoes)
{
    for (const problem& pr : problems()) {
        const unsigned n = pr.n(), k = pr.nclus;
        const std::vector<float> hcd = half_distances(pr);
        for (bool with_lower_bounds : {true, false}) {
            /* The same marks in both: an entry a search does not write must stay as it was. */
            std::vector<float> lb_plain(static_cast<std::size_t>(n) * k, -7.5f);
            std::vector<double> ub_plain(n, -3.0);
            std::vector<unsigned> a_plain(n);
            for (unsigned p = 0; p < n; ++p)
                a_plain[p] = init_point_to_cluster(p, pr.X.data() + static_cast<std::size_t>(p) * pr.dims,
                                                   pr.CX.data(), pr.dims, k, ub_plain.data(),
                                                   with_lower_bounds ? lb_plain.data() : nullptr, hcd.data());
            for (const product_variant& v : variants) {
                push_direction = v.direction;
                std::vector<float> lb(static_cast<std::size_t>(n) * k, -7.5f);
                std::vector<double> ub(n, -3.0);
                std::vector<unsigned> a(n, 999u);
                init_points_by_products(pr.X.data(), n, pr.CX.data(), pr.dims, k, hcd.data(), ub.data(),
                                        with_lower_bounds ? lb.data() : nullptr, a.data(), v.fn);
                const std::string what = pr.name + ", " + v.name + (with_lower_bounds ? "" : ", no lower bounds");
                EXPECT_EQ(a, a_plain) << what;
                EXPECT_EQ(std::memcmp(ub.data(), ub_plain.data(), sizeof(double) * n), 0) << what;
                EXPECT_EQ(std::memcmp(lb.data(), lb_plain.data(), sizeof(float) * lb.size()), 0) << what;
            }
        }
    }
}

TEST(AssignPointsByProducts, NearestCenterTiesToTheLowestIndexAsThePlainSearch)
{
    for (const problem& pr : problems()) {
        const unsigned n = pr.n(), k = pr.nclus;
        std::vector<unsigned> a_plain(n);
        for (unsigned p = 0; p < n; ++p)
            a_plain[p] =
                assign_point_to_cluster_ordinary(pr.X.data() + static_cast<std::size_t>(p) * pr.dims,
                                                 pr.CX.data(), pr.dims, k);
        for (const product_variant& v : variants) {
            push_direction = v.direction;
            std::vector<unsigned> a(n, 999u);
            assign_points_by_products(pr.X.data(), pr.CX.data(), pr.dims, n, k, a.data(), v.fn);
            EXPECT_EQ(a, a_plain) << pr.name << ", " << v.name;
        }
    }
}

/* The estimates must carry the search, not merely hand every question to the exact distances: on separated
 * data nearly every point is decided by them, and exact ties are left to the exact distances. */
TEST(ProductSearches, EstimatesSettleSeparatedDataAndLeaveExactTiesOpen)
{
    const problem separated = blobs(3000, 16, 40, 0.0, 1.0, 12);
    std::vector<unsigned> a(separated.n());
    product_search_counts counts;
    assign_points_by_products(separated.X.data(), separated.CX.data(), separated.dims, separated.n(),
                              separated.nclus, a.data(), blas_inner_products, &counts);
    EXPECT_EQ(counts.estimated, static_cast<std::uint64_t>(separated.n()) * separated.nclus);
    EXPECT_LT(counts.points_with_exact, separated.n() / 100u);

    const problem ties = integers(2000, 4, 16, 3, 9);
    product_search_counts tie_counts;
    std::vector<unsigned> b(ties.n());
    assign_points_by_products(ties.X.data(), ties.CX.data(), ties.dims, ties.n(), ties.nclus, b.data(),
                              blas_inner_products, &tie_counts);
    EXPECT_GT(tie_counts.points_with_exact, 0u);
    EXPECT_LT(tie_counts.points_with_exact, ties.n());
}

} // namespace
