/* Candidate masks: 64 bound tests of a search sifted at a time on floats; a set bit is a center that the
 * scalar tests of assign_point_to_cluster and init_point_to_cluster may still examine, a clear bit one they
 * skip, exactly (for every float f, (double)f < t exactly when f < ceil_to_float(t)). */
#ifndef VEXO_CANDIDATE_MASK_H
#define VEXO_CANDIDATE_MASK_H

#include <cstdint>
#include <cstring>

namespace vexo {

/* The smallest float not below t: for every float f, (double)f >= t exactly when f >= ceil_to_float(t). */
inline float ceil_to_float(double t)
{
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) {
        /* t > 0 here, so the next float up is the next bit pattern (FLT_MAX goes to infinity). */
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        ++bits;
        std::memcpy(&f, &bits, sizeof bits);
    }
    return f;
}

/* Bits of a 64-center block above position i. */
inline std::uint64_t bits_above(unsigned i)
{
    return i >= 63 ? 0 : ~std::uint64_t(0) << (i + 1);
}

inline unsigned lowest_bit(std::uint64_t bits)
{
    return static_cast<unsigned>(__builtin_ctzll(bits));
}

} // namespace vexo

#endif
