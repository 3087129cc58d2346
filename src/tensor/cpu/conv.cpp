#include "tensor/cpu/primitive_cache.hpp"
#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <omp.h>
#include <string_view>

namespace vashtralen::detail {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// y = silu(y), or y = r + silu(y) with a residual r, in place.
void silu_epilogue(float* y, const float* r, std::int64_t n) {
    constexpr std::int64_t kChunk = 1 << 14;
    const std::int64_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(static) if (worth_parallel(n))
    for (std::int64_t k = 0; k < chunks; ++k) {
        const std::int64_t b = k * kChunk, e = std::min(n, b + kChunk);
        silu_span(y + b, r ? r + b : nullptr, e - b);
    }
}

} // namespace

CpuTensor Backend<Cpu>::conv2d(const CpuTensor& x, const CpuTensor& w, const CpuTensor* bias,
                               const Conv2dParams& p, const ConvEpilogue<Cpu>& epilogue,
                               const Shape& out_shape) {
    const Shape& xs = x.shape();
    const Shape& ws = w.shape();
    const std::int64_t g = p.groups;
    const std::int64_t n = xs[0], c = xs[1], h = xs[2], wd = xs[3];
    const std::int64_t o = ws[0], kh = ws[2], kw = ws[3];
    const std::int64_t oh = out_shape[2], ow = out_shape[3];

    const dnnl::memory::desc w_plain =
        g == 1 ? dnnl::memory::desc({o, c, kh, kw}, dt::f32, tag::oihw)
               : dnnl::memory::desc({g, o / g, c / g, kh, kw}, dt::f32, tag::goihw);
    const dnnl::memory::desc b_plain({o}, dt::f32, tag::x);

    static PrimitiveCache<dnnl::convolution_forward, dnnl::convolution_forward::primitive_desc>
        cache;
    const bool silu = epilogue.silu, residual = epilogue.residual.has_value();
    // 3x3 stride-1 layers take oneDNN's Winograd convolution where it has one for the shape: about
    // half the multiplications of the direct form, in float32 (the transforms' rounding stays far
    // inside what the network's results tolerate). It runs in nChw16c, and its post-ops cannot
    // hold the SiLU, which then follows in a pass of our own.
    const bool try_wino = kh == 3 && kw == 3 && p.stride[0] == 1 && p.stride[1] == 1 &&
                          p.dilation[0] == 1 && p.dilation[1] == 1 && g == 1;
    auto make = [&](bool wino) {
        const tag t = wino ? tag::nChw16c : tag::any;
        const dnnl::memory::desc src_any({n, c, h, wd}, dt::f32, t);
        const dnnl::memory::desc dst_any({n, o, oh, ow}, dt::f32, t);
        const dnnl::memory::desc w_any =
            g == 1 ? dnnl::memory::desc({o, c, kh, kw}, dt::f32, tag::any)
                   : dnnl::memory::desc({g, o / g, c / g, kh, kw}, dt::f32, tag::any);
        const dnnl::memory::dims strides{p.stride[0], p.stride[1]};
        const dnnl::memory::dims dil{p.dilation[0] - 1, p.dilation[1] - 1};
        const dnnl::memory::dims pad{p.padding[0], p.padding[1]};
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // Never bf16 or other reduced arithmetic, whatever ONEDNN_DEFAULT_FPMATH_MODE says.
        attr.set_fpmath_mode(dnnl::fpmath_mode::strict);
        dnnl::post_ops ops;
        if (!wino) {
            if (silu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
            if (residual) ops.append_sum(1.0f);
        } else if (residual && !silu) {
            ops.append_sum(1.0f);
        }
        attr.set_post_ops(ops);
        const auto alg =
            wino ? dnnl::algorithm::convolution_winograd : dnnl::algorithm::convolution_direct;
        auto desc =
            bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, alg, src_any,
                                                   w_any, b_plain, dst_any, strides, dil, pad, pad)
                 : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, alg, src_any,
                                                   w_any, dst_any, strides, dil, pad, pad);
        auto pd = dnnl::convolution_forward::primitive_desc(desc, attr, cpu_engine());
        if (!wino) return pd;
        // Where oneDNN has both, it lists its F(2,3) Winograd form before F(4,3), which needs
        // about half as many multiplications per output and is the faster one here.
        do {
            if (std::string_view(pd.impl_info_str()).find("wino_4x3") != std::string_view::npos)
                return pd;
        } while (pd.next_impl());
        return dnnl::convolution_forward::primitive_desc(desc, attr, cpu_engine());
    };
    // Whether oneDNN has a Winograd form for this shape, asked once per shape.
    bool wino = false;
    if (try_wino) {
        static std::mutex m;
        static std::map<std::vector<std::int64_t>, bool> ok;
        std::vector<std::int64_t> k{
            n, c, h, wd, o, p.padding[0], p.padding[1], bias != nullptr, silu, residual};
        std::lock_guard lock(m);
        auto it = ok.find(k);
        if (it == ok.end()) {
            bool good = true;
            try {
                make(true);
            } catch (const dnnl::error&) {
                good = false;
            }
            it = ok.emplace(k, good).first;
        }
        wino = it->second;
    }
    auto e = cache.get({n, c, h, wd, o, kh, kw, p.stride[0], p.stride[1], p.padding[0],
                        p.padding[1], p.dilation[0], p.dilation[1], g, bias != nullptr, silu,
                        residual, omp_get_max_threads(), wino},
                       [&] { return make(wino); });

    const auto src = in_layout(x, e.pd.src_desc(), true);
    // A grouped weight is read as [g, o / g, c / g, kh, kw], which only its plain form can be;
    // oneDNN makes its Winograd form of a weight only from the plain layout.
    const auto wts = in_layout((g > 1 || wino) && w.storage()->blocked ? as_plain(w) : w,
                               e.pd.weights_desc(), true, &w_plain);
    const auto dst_desc = e.pd.dst_desc();
    float* out;
    auto result = new_blocked(out_shape, dst_desc, &out);
    const bool own_epilogue = wino && silu;
    if (residual && !own_epilogue) {
        const CpuTensor& r = *epilogue.residual;
        const CpuStorage& rs = *r.storage();
        if (rs.blocked && rs.desc == dst_desc) {
            parallel_copy(out, rs.data,
                          static_cast<std::int64_t>(dst_desc.get_size() / sizeof(float)));
        } else {
            const auto rd = rs.blocked ? rs.desc : plain_desc(r.shape());
            reorder(dnnl::memory(rd, cpu_engine(), rs.data),
                    dnnl::memory(dst_desc, cpu_engine(), out));
        }
    }
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(e.pd.src_desc(), cpu_engine(), src->data)},
        {DNNL_ARG_WEIGHTS, dnnl::memory(e.pd.weights_desc(), cpu_engine(), wts->data)},
        {DNNL_ARG_DST, dnnl::memory(dst_desc, cpu_engine(), out)},
        {DNNL_ARG_SCRATCHPAD, thread_scratchpad(e.pd.scratchpad_desc())}};
    if (bias)
        args.emplace(DNNL_ARG_BIAS,
                     dnnl::memory(b_plain, cpu_engine(), const_cast<float*>(plain_data(*bias))));
    auto& stream = thread_stream();
    e.prim.execute(stream, args);
    stream.wait();
    if (own_epilogue) {
        const auto n_out = static_cast<std::int64_t>(dst_desc.get_size() / sizeof(float));
        // The residual in the output's layout (kept with it: the same map is often the input of
        // the pair's first layer, already converted for it).
        const auto r = residual ? in_layout(*epilogue.residual, dst_desc, true) : nullptr;
        silu_epilogue(out, r ? r->data : nullptr, n_out);
    }
    return result;
}

} // namespace vashtralen::detail
