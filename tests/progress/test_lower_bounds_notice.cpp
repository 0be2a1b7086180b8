// The notice of a run without lower bounds: byte counts in decimal units, and which block and which cause
// the line names.
#include "lower_bounds_notice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(FormatBytes, UnitsAndTheirBoundaries)
{
    const struct {
        double bytes;
        const char* shown;
    } cases[] = {
        {0, "0 bytes"},           {999, "999 bytes"},     {1000, "1.0 kB"},          {999949, "999.9 kB"},
        {999950, "1.0 MB"},       {40e6, "40.0 MB"},      {36.7e9, "36.7 GB"},       {24.5e9, "24.5 GB"},
        {1.5e12, "1.5 TB"},       {18446744073709551615.0, "18.4 EB"}, {7.4e22, "74.0 ZB"}, {2e24, "2000.0 ZB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_bytes(c.bytes), c.shown) << c.bytes;
}

const std::string consequence = "; the run goes on without them: slower, same result up to float-rounded ties";

TEST(LowerBoundsNotice, NamesTheBlockAndTheCause)
{
    const unsigned long long available = 24500000000ull;
    const struct {
        std::uint64_t failed;
        unsigned n, k;
        const unsigned long long* available;
        std::string want;
    } cases[] = {
        // the matrix, beyond the available memory
        {4ull * 3000000 * 3060, 3000000, 3060, &available,
         "Note: the lower bounds (4 bytes x 3000000 points x 3060 clusters = 36.7 GB) do not fit in the available "
         "memory (24.5 GB)"},
        // the matrix, within the available memory but refused (an address-space limit)
        {4ull * 50000 * 200, 50000, 200, &available,
         "Note: the lower bounds (4 bytes x 50000 points x 200 clusters = 40.0 MB) could not be allocated"},
        // availability unknown
        {4ull * 50000 * 200, 50000, 200, nullptr,
         "Note: the lower bounds (4 bytes x 50000 points x 200 clusters = 40.0 MB) could not be allocated"},
        // a size beyond 64 bits, saturated by the core: the product itself is shown
        {UINT64_MAX, 4294967295u, 4294967295u, &available,
         "Note: the lower bounds (4 bytes x 4294967295 points x 4294967295 clusters = 73.8 EB) do not fit in the "
         "available memory (24.5 GB)"},
        // the bounds' bookkeeping, a smaller block of its own
        {16ull * 4 * 200, 50000, 200, &available,
         "Note: the bookkeeping of the lower bounds (12.8 kB) could not be allocated"},
        {4ull * 50000, 50000, 200, nullptr,
         "Note: the bookkeeping of the lower bounds (200.0 kB) could not be allocated"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lower_bounds_notice(c.failed, c.n, c.k, c.available), c.want + consequence);
}

// The matrix of some ranks of a job: whose it is, the points of those ranks (beyond 32 bits for the ranks of a
// machine), and the same rule for the cause.
TEST(LowerBoundsNotice, NamesWhoseMatrix)
{
    const unsigned long long available = 24500000000ull;
    const struct {
        const char* whose;
        std::uint64_t n;
        unsigned k;
        const unsigned long long* available;
        std::string want;
    } cases[] = {
        {"", 50000, 200, &available,
         "Note: the lower bounds (4 bytes x 50000 points x 200 clusters = 40.0 MB) could not be allocated"},
        {" of rank 3", 25000, 200, nullptr,
         "Note: the lower bounds of rank 3 (4 bytes x 25000 points x 200 clusters = 20.0 MB) could not be "
         "allocated"},
        {" of the 8 ranks on the machine of rank 8", 5000000000ull, 2, &available,
         "Note: the lower bounds of the 8 ranks on the machine of rank 8 (4 bytes x 5000000000 points x 2 clusters "
         "= 40.0 GB) do not fit in the available memory (24.5 GB)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lower_bounds_notice_of(c.whose, c.n, c.k, c.available), c.want + consequence);
    // vexo_kmeans's own notice is the one without an owner
    EXPECT_EQ(lower_bounds_notice(4ull * 50000 * 200, 50000, 200, &available),
              lower_bounds_notice_of("", 50000, 200, &available));
}

} // namespace
