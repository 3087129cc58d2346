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

// y += r, in place.
void add_epilogue(float* y, const float* r, std::int64_t n) {
#pragma omp parallel for simd schedule(static) if (worth_parallel(n))
    for (std::int64_t i = 0; i < n; ++i)
        y[i] += r[i];
}

// How a convolution's SiLU and residual are applied: by oneDNN's post-ops where it has a fast
// kernel for them, else by a pass of our own after it.
enum class Residual : std::int64_t {
    None,   // no residual
    Binary, // binary_add post-op reading the residual
    Sum,    // sum post-op into an output that starts as the residual's copy
    Own,    // added by our own pass
};

struct Epilogue {
    bool silu_post_op;
    Residual residual;
};

// The formulation a primitive was made with, read back from its post-ops.
Epilogue epilogue_of(const dnnl::convolution_forward::primitive_desc& pd, bool residual) {
    Epilogue ep{false, residual ? Residual::Own : Residual::None};
    // The post-ops are a weak reference into the attributes, which must outlive them.
    const dnnl::primitive_attr attr = pd.get_primitive_attr();
    const dnnl::post_ops ops = attr.get_post_ops();
    for (int i = 0; i < ops.len(); ++i) {
        const auto kind = ops.kind(i);
        if (kind == dnnl::primitive::kind::eltwise) ep.silu_post_op = true;
        if (kind == dnnl::primitive::kind::binary) ep.residual = Residual::Binary;
        if (kind == dnnl::primitive::kind::sum) ep.residual = Residual::Sum;
    }
    return ep;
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
        cache("convolution");
    const bool silu = epilogue.silu, residual = epilogue.residual.has_value();
    // 3x3 stride-1 layers take oneDNN's Winograd convolution where it has one for the shape: about
    // half the multiplications of the direct form, in float32 (the transforms' rounding stays far
    // inside what the network's results tolerate).
    const bool try_wino = kh == 3 && kw == 3 && p.stride[0] == 1 && p.stride[1] == 1 &&
                          p.dilation[0] == 1 && p.dilation[1] == 1 && g == 1;
    // io, when given, fixes the source and destination layouts (a binary post-op's operand needs a
    // layout when the primitive is made, so a first description without it tells the one oneDNN
    // picks for the output).
    auto describe = [&](bool wino, Epilogue ep, const dnnl::memory::desc* io) {
        const dnnl::memory::desc src_any({n, c, h, wd}, dt::f32, tag::any);
        const dnnl::memory::desc dst_any({n, o, oh, ow}, dt::f32, tag::any);
        const dnnl::memory::desc w_any =
            g == 1 ? dnnl::memory::desc({o, c, kh, kw}, dt::f32, tag::any)
                   : dnnl::memory::desc({g, o / g, c / g, kh, kw}, dt::f32, tag::any);
        const dnnl::memory::dims strides{p.stride[0], p.stride[1]};
        const dnnl::memory::dims dil{p.dilation[0] - 1, p.dilation[1] - 1};
        const dnnl::memory::dims pad{p.padding[0], p.padding[1]};
        const auto& src_d = io ? io[0] : src_any;
        const auto& dst_d = io ? io[1] : dst_any;
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // Never bf16 or other reduced arithmetic, whatever ONEDNN_DEFAULT_FPMATH_MODE says.
        attr.set_fpmath_mode(dnnl::fpmath_mode::strict);
        dnnl::post_ops ops;
        if (ep.silu_post_op) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
        if (ep.residual == Residual::Binary) ops.append_binary(dnnl::algorithm::binary_add, dst_d);
        if (ep.residual == Residual::Sum) ops.append_sum(1.0f);
        attr.set_post_ops(ops);
        const auto alg =
            wino ? dnnl::algorithm::convolution_winograd : dnnl::algorithm::convolution_direct;
        auto desc =
            bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, alg, src_d,
                                                   w_any, b_plain, dst_d, strides, dil, pad, pad)
                 : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, alg, src_d,
                                                   w_any, dst_d, strides, dil, pad, pad);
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
    auto is_ref = [](const dnnl::convolution_forward::primitive_desc& pd) {
        return std::string_view(pd.impl_info_str()).starts_with("ref");
    };
    // The first formulation that gets a fast kernel. A residual as a binary_add post-op reads it
    // in place (no copy into the output first), and below AVX-512 oneDNN has a fast kernel for
    // SiLU followed by a residual only in that form; a few shapes have one only for a sum, or for
    // neither. Winograd's post-ops hold neither the SiLU nor a binary operation.
    auto make = [&](bool wino) {
        const bool silu_op = silu && !wino;
        std::vector<Residual> tries{Residual::None};
        if (residual && wino) tries = {silu ? Residual::Own : Residual::Sum, Residual::Own};
        if (residual && !wino) tries = {Residual::Binary, Residual::Sum, Residual::Own};
        std::optional<dnnl::convolution_forward::primitive_desc> first;
        for (const Residual r : tries) {
            try {
                auto pd =
                    describe(wino, {silu_op, r == Residual::Binary ? Residual::None : r}, nullptr);
                if (r == Residual::Binary) {
                    const dnnl::memory::desc io[2] = {pd.src_desc(), pd.dst_desc()};
                    pd = describe(wino, {silu_op, r}, io);
                }
                if (!is_ref(pd)) return pd;
                if (!first) first = pd;
            } catch (const dnnl::error&) {
                // This formulation has no implementation at all; try the next.
            }
        }
        if (!first) throw dnnl::error(dnnl_unimplemented, "no convolution for this shape");
        // Nothing fast: the reference kernel of the first formulation is still right.
        return *first;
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
                good = !is_ref(make(true));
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
    const Epilogue ep = epilogue_of(e.pd, residual);

    const auto src = in_layout(x, e.pd.src_desc(), true);
    // A grouped weight is read as [g, o / g, c / g, kh, kw], which only its plain form can be;
    // oneDNN makes its Winograd form of a weight only from the plain layout.
    const auto wts = in_layout((g > 1 || wino) && w.storage()->blocked ? as_plain(w) : w,
                               e.pd.weights_desc(), true, &w_plain);
    const auto dst_desc = e.pd.dst_desc();
    const auto n_out = static_cast<std::int64_t>(dst_desc.get_size() / sizeof(float));
    float* out;
    auto result = new_blocked(out_shape, dst_desc, &out);
    // The residual in the output's layout (kept with it: the same map is often the input of the
    // pair's first layer, already converted for it).
    const auto r = residual ? in_layout(*epilogue.residual, dst_desc, true) : nullptr;
    if (ep.residual == Residual::Sum) parallel_copy(out, r->data, n_out);
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(e.pd.src_desc(), cpu_engine(), src->data)},
        {DNNL_ARG_WEIGHTS, dnnl::memory(e.pd.weights_desc(), cpu_engine(), wts->data)},
        {DNNL_ARG_DST, dnnl::memory(dst_desc, cpu_engine(), out)},
        {DNNL_ARG_SCRATCHPAD, thread_scratchpad(e.pd.scratchpad_desc())}};
    if (ep.residual == Residual::Binary)
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(ep.silu_post_op ? 1 : 0) | DNNL_ARG_SRC_1,
                     dnnl::memory(dst_desc, cpu_engine(), const_cast<float*>(r->data)));
    if (bias)
        args.emplace(DNNL_ARG_BIAS,
                     dnnl::memory(b_plain, cpu_engine(), const_cast<float*>(plain_data(*bias))));
    auto& stream = thread_stream();
    e.prim.execute(stream, args);
    stream.wait();
    // Zero padding lanes stay zero: silu(0) = 0, and the residual's padding is zero too.
    const float* own_r = ep.residual == Residual::Own ? r->data : nullptr;
    if (silu && !ep.silu_post_op)
        silu_epilogue(out, own_r, n_out);
    else if (own_r)
        add_epilogue(out, own_r, n_out);
    return result;
}

} // namespace vashtralen::detail
