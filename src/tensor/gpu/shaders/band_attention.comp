#version 450
// Banded self-attention straight from the qkv map [1, 3 D heads, H, W] (per head: D query, D key,
// D value channels): one invocation per query
// keeps its query, output and running softmax in registers while the band's keys and values pass
// through shared memory a tile at a time; the logits are never stored.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_ATTENTION_QB) in;
layout(constant_id = GPU_SPEC_ATTENTION_QB) const uint QB = 64;     // queries per workgroup
layout(constant_id = GPU_SPEC_ATTENTION_KT) const uint KT = 32;     // keys per tile
layout(constant_id = GPU_SPEC_ATTENTION_D) const uint D = 32;       // channels per head
layout(constant_id = GPU_SPEC_ATTENTION_SCALE) const float SCALE = 1.0; // the logit scale

layout(std430, binding = 0) readonly buffer I { float qkv[]; };
layout(std430, binding = 1) writeonly buffer O { float att[]; };
layout(push_constant, std430) uniform P {
    uint hw, len, off_in, off_out;
} p;

shared float Ks[D * KT]; // [c][j]
shared float Vs[KT * D]; // [j][c]

void main() {
    uint tid = gl_LocalInvocationID.x;
    uint band = gl_WorkGroupID.y, head = gl_WorkGroupID.z;
    uint t0 = band * p.len;
    uint qi = gl_WorkGroupID.x * QB + tid;
    bool valid = qi < p.len;
    uint token = t0 + min(qi, p.len - 1);
    uint qbase = p.off_in + head * 3 * D * p.hw;
    uint kbase = qbase + D * p.hw, vbase = qbase + 2 * D * p.hw;

    float q[D], acc[D];
    for (uint c = 0; c < D; ++c) {
        q[c] = qkv[qbase + c * p.hw + token];
        acc[c] = 0.0;
    }
    float m = -1.0 / 0.0, l = 0.0;
    for (uint j0 = 0; j0 < p.len; j0 += KT) {
        barrier();
        for (uint e = tid; e < D * KT; e += QB) {
            uint j = e % KT, c = e / KT;
            uint key = j0 + j;
            bool in_band = key < p.len;
            Ks[c * KT + j] = in_band ? qkv[kbase + c * p.hw + t0 + key] : 0.0;
            Vs[j * D + c] = in_band ? qkv[vbase + c * p.hw + t0 + key] : 0.0;
        }
        barrier();
        uint keys = min(KT, p.len - j0);
        float s[KT];
        float tmax = -1.0 / 0.0;
        for (uint j = 0; j < KT; ++j) {
            float d = 0.0;
            for (uint c = 0; c < D; ++c)
                d = fma(q[c], Ks[c * KT + j], d);
            s[j] = j < keys ? d * SCALE : -1.0 / 0.0;
            tmax = max(tmax, s[j]);
        }
        float mn = max(m, tmax);
        float corr = vexp(m - mn);
        l *= corr;
        for (uint c = 0; c < D; ++c)
            acc[c] *= corr;
        for (uint j = 0; j < KT; ++j) {
            float pj = j < keys ? vexp(s[j] - mn) : 0.0;
            l += pj;
            for (uint c = 0; c < D; ++c)
                acc[c] = fma(pj, Vs[j * D + c], acc[c]);
        }
        m = mn;
    }
    if (valid) {
        float inv = 1.0 / l;
        uint obase = p.off_out + head * D * p.hw + t0 + qi;
        for (uint c = 0; c < D; ++c)
            att[obase + c * p.hw] = acc[c] * inv;
    }
}
