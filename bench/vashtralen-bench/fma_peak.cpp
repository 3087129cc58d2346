#include "fma_peak.hpp"

#include "tensor/cpu/cpu_isa.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <omp.h>

namespace vashtralen::bench {

namespace {

// Iterations per thread and round: about 4 GFLOP, 30-60 ms on one core.
constexpr std::int64_t kIterations = std::int64_t{1} << 23;

// Enough independent chains to cover the FMA latency on every port (4 cycles x 2 ports on
// AVX-512 cores, more where the latency is longer), each held in its own register. The values
// converge to a fixed point, so nothing overflows or goes denormal however long the loop runs.
// The empty asm keeps the compiler from merging or reordering the chains.
#define VASHTRALEN_FMA_LOOP(V, FMA, ADD, SET1, CONSTRAINT)                                         \
    V a0 = SET1(1.00f), a1 = SET1(1.01f), a2 = SET1(1.02f), a3 = SET1(1.03f);                      \
    V a4 = SET1(1.04f), a5 = SET1(1.05f), a6 = SET1(1.06f), a7 = SET1(1.07f);                      \
    V a8 = SET1(1.08f), a9 = SET1(1.09f), a10 = SET1(1.10f), a11 = SET1(1.11f);                    \
    const V m = SET1(0.999f), c = SET1(0.001f);                                                    \
    for (std::int64_t it = 0; it < n; ++it) {                                                      \
        a0 = FMA(a0, m, c);                                                                        \
        a1 = FMA(a1, m, c);                                                                        \
        a2 = FMA(a2, m, c);                                                                        \
        a3 = FMA(a3, m, c);                                                                        \
        a4 = FMA(a4, m, c);                                                                        \
        a5 = FMA(a5, m, c);                                                                        \
        a6 = FMA(a6, m, c);                                                                        \
        a7 = FMA(a7, m, c);                                                                        \
        a8 = FMA(a8, m, c);                                                                        \
        a9 = FMA(a9, m, c);                                                                        \
        a10 = FMA(a10, m, c);                                                                      \
        a11 = FMA(a11, m, c);                                                                      \
        asm volatile(""                                                                            \
                     : CONSTRAINT(a0), CONSTRAINT(a1), CONSTRAINT(a2), CONSTRAINT(a3),             \
                       CONSTRAINT(a4), CONSTRAINT(a5), CONSTRAINT(a6), CONSTRAINT(a7),             \
                       CONSTRAINT(a8), CONSTRAINT(a9), CONSTRAINT(a10), CONSTRAINT(a11));          \
    }                                                                                              \
    const V s = ADD(ADD(ADD(ADD(a0, a1), ADD(a2, a3)), ADD(ADD(a4, a5), ADD(a6, a7))),             \
                    ADD(ADD(a8, a9), ADD(a10, a11)))

constexpr int kChains = 12;

__attribute__((target("avx512f"))) float loop_avx512(std::int64_t n) {
#define C(x) "+v"(x)
    VASHTRALEN_FMA_LOOP(__m512, _mm512_fmadd_ps, _mm512_add_ps, _mm512_set1_ps, C);
#undef C
    return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"))) float loop_avx2(std::int64_t n) {
#define C(x) "+x"(x)
    VASHTRALEN_FMA_LOOP(__m256, _mm256_fmadd_ps, _mm256_add_ps, _mm256_set1_ps, C);
#undef C
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    return lanes[0];
}

// Any x86-64: SSE multiplies and adds (two operations per lane as well), kept apart by
// -ffp-contract=off on this file.
typedef float v4 __attribute__((vector_size(16)));
inline v4 mul_add(v4 a, v4 b, v4 c) {
    return a * b + c;
}
inline v4 add4(v4 a, v4 b) {
    return a + b;
}
inline v4 set4(float x) {
    return v4{x, x, x, x};
}
float loop_generic(std::int64_t n) {
#define C(x) "+x"(x)
    VASHTRALEN_FMA_LOOP(v4, mul_add, add4, set4, C);
#undef C
    return s[0];
}

#undef VASHTRALEN_FMA_LOOP

struct Kernel {
    float (*loop)(std::int64_t);
    double flops_per_iteration;
    const char* isa;
};

// The width the network's kernels run at (the processor's, or less under ONEDNN_MAX_CPU_ISA).
Kernel pick() {
    switch (cpu_isa()) {
    case CpuIsa::avx512:
        return {loop_avx512, 2.0 * 16 * kChains, "avx512f"};
    case CpuIsa::avx2:
        return {loop_avx2, 2.0 * 8 * kChains, "avx2+fma"};
    case CpuIsa::sse41:
        break;
    }
    return {loop_generic, 2.0 * 4 * kChains, "generic"};
}

// Where the loops leave their results, so that they are not optimised away.
volatile float sink;

} // namespace

const char* fma_peak_isa() {
    return pick().isa;
}

double fma_peak_gflops(int threads, int repeats) {
    const Kernel k = pick();
    // A short warm-up brings the cores to the clock they hold under vector load.
#pragma omp parallel num_threads(threads)
    sink = k.loop(kIterations / 4);
    double best = 0.0;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
        sink = k.loop(kIterations);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best =
            std::max(best, k.flops_per_iteration * static_cast<double>(kIterations) * threads / s);
    }
    return best * 1e-9;
}

} // namespace vashtralen::bench
