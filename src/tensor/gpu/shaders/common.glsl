// Shared by the shaders: the contract with the C++ side, and the same exp and sigmoid as the CPU
// backend's, so both backends agree to float accuracy.
#include "contract.h"

const uint MAX_RANK = GPU_MAX_RANK;

float vexp(float x) {
    bool underflow = x < -87.3365447505531;
    x = x < 88.3762626647949 ? x : 88.3762626647949;
    x = x > -87.3365447505531 ? x : -87.3365447505531;
    float n = roundEven(x * 1.44269504088896341);
    float r = x - n * 0.693359375;
    r = r - n * -2.12194440e-4;
    float p = 1.9875691500e-4;
    p = p * r + 1.3981999507e-3;
    p = p * r + 8.3334519073e-3;
    p = p * r + 4.1665795894e-2;
    p = p * r + 1.6666665459e-1;
    p = p * r + 5.0000001201e-1;
    float y = p * r * r + r + 1.0;
    return underflow ? 0.0 : y * intBitsToFloat((int(n) + 127) << 23);
}

float vsigmoid(float x) {
    float e = vexp(-abs(x));
    float s = 1.0 / (1.0 + e);
    return x >= 0.0 ? s : e * s;
}
