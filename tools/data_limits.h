/* Limits the programs put on the data they hand to the core. */
#ifndef VEXO_DATA_LIMITS_H
#define VEXO_DATA_LIMITS_H

#include "file_error.h"
#include "text_matrix.h"
#include "kmeans_steps.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

/* The shortest text that reads back as `value`: two different values never print alike. */
inline std::string shortest_text(double value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

/* The index of the first of `count` values beyond `limit` in magnitude; count when there is none. */
inline std::size_t first_beyond(const double* values, std::size_t count, double limit)
{
    for (std::size_t i = 0; i < count; ++i)
        if (std::fabs(values[i]) > limit)
            return i;
    return count;
}

/* The refusal of a coordinate beyond `limit`, the largest allowed in `dims` dimensions, in row `row` (1-based)
 * of file `filename`. */
inline std::string too_large_coordinate(double value, std::uint64_t row, const std::string& filename, double limit,
                                        unsigned dims)
{
    return "Coordinate " + shortest_text(value) + " in row " + std::to_string(row) + " of file \"" + filename +
           "\" is too large: at most " + shortest_text(limit) + " is allowed in " + std::to_string(dims) +
           " dimensions";
}

/* Refuses `rows` unless every coordinate is small enough that squared distances in `dims` dimensions, and
 * their sums, stay finite: beyond that the core's distances would overflow. Points are held to
 * max_coordinate_magnitude, centers to max_center_magnitude, a hair beyond it, which the centers of points at
 * the limit may reach. The first coordinate too large is named; rows are counted as the reader counts them,
 * empty lines left out. */
inline file_error check_coordinates(const text_matrix& rows, const std::string& filename, unsigned dims,
                                    bool centers = false)
{
    const double limit = centers ? vexo::max_center_magnitude(dims) : vexo::max_coordinate_magnitude(dims);
    const std::size_t n = rows.values.size();
    const std::size_t i = first_beyond(rows.values.data(), n, limit);
    if (i == n)
        return file_error();
    return file_error(too_large_coordinate(rows.values[i], i / rows.width + 1, filename, limit, dims));
}

/* The core counts dimensions in 32 bits: refuses rows longer than that, else sets `dims` to their length. */
inline file_error checked_dims(const text_matrix& rows, const std::string& filename, unsigned& dims)
{
    if (rows.width > UINT_MAX)
        return file_error("Too many values per row in file \"" + filename + "\": " + std::to_string(rows.width) +
                          ", at most " + std::to_string(UINT_MAX) + " can be handled");
    dims = static_cast<unsigned>(rows.width);
    return file_error();
}

#endif
