/* Rounding barriers: a product passed through one is rounded to its type before anything adds to it, so no
 * compiler can fuse the two into a multiply-add, whatever the flags (-ffp-contract=fast, -march with FMA).
 * An empty asm that claims to change the value in its register: free at run time, opaque to the optimiser. */
#ifndef VEXO_EXACT_H
#define VEXO_EXACT_H

#if !defined(__x86_64__) && !defined(__i386__)
#error "the rounding barriers are written for x86 (SSE registers)"
#endif

/* A double or an SSE/AVX register (xmm, ymm) rounded in place. */
#define VEXO_ROUNDED(v) __asm__("" : "+x"(v))
/* An AVX-512 register (zmm), which the "x" class does not hold. */
#define VEXO_ROUNDED_WIDE(v) __asm__("" : "+v"(v))

namespace vexo {

/* a*b rounded to double, never fused with what follows. */
inline double product(double a, double b)
{
    double p = a * b;
    VEXO_ROUNDED(p);
    return p;
}

} // namespace vexo

#endif
