/* Limits the programs put on the data they hand to the core. */
#ifndef VEXO_DATA_LIMITS_H
#define VEXO_DATA_LIMITS_H

#include "text_matrix.h"
#include "vexo_kmeans.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

/* The shortest text that reads back as `value`: two different values never print alike. */
inline std::string shortest_text(double value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

/* Ends the process with status 1 (after the line `hint`, when it is not null) unless every coordinate of
 * `rows` is small enough that squared distances in `dims` dimensions, and their sums, stay finite: beyond that
 * the core's distances would overflow. Rows are counted as the reader counts them, empty lines left out. */
inline void check_coordinates(const text_matrix& rows, const std::string& filename, unsigned dims,
                              const char* hint = nullptr)
{
    const double limit = max_coordinate_magnitude(dims);
    const std::size_t n = rows.values.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(rows.values[i]) > limit) {
            std::cerr << "Coordinate " << shortest_text(rows.values[i]) << " in row " << i / rows.width + 1
                      << " of file \"" << filename << "\" is too large: at most " << shortest_text(limit)
                      << " is allowed in " << dims << " dimensions" << std::endl;
            if (hint)
                std::cerr << hint << std::endl;
            std::exit(1);
        }
    }
}

/* The core counts dimensions in 32 bits. */
inline unsigned checked_dims(const text_matrix& rows, const std::string& filename)
{
    if (rows.width > UINT_MAX) {
        std::cerr << "Too many values per row in file \"" << filename << "\": " << rows.width << ", at most "
                  << UINT_MAX << " can be handled" << std::endl;
        std::exit(1);
    }
    return static_cast<unsigned>(rows.width);
}

#endif
