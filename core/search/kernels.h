/* The wide kernels behind one function table, chosen once per process for the processor at hand; every entry
 * of every table returns what the scalar arithmetic of its contract returns, bit for bit. */
#ifndef VEXO_KERNELS_H
#define VEXO_KERNELS_H

#include <cstdint>

namespace vexo {

struct kernel_table {
    const char* name; /* "SSE2", "AVX2", "AVX-512F" */
    unsigned level;   /* 0, 1, 2: the kernel ceiling that selects this table */

    /* Distances from x to every center of nblocks blocked centers (blocked_centers.h), out[8b + l]: each
     * what compute_distance returns for that center, bit for bit; a NaN sum is left as a NaN. */
    void (*block_distances)(const double* x, const double* blocked, unsigned dims, unsigned nblocks, double* out);

    /* Bit i set when lb[base+i] (unless lb is null) and hrow[base+i] are both below tf, for i < count <= 64
     * (candidate_mask.h). */
    std::uint64_t (*candidate_mask)(const float* lb, const float* hrow, float tf, unsigned base, unsigned count);

    /* The bound updates first..updates-1 of the drift history applied to one lower-bound row of nclus floats,
     * each element as the scalar update lb = lb - drift, 0 when negative (lazy_lower_bounds.h). */
    void (*widen)(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus);

    /* widen, then candidate_mask(lb, hrow, tf, 0, count) of the widened row for its first count <= 64
     * centers, each bound compared while it is at hand: the same floats and the same bits. */
    std::uint64_t (*widen_and_mask)(float* lb, const float* history, unsigned first, unsigned updates,
                                    unsigned nclus, const float* hrow, float tf, unsigned count);
};

/* The widest table the processor has, up to the build's kernel ceiling (VEXO_KERNEL_CEILING, default 2);
 * chosen on first use, the same for the rest of the process. */
const kernel_table& active_kernels();

/* The table of one level when the processor can run it, else null. */
const kernel_table* kernels_of_level(unsigned level);

/* The SSE2 kernels, which every x86-64 processor has; the wider ones finish the ends of rows with their
 * tails (from position i on). */
extern const kernel_table sse2_kernels;
std::uint64_t candidate_mask_sse2_from(const float* lb, const float* hrow, float tf, unsigned base, unsigned count,
                                       unsigned i);
void widen_sse2_from(float* lb, const float* history, unsigned first, unsigned updates, unsigned nclus,
                     unsigned j);
extern const kernel_table avx2_kernels;
extern const kernel_table avx512_kernels;

} // namespace vexo

#endif
