#version 450
// Softmax along a strided dimension: one invocation per column (outer, inner).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint outer, len, inner, off_in, off_out;
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint c = gl_GlobalInvocationID.x; c < p.outer * p.inner; c += step) {
        uint o = c / p.inner, k = c % p.inner;
        uint base = o * p.len * p.inner + k;
        float m = -1.0 / 0.0;
        for (uint i = 0; i < p.len; ++i)
            m = max(m, src[p.off_in + base + i * p.inner]);
        float sum = 0.0;
        for (uint i = 0; i < p.len; ++i) {
            float e = vexp(src[p.off_in + base + i * p.inner] - m);
            dst[p.off_out + base + i * p.inner] = e;
            sum += e;
        }
        float inv = 1.0 / sum;
        for (uint i = 0; i < p.len; ++i)
            dst[p.off_out + base + i * p.inner] *= inv;
    }
}
