#version 450
// Softmax of contiguous rows, one workgroup per row.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_ROW_GROUP) in;
const uint GROUP = gl_WorkGroupSize.x; // a power of two

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint rows, len, off_in, off_out;
} p;

shared float part[GROUP];

float reduce(float v, bool is_max) {
    uint t = gl_LocalInvocationID.x;
    part[t] = v;
    barrier();
    for (uint s = GROUP / 2; s > 0; s >>= 1) {
        if (t < s) part[t] = is_max ? max(part[t], part[t + s]) : part[t] + part[t + s];
        barrier();
    }
    float r = part[0];
    barrier();
    return r;
}

void main() {
    uint t = gl_LocalInvocationID.x;
    for (uint row = gl_WorkGroupID.x; row < p.rows; row += gl_NumWorkGroups.x) {
        uint in0 = p.off_in + row * p.len, out0 = p.off_out + row * p.len;
        float m = -1.0 / 0.0;
        for (uint i = t; i < p.len; i += GROUP)
            m = max(m, src[in0 + i]);
        m = reduce(m, true);
        float sum = 0.0;
        for (uint i = t; i < p.len; i += GROUP) {
            float e = vexp(src[in0 + i] - m);
            dst[out0 + i] = e;
            sum += e;
        }
        float inv = 1.0 / reduce(sum, false);
        for (uint i = t; i < p.len; i += GROUP)
            dst[out0 + i] *= inv;
    }
}
