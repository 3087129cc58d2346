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
        const GemmTiles t = gemm_tiles(st);
        const Pipeline* pipe;
        if (cg == 1) {
            pipe = &pipeline(st, shaders::conv_depthwise, 5, geometry);
        } else {
            // The tiling's ids first, then the geometry's from GPU_SPEC_GEMM_COUNT on.
            std::array<std::uint32_t, GPU_SPEC_GEMM_COUNT + GPU_SPEC_CONV_COUNT> spec{};
            const auto tiles = t.spec();
            std::copy(tiles.begin(), tiles.end(), spec.begin());
            std::copy(geometry.begin(), geometry.end(), spec.begin() + GPU_SPEC_GEMM_COUNT);
            pipe = &pipeline(st, shaders::conv_gemm, 5, spec);
        }
        const View vx = view_of(x), vw = view_of(w), vo{out, 0};
        const View vb = bias ? view_of(*bias) : vx;
        const View vr = epilogue.residual ? view_of(*epilogue.residual) : vo;
        const std::int64_t hw = h * wd, npix = oh * ow, k = cg * kh * kw;

        // One piece: images [b0, b0 + bn) and, within each group, output channels [oc0, oc0 +
        // ocn) of groups [g0, g0 + gn); it binds exactly the values it reads and writes.
        auto piece = [&](std::int64_t b0, std::int64_t bn, std::int64_t g0, std::int64_t gn,
                         std::int64_t oc0, std::int64_t ocn) {
            const std::int64_t c_first = b0 * c + g0 * cg, o_first = b0 * o + g0 * og + oc0;
            const std::int64_t w_first = (g0 * og + oc0) * k;
            const std::int64_t x_len = ((bn - 1) * c + gn * cg) * hw;
            const std::int64_t o_len = ((bn - 1) * o + (gn - 1) * og + ocn) * npix;
            const Binding bx = r.bind(vx.buffer, vx.offset + c_first * hw, x_len);
            const Binding bw = r.bind(vw.buffer, vw.offset + w_first, gn * ocn * k);
            const Binding bo = r.bind(vo.buffer, vo.offset + o_first * npix, o_len);
            // Absent operands are bound to the input, which the shader then never reads.
            const Binding bb = bias ? r.bind(vb.buffer, vb.offset + g0 * og + oc0, gn * ocn) : bx;
            const Binding br =
                epilogue.residual ? r.bind(vr.buffer, vr.offset + o_first * npix, o_len) : bx;
            const std::int64_t pc_c = gn * cg, pc_o = gn * ocn;
            if (cg == 1) {
                const std::uint32_t count = u32(bn * pc_o * npix);
                const DepthwisePush pc{count,     u32(pc_c), u32(h),   u32(wd),   u32(oh),
                                       u32(ow),   u32(pc_o), u32(og),  bx.offset, bw.offset,
                                       bb.offset, br.offset, bo.offset};
                r.dispatch(*pipe, {bx, bw, bb, br, bo}, pc, group_count(st, count));
            } else {
                const ConvGemmPush pc{u32(pc_c), u32(h),    u32(wd),  u32(oh),   u32(ow),
                                      u32(cg),   u32(ocn),  u32(gn),  bx.offset, bw.offset,
                                      bb.offset, br.offset, bo.offset};
                r.dispatch(*pipe, {bx, bw, bb, br, bo}, pc, u32((npix + t.bn() - 1) / t.bn()),
                           u32((ocn + t.bm() - 1) / t.bm()), u32(bn * gn));
            }
        };
        const std::int64_t limit = piece_floats(st);
        if (std::max({c * hw, o * npix, o * k}) <= limit) {
            // Whole images.
            const std::int64_t step = items_per_piece(st, nb, std::max(c * hw, o * npix));
            for (std::int64_t b0 = 0; b0 < nb; b0 += step)
                piece(b0, std::min(step, nb - b0), 0, g, 0, og);
        } else if (cg == 1) {
            // Depthwise, one image at a time: blocks of groups, each with all its outputs.
            const std::int64_t gstep = items_per_piece(st, g, std::max({hw, og * npix, og * k}));
            for (std::int64_t b = 0; b < nb; ++b)
                for (std::int64_t g0 = 0; g0 < g; g0 += gstep)
                    piece(b, 1, g0, std::min(gstep, g - g0), 0, og);
        } else {
            // One image and group at a time, in blocks of output channels; a group's input
            // beyond a binding panics when bound.
            const std::int64_t step = items_per_piece(st, og, std::max(npix, k));
            for (std::int64_t b = 0; b < nb; ++b)
                for (std::int64_t gi = 0; gi < g; ++gi)
                    for (std::int64_t oc0 = 0; oc0 < og; oc0 += step)
                        piece(b, 1, gi, 1, oc0, std::min(step, og - oc0));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail
