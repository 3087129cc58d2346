/*
 * Compiles the shared lane kernel once per instruction level and sends silu_span to the copy that
 * cpu_isa() selects at the first call, with a plain scalar loop for the remaining level.
 */
#include "tensor/cpu/vec_math.hpp"

#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/cpu/vec_lanes.hpp"

namespace vashtralen::detail {

namespace {

namespace avx512 {
using V = Lanes16;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX512
#include "tensor/cpu/vec_math_lanes.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx512

namespace avx2 {
using V = Lanes8;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX2
#include "tensor/cpu/vec_math_lanes.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx2

void silu_span_portable(float* y, const float* r, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}

using SiluSpan = void (*)(float*, const float*, std::int64_t);

SiluSpan pick_silu_span() {
    switch (cpu_isa()) {
    case CpuIsa::avx512:
        return avx512::silu_span_lanes;
    case CpuIsa::avx2:
        return avx2::silu_span_lanes;
    // No lane form exists for this level, so it leaves the switch for the portable loop.
    case CpuIsa::sse41:
        break;
    }
    return silu_span_portable;
}

} // namespace

void silu_span(float* y, const float* r, std::int64_t n) {
    // Initialised once, even when first calls race; later calls cost one indirect jump.
    static const SiluSpan form = pick_silu_span();
    form(y, r, n);
}

} // namespace vashtralen::detail
