/* The body of the candidate sweep, for one register type `V` (a vector of doubles) declared by the file that
 * includes it. candidate_sweep.cpp includes it once per width, inside a namespace of its own, and for AVX2
 * within a region where every function is compiled for AVX2: the rounding barrier can then hold a 32-byte
 * register, which it may only where AVX is on. No include guard, by design; nothing else includes it. */

/* Points p .. p + P - 1: with Potentials, pot[r] += each point's terms in point order; else the terms stored
 * at terms[i * 8G + t] for point p + i; and the candidates nearer than nearest[] in closer[]. The registers
 * stay local: vectors never cross a function boundary, whose calling convention would depend on the width
 * the caller was compiled for. */
template <unsigned G, unsigned P, bool Potentials>
VEXO_SWEEP_INLINE void sweep_points(const double* X, unsigned dims, std::size_t p, const double* grouped,
                                    unsigned count, const double* nearest, V* pot, double* terms,
                                    unsigned* closer)
{
    constexpr unsigned W = sizeof(V) / sizeof(double);
    constexpr unsigned R = G * sweep_group / W;
    const double* x = X + p * dims;
    V s[P][R];
    VEXO_SWEEP_UNROLL
    for (unsigned i = 0; i < P; ++i)
        VEXO_SWEEP_UNROLL
        for (unsigned r = 0; r < R; ++r)
            s[i][r] = V{};
    for (unsigned k = 0; k < dims; ++k) {
        VEXO_SWEEP_UNROLL
        for (unsigned g = 0; g < G; ++g) {
            const double* c = grouped + (static_cast<std::size_t>(g) * dims + k) * sweep_group;
            VEXO_SWEEP_UNROLL
            for (unsigned h = 0; h < sweep_group / W; ++h) {
                V ch;
                std::memcpy(&ch, c + h * W, sizeof ch);
                VEXO_SWEEP_UNROLL
                for (unsigned i = 0; i < P; ++i) {
                    /* x[k] in every lane (x - 0 is x, -0 included), less the candidates' coordinates */
                    const V diff = (x[static_cast<std::size_t>(i) * dims + k] - V{}) - ch;
                    V square = diff * diff;
                    VEXO_ROUNDED(square);
                    s[i][g * (sweep_group / W) + h] += square;
                }
            }
        }
    }
    VEXO_SWEEP_UNROLL
    for (unsigned i = 0; i < P; ++i) {
        const V current = nearest[p + i] - V{};
        double* row = Potentials ? nullptr : terms + static_cast<std::size_t>(i) * (G * sweep_group);
        unsigned bits = 0;
        VEXO_SWEEP_UNROLL
        for (unsigned r = 0; r < R; ++r) {
            const auto nearer = s[i][r] < current;
            const V term = nearer ? s[i][r] : current;
            VEXO_SWEEP_UNROLL
            for (unsigned l = 0; l < W; ++l)
                bits |= static_cast<unsigned>(nearer[l] & 1) << (r * W + l);
            if (Potentials)
                pot[r] += term;
            else
                std::memcpy(row + r * W, &term, sizeof term);
        }
        closer[p + i] = bits & lanes_of(count);
    }
}

template <unsigned G, bool Potentials>
VEXO_SWEEP_INLINE void sweep(const double* X, unsigned dims, std::size_t begin, std::size_t end,
                             const double* grouped, unsigned count, const double* nearest, double* out,
                             unsigned* closer)
{
    constexpr unsigned W = sizeof(V) / sizeof(double);
    constexpr unsigned R = G * sweep_group / W;
    V pot[R];
    if (Potentials)
        std::memcpy(pot, out, sizeof pot);
    std::size_t p = begin;
    for (; p + points_at_once <= end; p += points_at_once)
        sweep_points<G, points_at_once, Potentials>(X, dims, p, grouped, count, nearest, pot,
                                                    Potentials ? nullptr : out + (p - begin) * R * W, closer);
    for (; p < end; ++p)
        sweep_points<G, 1, Potentials>(X, dims, p, grouped, count, nearest, pot,
                                       Potentials ? nullptr : out + (p - begin) * R * W, closer);
    if (Potentials)
        std::memcpy(out, pot, sizeof pot);
}
