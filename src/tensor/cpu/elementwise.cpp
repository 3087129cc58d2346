#include "tensor/cpu/storage.hpp"
#include "tensor/cpu/vec_math.hpp"

#include <algorithm>
#include <cmath>

namespace vashtralen::detail {

namespace {

enum class BinOp { Add, Sub, Mul };

template <BinOp op>
inline float apply(float a, float b) {
    if constexpr (op == BinOp::Add)
        return a + b;
    else if constexpr (op == BinOp::Sub)
        return a - b;
    else
        return a * b;
}

// Per-channel operand of a [1, C, H, W] map: shape [1, C, 1, 1] or [C, 1, 1].
bool is_channel_vector(const Shape& s, std::int64_t c) {
    if (s.size() == 4) return s[0] == 1 && s[1] == c && s[2] == 1 && s[3] == 1;
    if (s.size() == 3) return s[0] == c && s[1] == 1 && s[2] == 1;
    return false;
}

template <BinOp op>
void flat(float* out, const float* a, const float* b, std::int64_t n) {
    if (worth_parallel(n)) {
#pragma omp parallel for simd schedule(static)
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = apply<op>(a[i], b[i]);
    } else {
#pragma omp simd
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = apply<op>(a[i], b[i]);
    }
}

// a (channel-blocked, N = 1) op per-channel vector v, or v op a when vector_left.
template <BinOp op>
CpuTensor channel_broadcast_blocked(const CpuTensor& a, const float* v, bool vector_left) {
    const CpuStorage& st = *a.storage();
    const std::int64_t bs = channel_block(st.desc);
    const std::int64_t c = a.shape()[1], hw = a.shape()[2] * a.shape()[3];
    const std::int64_t blocks = (c + bs - 1) / bs;
    float* out;
    auto result = new_blocked(a.shape(), st.desc, &out);
    const float* src = st.data;
#pragma omp parallel for schedule(static) if (worth_parallel(blocks * hw * bs))
    for (std::int64_t blk = 0; blk < blocks; ++blk) {
        float lane[16];
        for (std::int64_t l = 0; l < bs; ++l) {
            const std::int64_t ch = blk * bs + l;
            lane[l] = ch < c ? v[ch] : 0.0f;
        }
        const float* s = src + blk * hw * bs;
        float* o = out + blk * hw * bs;
        // One copy of the pixel loop per block size, so that its lanes are a fixed-width vector.
        auto pixels = [&]<int kLanes>() {
            for (std::int64_t p = 0; p < hw; ++p) {
#pragma omp simd
                for (int l = 0; l < kLanes; ++l)
                    o[p * kLanes + l] = vector_left ? apply<op>(lane[l], s[p * kLanes + l])
                                                    : apply<op>(s[p * kLanes + l], lane[l]);
            }
        };
        if (bs == 16)
            pixels.template operator()<16>();
        else if (bs == 8)
            pixels.template operator()<8>();
        else
            pixels.template operator()<4>();
    }
    return result;
}

// a (dense channels-last) op per-channel vector v, or v op a when vector_left.
template <BinOp op>
CpuTensor channel_broadcast_nhwc(const CpuTensor& a, const float* v, bool vector_left) {
    const CpuStorage& st = *a.storage();
    const std::int64_t c = a.shape()[1];
    const std::int64_t pixels = a.shape()[0] * a.shape()[2] * a.shape()[3];
    float* out;
    auto result = new_blocked(a.shape(), st.desc, &out);
    const float* src = st.data;
#pragma omp parallel for schedule(static) if (worth_parallel(pixels * c))
    for (std::int64_t p = 0; p < pixels; ++p) {
        const float* s = src + p * c;
        float* o = out + p * c;
#pragma omp simd
        for (std::int64_t l = 0; l < c; ++l)
            o[l] = vector_left ? apply<op>(v[l], s[l]) : apply<op>(s[l], v[l]);
    }
    return result;
}

// The layout's buffer holds nothing but this tensor's elements (and zero padding).
bool dense_layout(const CpuTensor& x) {
    const CpuStorage& st = *x.storage();
    if (!st.blocked) return true;
    if (channel_block(st.desc)) return true;
    auto cl = channels_last(x);
    return cl && cl->dense();
}

bool dense_nhwc(const CpuTensor& x) {
    auto cl = channels_last(x);
    return cl && cl->dense();
}

template <BinOp op>
CpuTensor binary(const CpuTensor& a, const CpuTensor& b, const Shape& sho) {
    const CpuStorage& sa = *a.storage();
    const CpuStorage& sb = *b.storage();

    // Same oneDNN layout: the padding lanes (zeros) stay zero for add, sub and mul.
    if (sa.blocked && sb.blocked && a.shape() == b.shape() && sa.desc == sb.desc &&
        dense_layout(a)) {
        float* out;
        auto result = new_blocked(a.shape(), sa.desc, &out);
        flat<op>(out, sa.data, sb.data, sa.capacity);
        return result;
    }
    if (dense_nhwc(a) && is_channel_vector(b.shape(), a.shape()[1]) && a.shape()[0] == 1)
        return channel_broadcast_nhwc<op>(a, plain_data(b), false);
    if (dense_nhwc(b) && is_channel_vector(a.shape(), b.shape()[1]) && b.shape()[0] == 1)
        return channel_broadcast_nhwc<op>(b, plain_data(a), true);
    if (sa.blocked && channel_block(sa.desc) && a.shape()[0] == 1 &&
        is_channel_vector(b.shape(), a.shape()[1]))
        return channel_broadcast_blocked<op>(a, plain_data(b), false);
    if (sb.blocked && channel_block(sb.desc) && b.shape()[0] == 1 &&
        is_channel_vector(a.shape(), b.shape()[1]))
        return channel_broadcast_blocked<op>(b, plain_data(a), true);

    const float* pa = plain_data(a);
    const float* pb = plain_data(b);
    if (a.shape() == b.shape()) {
        float* out;
        auto result = new_plain(a.shape(), &out);
        flat<op>(out, pa, pb, a.numel());
        return result;
    }

    // General numpy broadcasting.
    const std::size_t rank = std::max(a.shape().size(), b.shape().size());
    const auto stra = broadcast_strides(a.shape(), rank), strb = broadcast_strides(b.shape(), rank);
    float* out;
    auto result = new_plain(sho, &out);
    const std::int64_t inner = rank ? sho[rank - 1] : 1;
    const std::int64_t outer = inner ? shape_numel(sho) / inner : 0;
    const std::int64_t ia = rank ? stra[rank - 1] : 0, ib = rank ? strb[rank - 1] : 0;
#pragma omp parallel for schedule(static) if (worth_parallel(outer * inner))
    for (std::int64_t o = 0; o < outer; ++o) {
        std::int64_t rem = o, offa = 0, offb = 0;
        for (std::size_t d = rank - 1; d-- > 0;) {
            const std::int64_t idx = rem % sho[d];
            rem /= sho[d];
            offa += idx * stra[d];
            offb += idx * strb[d];
        }
        float* dst = out + o * inner;
        for (std::int64_t i = 0; i < inner; ++i)
            dst[i] = apply<op>(pa[offa + i * ia], pb[offb + i * ib]);
    }
    return result;
}

// Unary map; keep_layout when f(0) == 0 so a blocked layout's zero padding stays zero.
template <class F>
CpuTensor unary(const CpuTensor& x, bool zero_preserving, F f) {
    const CpuStorage& st = *x.storage();
    float* out;
    CpuTensor result;
    const float* src;
    std::int64_t n;
    if (st.blocked && dense_layout(x) && (zero_preserving || dense_nhwc(x))) {
        result = new_blocked(x.shape(), st.desc, &out);
        src = st.data;
        n = st.capacity;
    } else if (st.blocked && channel_block(st.desc) && x.shape()[1] % channel_block(st.desc) == 0 &&
               x.shape()[0] == 1) {
        result = new_blocked(x.shape(), st.desc, &out);
        src = st.data;
        n = st.capacity;
    } else {
        src = plain_data(x);
        result = new_plain(x.shape(), &out);
        n = x.numel();
    }
    if (worth_parallel(n)) {
#pragma omp parallel for simd schedule(static)
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(src[i]);
    } else {
#pragma omp simd
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = f(src[i]);
    }
    return result;
}

} // namespace

CpuTensor Backend<Cpu>::add(const CpuTensor& a, const CpuTensor& b, const Shape& out_shape) {
    return binary<BinOp::Add>(a, b, out_shape);
}
CpuTensor Backend<Cpu>::sub(const CpuTensor& a, const CpuTensor& b, const Shape& out_shape) {
    return binary<BinOp::Sub>(a, b, out_shape);
}
CpuTensor Backend<Cpu>::mul(const CpuTensor& a, const CpuTensor& b, const Shape& out_shape) {
    return binary<BinOp::Mul>(a, b, out_shape);
}
CpuTensor Backend<Cpu>::mul_scalar(const CpuTensor& x, float s) {
    return unary(x, std::isfinite(s), [s](float v) { return v * s; });
}
CpuTensor Backend<Cpu>::div_scalar(const CpuTensor& x, float s) {
    return unary(x, s != 0 && !std::isnan(s), [s](float v) { return v / s; });
}
CpuTensor Backend<Cpu>::sigmoid(const CpuTensor& x) {
    return unary(x, false, [](float v) { return vsigmoid(v); });
}
CpuTensor Backend<Cpu>::silu(const CpuTensor& x) {
    return unary(x, true, [](float v) { return vsilu(v); });
}

} // namespace vashtralen::detail
