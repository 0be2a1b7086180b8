/* The one allocation helper of the core, the programs and the gateways: blocks from calloc, malloc or
 * aligned_alloc whose size is checked before it is formed, owned by a buffer that frees them on every path. */
#ifndef VEXO_MEMORY_H
#define VEXO_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vexo {

/* The one deleter: every block handed out below comes from the C allocator. */
struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using buffer = std::unique_ptr<T[], free_deleter>;

/* a*b elements, or SIZE_MAX (which obtain() refuses) when the product does not fit a size_t. */
inline std::size_t elements(std::size_t a, std::size_t b)
{
    if (a != 0 && b > SIZE_MAX / a)
        return SIZE_MAX;
    return a * b;
}

/* count elements of T from calloc (zero) or malloc; null when the size does not fit the address space or the
 * system refuses. A request for no elements still yields a valid (one-element) block, so that null always
 * means failure. */
template <class T>
T* obtain(std::size_t count, bool zero)
{
    if (count == 0)
        count = 1;
    if (count == SIZE_MAX || count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

/* count elements of T (uninitialised) starting on a multiple of `alignment` bytes (a power of two). The size
 * is rounded up to whole alignment units only after checking that the rounding cannot wrap. */
template <class T>
T* obtain_aligned(std::size_t count, std::size_t alignment)
{
    if (count == 0)
        count = 1;
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    const std::size_t bytes = count * sizeof(T);
    if (bytes > SIZE_MAX - (alignment - 1))
        return nullptr;
    return static_cast<T*>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment));
}

/* The center matrix kmeans obtains when given none: count zeros. Failure to get it is a kmeans_error
 * ("Failed to allocate mem for cluster centers"), as every failed allocation of a run; defined in vexo_kmeans.cpp. */
double* obtain_own_centers(std::size_t count);

/* The memory the machine has available (MemAvailable, else the free physical pages) in *bytes; false when it
 * cannot be told (core/support/memory_probe.cpp). */
bool available_memory(unsigned long long* bytes);

/* Whether a block of `bytes` fits in the memory the machine has available (core/support/memory_probe.cpp). */
bool fits_available_memory(std::size_t bytes);

} // namespace vexo

#endif
