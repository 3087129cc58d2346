#version 450
// The largest of n values, by one workgroup; NaN wins.
#extension GL_GOOGLE_include_directive : require
#include "contract.h"
layout(local_size_x = GPU_GROUP_SIZE) in;

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) writeonly buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint n, off_in, off_out;
} p;

shared float part[GPU_GROUP_SIZE];

float pick(float m, float v) {
    return (v > m || isnan(v) || isnan(m)) ? (isnan(m) ? m : v) : m;
}

void main() {
    uint t = gl_LocalInvocationID.x;
    float m = src[p.off_in];
    for (uint i = t; i < p.n; i += GPU_GROUP_SIZE)
        m = pick(m, src[p.off_in + i]);
    part[t] = m;
    barrier();
    for (uint s = GPU_GROUP_SIZE / 2; s > 0; s >>= 1) {
        if (t < s) part[t] = pick(part[t], part[t + s]);
        barrier();
    }
    if (t == 0) dst[p.off_out] = part[0];
}
