#version 450
// out[out_off + sum idx_d * so_d] = in[in_off + sum idx_d * si_d] over an index space of up to six
// dimensions: permutations, ranges, concatenation pieces and nearest upsampling.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;

layout(std430, binding = 0) readonly buffer I { float src[]; };
layout(std430, binding = 1) writeonly buffer O { float dst[]; };
layout(push_constant, std430) uniform P {
    uint n, rank, off_in, off_out;
    uint shape[MAX_RANK];
    uint si[MAX_RANK];
    uint so[MAX_RANK];
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint i = gl_GlobalInvocationID.x; i < p.n; i += step) {
        uint rem = i, ii = 0, io = 0;
        for (int d = int(p.rank) - 1; d >= 0; --d) {
            uint idx = rem % p.shape[d];
            rem /= p.shape[d];
            ii += idx * p.si[d];
            io += idx * p.so[d];
        }
        dst[p.off_out + io] = src[p.off_in + ii];
    }
}
