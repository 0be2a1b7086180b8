/* The choice of the kernel table: the widest the processor has, up to the build's ceiling, made once. */
#undef NDEBUG
#include <cassert>

#include "kernels.h"

/* The widest kernels in use: 0 SSE2, 1 AVX2, 2 AVX-512F, as far as the processor has them. Test builds of the
 * core lower it, so that one machine checks every kernel it has against the plain arithmetic. */
#ifndef VEXO_KERNEL_CEILING
#define VEXO_KERNEL_CEILING 2
#endif

namespace vexo {

const kernel_table* kernels_of_level(unsigned level)
{
    switch (level) {
    case 0:
        return &sse2_kernels;
    case 1:
        return __builtin_cpu_supports("avx2") ? &avx2_kernels : nullptr;
    case 2:
        return __builtin_cpu_supports("avx512f") ? &avx512_kernels : nullptr;
    default:
        return nullptr;
    }
}

const kernel_table& active_kernels()
{
    static const kernel_table* const chosen = [] {
        for (unsigned level = VEXO_KERNEL_CEILING; level > 0; --level)
            if (const kernel_table* t = kernels_of_level(level))
                return t;
        return &sse2_kernels;
    }();
    return *chosen;
}

} // namespace vexo
