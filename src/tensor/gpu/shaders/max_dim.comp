#version 450
// The largest value along a dimension, one invocation per (outer, inner); NaN wins.
#extension GL_GOOGLE_include_directive : require
#include "contract.h"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) writeonly buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint outer, len, inner, off_in, off_out;
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint c = gl_GlobalInvocationID.x; c < p.outer * p.inner; c += step) {
        uint o = c / p.inner, k = c % p.inner;
        uint base = p.off_in + o * p.len * p.inner + k;
        float m = src[base];
        for (uint i = 1; i < p.len && !isnan(m); ++i) {
            float v = src[base + i * p.inner];
            if (v > m || isnan(v)) m = v;
        }
        dst[p.off_out + c] = m;
    }
}
