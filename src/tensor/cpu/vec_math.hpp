// Scalar forms of exp and sigmoid that the compiler vectorises (no calls into libm).
#pragma once

#include <cstdint>
#include <cstring>

namespace vashtralen::detail {

// exp(x) within about one ulp for x in [-87, 88]; below it is 0, above the result saturates at
// exp(88.37) (finite) instead of inf.
inline float vexp(float x) {
    const bool underflow = x < -87.3365447505531f;
    x = x < 88.3762626647949f ? x : 88.3762626647949f;
    x = x > -87.3365447505531f ? x : -87.3365447505531f;
    const float t = x * 1.44269504088896341f;
    // Round to nearest: adding and removing 1.5 * 2^23 leaves the integer part.
    const float n = (t + 12582912.0f) - 12582912.0f;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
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

} // namespace vashtralen::detail
