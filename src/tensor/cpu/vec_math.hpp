// Forms of exp, sigmoid and SiLU without calls into libm: scalar ones the compiler vectorises
// here, and the same over lane traits in vec_math_lanes.hpp.
#pragma once

#include <cstdint>
#include <cstring>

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

// y[i] = silu(y[i]), or r[i] + silu(y[i]) with r, for i < n; in the widest form cpu_isa() allows.
void silu_span(float* y, const float* r, std::int64_t n);

} // namespace vashtralen::detail
