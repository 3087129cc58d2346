#version 450
// out = f(x) element by element.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x_id = GPU_SPEC_GROUP_SIZE) in;
layout(constant_id = GPU_SPEC_OP) const uint OP = GPU_UNARY_MUL_SCALAR;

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
        if (OP == GPU_UNARY_MUL_SCALAR)
            r = v * p.s;
        else if (OP == GPU_UNARY_DIV_SCALAR)
            r = v / p.s;
        else if (OP == GPU_UNARY_SIGMOID)
            r = vsigmoid(v);
        else
            r = v * vsigmoid(v);
        o[p.off_o + i] = r;
    }
}
