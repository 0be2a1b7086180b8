/* 64-bit hashes of a run's state, eight bytes at a time and the same on every platform: for the end rules'
 * checks of a repeating state and the exploration of draws, in one process and across ranks. */
#ifndef VEXO_STATE_HASH_H
#define VEXO_STATE_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexo {

/* The cheap hash's multiplier; the strong hash of a full state uses two others. */
const std::uint64_t cheap_multiplier = 0x9E3779B97F4A7C15ull;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t w, std::uint64_t multiplier)
{
    h = (h ^ w) * multiplier;
    return h ^ (h >> 29);
}

inline std::uint64_t hash_bytes(std::uint64_t h, const void* data, std::size_t bytes, std::uint64_t multiplier)
{
    const unsigned char* b = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b + i, 8);
        h = mix(h, w, multiplier);
    }
    std::uint64_t w = static_cast<std::uint64_t>(bytes - i) << 56;
    if (bytes > i)
        std::memcpy(&w, b + i, bytes - i); /* little-endian: the low bytes; the length stays in the top byte */
    return mix(h, w, multiplier);
}

/* The cheap hash of one block of bytes: where the exploration of draws files the states it meets. */
inline std::uint64_t bytes_hash(const void* data, std::size_t bytes)
{
    return hash_bytes(0, data, bytes, cheap_multiplier);
}

} // namespace vexo

#endif
