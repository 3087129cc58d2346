#version 450
// The largest of the values of each chunk, one workgroup per chunk; NaN wins.
#extension GL_GOOGLE_include_directive : require
#include "contract.h"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;
const uint GROUP = gl_WorkGroupSize.x; // a power of two

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) writeonly buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint n, chunk, off_in, off_out;
} p;

shared float part[GROUP];

float pick(float m, float v) {
    return (v > m || isnan(v) || isnan(m)) ? (isnan(m) ? m : v) : m;
}

void main() {
    uint t = gl_LocalInvocationID.x;
    uint begin = gl_WorkGroupID.x * p.chunk, end = min(p.n, begin + p.chunk);
    float m = src[p.off_in + begin];
    for (uint i = begin + t; i < end; i += GROUP)
        m = pick(m, src[p.off_in + i]);
    part[t] = m;
    barrier();
    for (uint s = GROUP / 2; s > 0; s >>= 1) {
        if (t < s) part[t] = pick(part[t], part[t + s]);
        barrier();
    }
    if (t == 0) dst[p.off_out + gl_WorkGroupID.x] = part[0];
}
