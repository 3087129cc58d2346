#version 450
// Batched matrix product [batch, M, K] x [batch, K, N] -> [batch, M, N].
#extension GL_GOOGLE_include_directive : require
#include "gemm_decl.glsl"

layout(std430, binding = 0) readonly buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(std430, binding = 2) writeonly buffer O { float o[]; };
layout(push_constant, std430) uniform P {
    uint M, N, K, off_a, off_b, off_o;
} p;

uint g_ab, g_bb, g_ob;

void fill_a(uint m0, uint k0) {
    for (uint e = gl_LocalInvocationID.x; e < BM * BK; e += THREADS) {
        uint k = e % BK, m = e / BK;
        uint gm = m0 + m, gk = k0 + k;
        As[k * BM + m] = (gm < p.M && gk < p.K) ? a[g_ab + gm * p.K + gk] : 0.0;
    }
}

void fill_b(uint n0, uint k0) {
    for (uint e = gl_LocalInvocationID.x; e < BK * BN; e += THREADS) {
        uint n = e % BN, k = e / BN;
        uint gn = n0 + n, gk = k0 + k;
        Bs[k * BN + n] = (gn < p.N && gk < p.K) ? b[g_bb + gk * p.N + gn] : 0.0;
    }
}

void store_c(uint m, uint n, float v) {
    o[g_ob + m * p.N + n] = v;
}

#include "gemm_loop.glsl"

void main() {
    uint z = gl_WorkGroupID.z;
    g_ab = p.off_a + z * p.M * p.K;
    g_bb = p.off_b + z * p.K * p.N;
    g_ob = p.off_o + z * p.M * p.N;
    gemm(gl_WorkGroupID.y * BM, gl_WorkGroupID.x * BN, p.M, p.N, p.K);
}
