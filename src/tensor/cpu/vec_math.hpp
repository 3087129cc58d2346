// Forms of exp, sigmoid and SiLU without calls into libm: scalar ones the compiler vectorises,
// 16-lane AVX-512 and 8-lane AVX2 ones.
#pragma once

#include "tensor/cpu/cpu_isa.hpp"

#include <cstdint>
#include <cstring>
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vashtralen::detail {

// exp(x) = 2^n e^r with n = round(x log2 e) and r = x - n ln 2 (ln 2 in a high and a low part),
// e^r = 1 + r + r^2 p(r) with p of degree 5 (coefficients from the highest power down).
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2High = 0.693359375f;
inline constexpr float kLn2Low = -2.12194440e-4f;
inline constexpr float kExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                      4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

// exp(x) within about one ulp for x in [-87, 88]; below it is 0, above the result saturates at
// exp(88.37) (finite) instead of inf.
inline float vexp(float x) {
    const bool underflow = x < -87.3365447505531f;
    x = x < 88.3762626647949f ? x : 88.3762626647949f;
    x = x > -87.3365447505531f ? x : -87.3365447505531f;
    const float t = x * kLog2e;
    // Round to nearest: adding and removing 1.5 * 2^23 leaves the integer part.
    const float n = (t + 12582912.0f) - 12582912.0f;
    float r = x - n * kLn2High;
    r = r - n * kLn2Low;
    float p = kExpPoly[0];
    for (int i = 1; i < 6; ++i)
        p = p * r + kExpPoly[i];
    const float y = p * r * r + r + 1.0f;
    const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return underflow ? 0.0f : y * scale;
}

// 1 / (1 + exp(-x)) computed from exp(-|x|), so no intermediate overflows.
inline float vsigmoid(float x) {
    const float ax = x < 0 ? -x : x;
    const float e = vexp(-ax);
    const float s = 1.0f / (1.0f + e);
    return x >= 0 ? s : e * s;
}

inline float vsilu(float x) {
    return x * vsigmoid(x);
}

// exp of 16 lanes, arguments <= 0 (as in a softmax after subtracting the maximum): the same
// reduction and polynomial as vexp, with the power of two applied by vscalefps, which also
// underflows gracefully.
VASHTRALEN_TARGET_AVX512 inline __m512 exp16(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
    __m512 p = _mm512_set1_ps(kExpPoly[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPoly[i]));
    const __m512 y =
        _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(y, n);
}

// vsilu of 16 lanes.
VASHTRALEN_TARGET_AVX512 inline __m512 silu16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(x)));
    const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, e));
    const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    return _mm512_mul_ps(x, _mm512_mask_mul_ps(s, negative, e, s));
}

// exp of 8 lanes, arguments <= 0: as vexp, 0 below its range (and for NaN), the power of two put
// into the exponent bits.
VASHTRALEN_TARGET_AVX2 inline __m256 exp8(__m256 x) {
    const __m256 low = _mm256_set1_ps(-87.3365447505531f);
    const __m256 inside = _mm256_cmp_ps(x, low, _CMP_GE_OQ);
    x = _mm256_max_ps(x, low);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
    __m256 p = _mm256_set1_ps(kExpPoly[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPoly[i]));
    const __m256 y =
        _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256 scale = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
    return _mm256_and_ps(_mm256_mul_ps(y, scale), inside);
}

// vsilu of 8 lanes.
VASHTRALEN_TARGET_AVX2 inline __m256 silu8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp8(_mm256_or_ps(x, _mm256_set1_ps(-0.0f))); // exp(-|x|)
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, e));
    const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_mul_ps(x, _mm256_blendv_ps(s, _mm256_mul_ps(e, s), negative));
}

// y[i] = silu(y[i]), or r[i] + silu(y[i]) with r, for i < n; in the widest form cpu_isa() allows.
void silu_span(float* y, const float* r, std::int64_t n);

} // namespace vashtralen::detail
