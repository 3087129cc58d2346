#version 450
// out = f(x) element by element.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint OP = 0; // 0 x * s, 1 x / s, 2 sigmoid, 3 silu

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) writeonly buffer O { float o[]; };
layout(push_constant, std430) uniform P {
    uint n, off_x, off_o;
    float s;
} p;

void main() {
    uint step = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint i = gl_GlobalInvocationID.x; i < p.n; i += step) {
        float v = x[p.off_x + i];
        float r;
        if (OP == 0)
            r = v * p.s;
        else if (OP == 1)
            r = v / p.s;
        else if (OP == 2)
            r = vsigmoid(v);
        else
            r = v * vsigmoid(v);
        o[p.off_o + i] = r;
    }
}
