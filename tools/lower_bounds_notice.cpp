/*
 * Words the notes about missing lower bounds and runs ended early, returning each as a string
 * without a newline. A failed block enters through lower_bounds_notice, which tells by its size
 * alone whether it was the matrix; both cases end in notice(), which picks the reason. Sizes are
 * compared and formatted as doubles.
 */
#include "lower_bounds_notice.h"

#include <cstdio>

std::string format_bytes(double bytes)
{
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    char text[64];
    if (bytes < 1000.0) {
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
        return text;
    }
    // The bound on u keeps the index inside units, so counts past the last unit just grow more
    // digits. 999960 bytes start as 999.96, are divided once more and print as "1.0 MB".
    unsigned u = 0;
    double value = bytes / 1000.0;
    // 999.96 kB would print as "1000.0 kB": move on to the next unit before rounding can reach it.
    while (value >= 999.95 && u + 1 < sizeof units / sizeof units[0]) {
        value /= 1000.0;
        ++u;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
    return text;
}

namespace {

/* "Note: " + what + why it is missing + what that costs; `what` is one thing ("does not fit") or many. */
std::string notice(const std::string& what, bool plural, double bytes, const unsigned long long* available)
{
    // The null test must come first, as available is dereferenced after it. A block exactly as
    // large as the available memory counts as fitting, so it "could not be allocated".
    const std::string why =
        available && bytes > double(*available)
            ? (plural ? " do not fit" : " does not fit") +
                  (" in the available memory (" + format_bytes(double(*available)) + ")")
            : " could not be allocated";
    return "Note: " + what + why + "; the run goes on without them: slower, same result up to float-rounded ties";
}

} // namespace

std::string lower_bounds_notice_of(const std::string& whose, std::uint64_t nof_points, unsigned nclus,
                                   const unsigned long long* available)
{
    // exact in a double's range even where 64 bits saturate
    const double bytes = 4.0 * double(nof_points) * double(nclus);
    return notice("the lower bounds" + whose + " (4 bytes x " + std::to_string(nof_points) + " points x " +
                      std::to_string(nclus) + " clusters = " + format_bytes(bytes) + ")",
                  true, bytes, available);
}

std::string lower_bounds_notice(std::uint64_t failed_bytes, unsigned nof_points, unsigned nclus,
                                const unsigned long long* available)
{
    const std::uint64_t n = nof_points, k = nclus;
    // Dividing first detects overflow before multiplying, and n != 0 guards the division. With n =
    // k = 2^31 the quotient is 2^31 - 1, so the size saturates.
    const std::uint64_t matrix = n != 0 && k > UINT64_MAX / 4 / n ? UINT64_MAX : 4 * n * k;
    if (failed_bytes == matrix)
        return lower_bounds_notice_of("", nof_points, nclus, available);
    const double bytes = double(failed_bytes);
    return notice("the bookkeeping of the lower bounds (" + format_bytes(bytes) + ")", false, bytes, available);
}

std::string measured_end_notice(unsigned run, unsigned runs, vexo::run_ending how, unsigned passes)
{
    const std::string which = runs > 1 ? "run " + std::to_string(run + 1) + " of " + std::to_string(runs) : "the run";
    // Every ending other than lasting_collapse gets the second reason, so a new run_ending value
    // needs its own case here.
    const std::string why = how == vexo::run_ending::lasting_collapse
                                ? "its clusters kept collapsing onto their points"
                                : "its passes kept repeating every decision while the means drifted by rounding";
    return "Note: " + which + " was ended after " + std::to_string(passes) + " passes because " + why +
           "; it might have ended by itself later, with other centers";
}
