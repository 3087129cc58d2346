// 2-D convolution with its fused epilogue (bias, SiLU, residual): an implicit matrix product per
// image and group, or a direct kernel when each group has a single input channel (depthwise).
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail::gpu {

GT conv2d(const GT& x, const GT& w, const GT* bias, const Conv2dParams& p,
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
        const std::uint32_t geometry[] = {u32(kh),
                                          u32(kw),
                                          u32(p.stride[0]),
                                          u32(p.stride[1]),
                                          u32(p.padding[0]),
                                          u32(p.padding[1]),
                                          u32(p.dilation[0]),
                                          u32(p.dilation[1]),
                                          bias != nullptr,
                                          epilogue.silu,
                                          epilogue.residual.has_value()};
        if (cg == 1) {
            struct {
                std::uint32_t n, c, h, w, oh, ow, o, mult;
                std::uint32_t off_x, off_w, off_b, off_r, off_o;
            } pc{u32(n),  u32(c),    u32(h),    u32(wd),   u32(oh),   u32(ow),  u32(o),
                 u32(og), bx.offset, bw.offset, bb.offset, br.offset, bo.offset};
            r.dispatch(pipeline(st, Shader::conv_depthwise, 5, geometry), {bx, bw, bb, br, bo}, &pc,
                       sizeof pc, group_count(st, u32(n), 256));
        } else {
            const GemmTiles t = gemm_tiles(st);
            std::vector<std::uint32_t> spec{t.wg_m * t.wg_n, t.wg_m, t.wg_n, t.tm, t.tn, t.bk};
            spec.insert(spec.end(), std::begin(geometry), std::end(geometry));
            struct {
                std::uint32_t c, h, w, oh, ow, cg, og, g;
                std::uint32_t off_x, off_w, off_b, off_r, off_o;
            } pc{u32(c), u32(h),    u32(wd),   u32(oh),   u32(ow),   u32(cg),  u32(og),
                 u32(g), bx.offset, bw.offset, bb.offset, br.offset, bo.offset};
            r.dispatch(pipeline(st, Shader::conv_gemm, 5, spec), {bx, bw, bb, br, bo}, &pc,
                       sizeof pc, u32((oh * ow + t.bn() - 1) / t.bn()),
                       u32((og + t.bm() - 1) / t.bm()), u32(nb * g));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail::gpu
