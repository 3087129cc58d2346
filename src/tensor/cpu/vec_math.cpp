#include "tensor/cpu/vec_math.hpp"

namespace vashtralen::detail {

namespace {

// The compiler's own vectorisation of vsilu stays narrow with a division in each lane; the explicit
// forms are nearly twice as fast.
VASHTRALEN_TARGET_AVX512 void silu_span_avx512(float* y, const float* r, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = silu16(_mm512_loadu_ps(y + i));
        if (r) v = _mm512_add_ps(_mm512_loadu_ps(r + i), v);
        _mm512_storeu_ps(y + i, v);
    }
    for (; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}

VASHTRALEN_TARGET_AVX2 void silu_span_avx2(float* y, const float* r, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = silu8(_mm256_loadu_ps(y + i));
        if (r) v = _mm256_add_ps(_mm256_loadu_ps(r + i), v);
        _mm256_storeu_ps(y + i, v);
    }
    for (; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}

void silu_span_portable(float* y, const float* r, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}

using SiluSpan = void (*)(float*, const float*, std::int64_t);

SiluSpan pick_silu_span() {
    switch (cpu_isa()) {
    case CpuIsa::avx512:
        return silu_span_avx512;
    case CpuIsa::avx2:
        return silu_span_avx2;
    case CpuIsa::sse41:
        break;
    }
    return silu_span_portable;
}

} // namespace

void silu_span(float* y, const float* r, std::int64_t n) {
    static const SiluSpan form = pick_silu_span();
    form(y, r, n);
}

} // namespace vashtralen::detail
