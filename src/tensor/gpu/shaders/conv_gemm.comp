#version 450
// 2-D convolution as an implicit matrix product per (image, group): C[oc][pixel] =
// sum over k = (ci, ky, kx) of W[oc][k] X[k][pixel], the input patch read in place (zero padding),
// then bias, SiLU and the residual sum.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "gemm_decl.glsl"
#define CONV_SPEC_BASE GPU_SPEC_GEMM_COUNT
#include "conv_constants.glsl"

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Wt { float w[]; };
layout(std430, binding = 2) readonly buffer Bias { float bias[]; };
layout(std430, binding = 3) readonly buffer R { float res[]; };
layout(std430, binding = 4) writeonly buffer O { float o[]; };
layout(push_constant, std430) uniform P {
    uint C, H, W, OH, OW, Cg, Og, G;
    uint off_x, off_w, off_b, off_r, off_o;
} p;

uint g_K, g_N, g_xb, g_wb, g_ob, g_oc0;

void fill_a(uint m0, uint k0) {
    for (uint e = gl_LocalInvocationID.x; e < BM * BK; e += THREADS) {
        uint k = e % BK, m = e / BK;
        uint gm = m0 + m, gk = k0 + k;
        As[k * BM + m] = (gm < p.Og && gk < g_K) ? w[g_wb + gm * g_K + gk] : 0.0;
    }
}

// The patch origin of this invocation's pixel column, when every invocation keeps one column of
// the B slice (THREADS a multiple of BN); the general path recomputes it per value.
const bool FIXED_COLUMN = (THREADS % BN) == 0;
int g_iy0, g_ix0;
bool g_column_valid;

void fill_b(uint n0, uint k0) {
    if (FIXED_COLUMN) {
        uint n = gl_LocalInvocationID.x % BN;
        for (uint k = gl_LocalInvocationID.x / BN; k < BK; k += THREADS / BN) {
            uint gk = k0 + k;
            float v = 0.0;
            if (g_column_valid && gk < g_K) {
                uint ci = gk / (KH * KW), r = gk % (KH * KW);
                int iy = g_iy0 + int((r / KW) * DH), ix = g_ix0 + int((r % KW) * DW);
                if (iy >= 0 && iy < int(p.H) && ix >= 0 && ix < int(p.W))
                    v = x[g_xb + (ci * p.H + uint(iy)) * p.W + uint(ix)];
            }
            Bs[k * BN + n] = v;
        }
        return;
    }
    for (uint e = gl_LocalInvocationID.x; e < BK * BN; e += THREADS) {
        uint n = e % BN, k = e / BN;
        uint gn = n0 + n, gk = k0 + k;
        float v = 0.0;
        if (gn < g_N && gk < g_K) {
            uint ci = gk / (KH * KW), r = gk % (KH * KW);
            uint ky = r / KW, kx = r % KW;
            uint oy = gn / p.OW, ox = gn % p.OW;
            int iy = int(oy * SH + ky * DH) - int(PH);
            int ix = int(ox * SW + kx * DW) - int(PW);
            if (iy >= 0 && iy < int(p.H) && ix >= 0 && ix < int(p.W))
                v = x[g_xb + (ci * p.H + uint(iy)) * p.W + uint(ix)];
        }
        Bs[k * BN + n] = v;
    }
}

void store_c(uint m, uint n, float v) {
    uint oc = g_oc0 + m;
    if (HAS_BIAS) v += bias[p.off_b + oc];
    if (SILU) v = v * vsigmoid(v);
    uint idx = g_ob + m * g_N + n;
    if (RES) v = res[p.off_r + idx] + v;
    o[p.off_o + idx] = v;
}

#include "gemm_loop.glsl"

void main() {
    uint z = gl_WorkGroupID.z;
    uint b = z / p.G, g = z % p.G;
    g_K = p.Cg * KH * KW;
    g_N = p.OH * p.OW;
    g_xb = p.off_x + (b * p.C + g * p.Cg) * p.H * p.W;
    g_wb = p.off_w + g * p.Og * g_K;
    g_oc0 = g * p.Og;
    g_ob = (b * p.G * p.Og + g_oc0) * g_N;
    uint gn = gl_WorkGroupID.x * BN + gl_LocalInvocationID.x % BN;
    g_column_valid = gn < g_N;
    g_iy0 = int((gn / p.OW) * SH) - int(PH);
    g_ix0 = int((gn % p.OW) * SW) - int(PW);
    gemm(gl_WorkGroupID.y * BM, gl_WorkGroupID.x * BN, p.Og, g_N, g_K);
}
