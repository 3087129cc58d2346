#version 450
// out = a op b with broadcasting: the strides of a broadcast dimension are 0.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;
layout(constant_id = GPU_SPEC_OP) const uint OP = GPU_BINARY_ADD;

layout(std430, binding = 0) readonly buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(std430, binding = 2) writeonly buffer O { float o[]; };
layout(push_constant, std430) uniform P {
    uint n, off_a, off_b, off_o, rank;
    uint shape[MAX_RANK];
    uint sa[MAX_RANK];
    uint sb[MAX_RANK];
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint i = gl_GlobalInvocationID.x; i < p.n; i += step) {
        uint rem = i, ia = 0, ib = 0;
        for (int d = int(p.rank) - 1; d >= 0; --d) {
            uint idx = rem % p.shape[d];
            rem /= p.shape[d];
            ia += idx * p.sa[d];
            ib += idx * p.sb[d];
        }
        float x = a[p.off_a + ia], y = b[p.off_b + ib];
        o[p.off_o + i] = OP == GPU_BINARY_ADD ? x + y : (OP == GPU_BINARY_SUB ? x - y : x * y);
    }
}
