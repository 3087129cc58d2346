#version 450
// 2-D convolution with one input channel per group (depthwise), one invocation per output value,
// then bias, SiLU and the residual sum.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;
#define CONV_SPEC_BASE 0
#include "conv_constants.glsl"

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Wt { float w[]; };
layout(std430, binding = 2) readonly buffer Bias { float bias[]; };
layout(std430, binding = 3) readonly buffer R { float res[]; };
layout(std430, binding = 4) writeonly buffer O { float o[]; };
layout(push_constant, std430) uniform P {
    uint n, C, H, W, OH, OW, O, mult;
    uint off_x, off_w, off_b, off_r, off_o;
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint i = gl_GlobalInvocationID.x; i < p.n; i += step) {
        uint ox = i % p.OW, t = i / p.OW;
        uint oy = t % p.OH;
        t /= p.OH;
        uint oc = t % p.O, b = t / p.O;
        uint ic = oc / p.mult;
        uint xb = p.off_x + (b * p.C + ic) * p.H * p.W;
        uint wb = p.off_w + oc * KH * KW;
        float acc = 0.0;
        for (uint ky = 0; ky < KH; ++ky) {
            int iy = int(oy * SH + ky * DH) - int(PH);
            if (iy < 0 || iy >= int(p.H)) continue;
            for (uint kx = 0; kx < KW; ++kx) {
                int ix = int(ox * SW + kx * DW) - int(PW);
                if (ix < 0 || ix >= int(p.W)) continue;
                acc = fma(w[wb + ky * KW + kx], x[xb + uint(iy) * p.W + uint(ix)], acc);
            }
        }
        float v = acc;
        if (HAS_BIAS) v += bias[p.off_b + oc];
        if (SILU) v = v * vsigmoid(v);
        if (RES) v = res[p.off_r + i] + v;
        o[p.off_o + i] = v;
    }
}
