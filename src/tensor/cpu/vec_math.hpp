// Forms of exp, sigmoid and SiLU without calls into libm: scalar ones the compiler vectorises, and
// 16-lane AVX-512 ones.
#pragma once

#include <cstdint>
#include <cstring>
#ifdef __AVX512F__
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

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

#ifdef __AVX512F__

// exp of 16 lanes, arguments <= 0 (as in a softmax after subtracting the maximum): the same
// reduction and polynomial as vexp, with the power of two applied by vscalefps, which also
// underflows gracefully.
inline __m512 exp16(__m512 x) {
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
inline __m512 silu16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(x)));
    const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, e));
    const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    return _mm512_mul_ps(x, _mm512_mask_mul_ps(s, negative, e, s));
}

#endif

// y[i] = silu(y[i]), or r[i] + silu(y[i]) with r, for i < n.
inline void silu_span(float* y, const float* r, std::int64_t n) {
    std::int64_t i = 0;
#ifdef __AVX512F__
    // The compiler's own vectorisation of vsilu stays at 8 lanes with a division in each; this
    // form is nearly twice as fast.
    for (; i + 16 <= n; i += 16) {
        __m512 v = silu16(_mm512_loadu_ps(y + i));
        if (r) v = _mm512_add_ps(_mm512_loadu_ps(r + i), v);
        _mm512_storeu_ps(y + i, v);
    }
#endif
    for (; i < n; ++i)
        y[i] = (r ? r[i] : 0.0f) + vsilu(y[i]);
}

} // namespace vashtralen::detail
