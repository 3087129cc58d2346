// 2-D convolution with its fused epilogue (bias, SiLU, residual): an implicit matrix product per
// image and group, or a direct kernel when each group has a single input channel (depthwise).
#include "tensor/gpu/kernels.hpp"

VASHTRALEN_GPU_SHADER(conv_depthwise)
VASHTRALEN_GPU_SHADER(conv_gemm)

namespace vashtralen::detail {

using namespace gpu;

namespace {

// The push constants of conv_depthwise.comp.
struct DepthwisePush {
    std::uint32_t n, c, h, w, oh, ow, o, mult;
    std::uint32_t off_x, off_w, off_b, off_r, off_o;
};
// The push constants of conv_gemm.comp.
struct ConvGemmPush {
    std::uint32_t c, h, w, oh, ow, cg, og, g;
    std::uint32_t off_x, off_w, off_b, off_r, off_o;
};

} // namespace

GT Backend<Gpu>::conv2d(const GT& x, const GT& w, const GT* bias, const Conv2dParams& p,
                        const ConvEpilogue<Gpu>& epilogue, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::int64_t n = shape_numel(out_shape);
    const std::int64_t nb = x.shape()[0], c = x.shape()[1], h = x.shape()[2], wd = x.shape()[3];
    const std::int64_t o = w.shape()[0], kh = w.shape()[2], kw = w.shape()[3];
    const std::int64_t oh = out_shape[2], ow = out_shape[3], g = p.groups;
    const std::int64_t cg = c / g, og = o / g;
    if (n > 0) {
        const Binding bx = r.bind(x), bw = r.bind(w), bo = r.bind(out, 0, n);
        // Absent operands are bound to the input, which the shader then never reads.
        const Binding bb = bias ? r.bind(*bias) : bx;
        const Binding br = epilogue.residual ? r.bind(*epilogue.residual) : bx;
        std::array<std::uint32_t, GPU_SPEC_CONV_COUNT> geometry{};
        geometry[GPU_SPEC_CONV_KH] = u32(kh);
        geometry[GPU_SPEC_CONV_KW] = u32(kw);
        geometry[GPU_SPEC_CONV_SH] = u32(p.stride[0]);
        geometry[GPU_SPEC_CONV_SW] = u32(p.stride[1]);
        geometry[GPU_SPEC_CONV_PH] = u32(p.padding[0]);
        geometry[GPU_SPEC_CONV_PW] = u32(p.padding[1]);
        geometry[GPU_SPEC_CONV_DH] = u32(p.dilation[0]);
        geometry[GPU_SPEC_CONV_DW] = u32(p.dilation[1]);
        geometry[GPU_SPEC_CONV_HAS_BIAS] = bias != nullptr;
        geometry[GPU_SPEC_CONV_SILU] = epilogue.silu;
        geometry[GPU_SPEC_CONV_RES] = epilogue.residual.has_value();
        if (cg == 1) {
            const DepthwisePush pc{u32(n),    u32(c),    u32(h),   u32(wd),   u32(oh),
                                   u32(ow),   u32(o),    u32(og),  bx.offset, bw.offset,
                                   bb.offset, br.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::conv_depthwise, 5, geometry), {bx, bw, bb, br, bo}, pc,
                       group_count(st, u32(n)));
        } else {
            // The tiling's ids first, then the geometry's from GPU_SPEC_GEMM_COUNT on.
            const GemmTiles t = gemm_tiles(st);
            std::array<std::uint32_t, GPU_SPEC_GEMM_COUNT + GPU_SPEC_CONV_COUNT> spec{};
            const auto tiles = t.spec();
            std::copy(tiles.begin(), tiles.end(), spec.begin());
            std::copy(geometry.begin(), geometry.end(), spec.begin() + GPU_SPEC_GEMM_COUNT);
            const ConvGemmPush pc{u32(c),    u32(h),    u32(wd),  u32(oh),   u32(ow),
                                  u32(cg),   u32(og),   u32(g),   bx.offset, bw.offset,
                                  bb.offset, br.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::conv_gemm, 5, spec), {bx, bw, bb, br, bo}, pc,
                       u32((oh * ow + t.bn() - 1) / t.bn()), u32((og + t.bm() - 1) / t.bm()),
                       u32(nb * g));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail
