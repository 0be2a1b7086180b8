/* A host's kmeans_error that throws, as the MEX gateways' does: the core must let the exception through and
 * release what it holds (the sanitizer build reports any leak). */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kmeans_steps.h"

using namespace vexo;

void kmeans_error(const char* message)
{
    throw std::runtime_error(message);
}

namespace {

std::string failure_of(void (*call)())
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ErrorUnwind, FailuresReachTheHostAsExceptions)
{
    EXPECT_EQ(failure_of([] {
                  const double X[4] = {0.0, 1.0, 2.0, 3.0};
                  unsigned a[4];
                  kmeans_run(nullptr, X, a, 1, 4, 2, 0);
              }),
              "Failed to allocate mem for assignment");
    EXPECT_EQ(failure_of([] {
                  const double X[4] = {0.0, 1.0, 2.0, 3.0};
                  unsigned a[4];
                  kmeans(nullptr, X, a, 1, 4, 0, 0, 0);
              }),
              "Error: Number of clusters is 0\n");
}

TEST(ErrorUnwind, TheCoreStillWorksAfterAnException)
{
    const double X[4] = {0.0, 1.0, 10.0, 11.0};
    unsigned a[4];
    EXPECT_EQ(failure_of([] {
                  const double Y[2] = {0.0, 1.0};
                  unsigned b[2];
                  kmeans_run(nullptr, Y, b, 1, 2, 1, 0);
              }),
              "Failed to allocate mem for assignment");
    double C[2] = {0.0, 10.0};
    EXPECT_EQ(kmeans(C, X, a, 1, 4, 2, 0, 2), 1.0);
}

} // namespace
