#include "tensor/cpu/storage.hpp"

#include <algorithm>
#include <cstring>

namespace vashtralen::detail {

CpuTensor Backend<Cpu>::narrow(const CpuTensor& x, std::int64_t d, std::int64_t start,
                               std::int64_t length, const Shape& out_shape) {
    const std::int64_t extent = x.shape()[d];
    const CpuStorage& st = *x.storage();

    // A channel range of a batch-1 channel-blocked map that starts at a block boundary is one
    // contiguous run of blocks; it is a view when it ends at a block boundary or at the end (whose
    // padding is the parent's zero padding).
    if (const std::int64_t bs = st.blocked ? channel_block(st.desc) : 0;
        bs && d == 1 && x.shape()[0] == 1 && start % bs == 0 &&
        (length % bs == 0 || start + length == extent) && length > 0) {
        const std::int64_t hw = x.shape()[2] * x.shape()[3];
        return blocked_view(out_shape,
                            channel_blocked_desc(1, length, x.shape()[2], x.shape()[3], bs),
                            st.owner, st.data + (start / bs) * hw * bs);
    }

    // A channel range of a channels-last map is a strided view.
    if (d == 1 && length > 0) {
        if (auto cl = channels_last(x)) {
            return blocked_view(out_shape,
                                nhwc_view_desc(cl->n, length, cl->h, cl->w, cl->pixel, cl->batch),
                                st.owner, st.data + start);
        }
    }

    const float* src = plain_data(x);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    if (outer == 1 && !st.blocked) {
        return plain_view(out_shape, st.owner, st.data + start * inner, length * inner);
    }
    if (outer == 1) {
        // A contiguous range of the cached plain copy.
        CpuTensor p = as_plain(x);
        const CpuStorage& ps = *p.storage();
        return plain_view(out_shape, ps.owner, ps.data + start * inner, length * inner);
    }
    float* out;
    auto result = new_plain(out_shape, &out);
    const std::int64_t run = length * inner;
#pragma omp parallel for schedule(static) if (worth_parallel(outer * run))
    for (std::int64_t o = 0; o < outer; ++o)
        std::memcpy(out + o * run, src + (o * extent + start) * inner,
                    static_cast<std::size_t>(run) * sizeof(float));
    return result;
}

CpuTensor Backend<Cpu>::reshape(const CpuTensor& x, const Shape& out_shape) {
    CpuTensor p = as_plain(x);
    const CpuStorage& ps = *p.storage();
    return plain_view(out_shape, ps.owner, ps.data, ps.capacity);
}

CpuTensor Backend<Cpu>::permute(const CpuTensor& x, const std::vector<int>& axes,
                                const Shape& out_shape) {
    const std::size_t r = x.shape().size();
    const float* src = plain_data(x);
    const auto in_stride = row_major_strides(x.shape());
    std::vector<std::int64_t> src_stride(r);
    for (std::size_t i = 0; i < r; ++i)
        src_stride[i] = in_stride[axes[i]];
    float* out;
    auto result = new_plain(out_shape, &out);
    const std::int64_t n = shape_numel(out_shape);
    if (n == 0) return result;
    const std::int64_t inner = out_shape[r - 1];
    const std::int64_t is = src_stride[r - 1];
    const std::int64_t outer = n / inner;
#pragma omp parallel for schedule(static) if (worth_parallel(n))
    for (std::int64_t o = 0; o < outer; ++o) {
        std::int64_t rem = o, off = 0;
        for (std::size_t d = r - 1; d-- > 0;) {
            off += (rem % out_shape[d]) * src_stride[d];
            rem /= out_shape[d];
        }
        float* dst = out + o * inner;
        for (std::int64_t i = 0; i < inner; ++i)
            dst[i] = src[off + i * is];
    }
    return result;
}

CpuTensor Backend<Cpu>::cat(const std::vector<CpuTensor>& xs, std::int64_t d,
                            const Shape& out_shape) {
    const Shape& first = xs[0].shape();
    const std::int64_t total = out_shape[d];

    // Channel concatenation where a piece is channels-last: the result is a dense channels-last
    // map (the layout convolutions take), made of one run per piece and pixel.
    bool any_cl = d == 1 && first.size() == 4;
    if (any_cl) {
        any_cl = false;
        for (const auto& x : xs)
            any_cl = any_cl || channels_last(x).has_value();
    }
    if (any_cl) {
        const std::int64_t nb = first[0], h = first[2], w = first[3], hw = h * w;
        // Views of one buffer whose channel ranges follow each other are put back without a copy.
        auto cl0 = channels_last(xs[0]);
        bool adjacent = cl0.has_value();
        for (std::size_t i = 0; adjacent && i + 1 < xs.size(); ++i) {
            auto a = channels_last(xs[i]), b = channels_last(xs[i + 1]);
            adjacent = a && b && a->pixel == b->pixel && a->batch == b->batch &&
                       xs[i].storage()->owner == xs[i + 1].storage()->owner &&
                       xs[i].storage()->data + a->c == xs[i + 1].storage()->data;
        }
        if (adjacent && total <= cl0->pixel)
            return blocked_view(out_shape, nhwc_view_desc(nb, total, h, w, cl0->pixel, cl0->batch),
                                xs[0].storage()->owner, xs[0].storage()->data);
        struct Piece {
            std::shared_ptr<const CpuStorage> keep;
            const float* data;
            std::int64_t c, pixel, batch;
        };
        std::vector<Piece> pieces;
        for (const auto& x : xs) {
            if (auto cl = channels_last(x)) {
                pieces.push_back({x.storage(), x.storage()->data, cl->c, cl->pixel, cl->batch});
            } else {
                auto conv = in_layout(x, nhwc_desc(nb, x.shape()[1], h, w), true);
                pieces.push_back({conv, conv->data, x.shape()[1], x.shape()[1], hw * x.shape()[1]});
            }
        }
        float* out;
        auto result = new_blocked(out_shape, nhwc_desc(nb, total, h, w), &out);
        const std::int64_t pixels = nb * hw;
#pragma omp parallel for schedule(static) if (worth_parallel(pixels * total))
        for (std::int64_t px = 0; px < pixels; ++px) {
            const std::int64_t b = px / hw, p = px % hw;
            float* o = out + px * total;
            for (const auto& pc : pieces) {
                std::memcpy(o, pc.data + b * pc.batch + p * pc.pixel,
                            static_cast<std::size_t>(pc.c) * sizeof(float));
                o += pc.c;
            }
        }
        return result;
    }

    // Channel concatenation of batch-1 maps blocked alike: every piece but the last a whole
    // number of blocks, so each piece is one contiguous run of the result.
    const std::int64_t bs = xs[0].storage()->blocked ? channel_block(xs[0].storage()->desc) : 0;
    bool blocked = bs && d == 1 && first.size() == 4 && first[0] == 1;
    for (std::size_t i = 0; blocked && i < xs.size(); ++i) {
        const CpuStorage& st = *xs[i].storage();
        blocked = st.blocked && channel_block(st.desc) == bs &&
                  (i + 1 == xs.size() || xs[i].shape()[1] % bs == 0);
    }
    if (blocked) {
        const std::int64_t hw = first[2] * first[3];
        const auto desc = channel_blocked_desc(1, total, first[2], first[3], bs);
        // Pieces already adjacent in one buffer (a split put back together) need no copy.
        bool adjacent = true;
        for (std::size_t i = 0; adjacent && i + 1 < xs.size(); ++i) {
            const CpuStorage& a = *xs[i].storage();
            const CpuStorage& b = *xs[i + 1].storage();
            adjacent = a.owner == b.owner && a.data + xs[i].shape()[1] * hw == b.data;
        }
        if (adjacent)
            return blocked_view(out_shape, desc, xs[0].storage()->owner, xs[0].storage()->data);
        float* out;
        auto result = new_blocked(out_shape, desc, &out);
        std::int64_t at = 0;
        for (const auto& x : xs) {
            const CpuStorage& st = *x.storage();
            const std::int64_t n = (x.shape()[1] + bs - 1) / bs * bs * hw;
            parallel_copy(out + at, st.data, n);
            at += n;
        }
        return result;
    }

    float* out;
    auto result = new_plain(out_shape, &out);
    const auto [outer, inner] = outer_inner(out_shape, d);
    std::int64_t at = 0;
    for (const auto& x : xs) {
        const float* src = plain_data(x);
        const std::int64_t run = x.shape()[d] * inner;
        const std::int64_t row = total * inner;
        if (outer == 1) {
            parallel_copy(out + at, src, run);
        } else {
#pragma omp parallel for schedule(static) if (worth_parallel(outer * run))
            for (std::int64_t o = 0; o < outer; ++o)
                std::memcpy(out + o * row + at, src + o * run,
                            static_cast<std::size_t>(run) * sizeof(float));
        }
        at += run;
    }
    return result;
}

CpuTensor Backend<Cpu>::upsample_nearest2x(const CpuTensor& x, const Shape& out_shape) {
    const std::int64_t n = x.shape()[0], c = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
    const CpuStorage& st = *x.storage();
    if (const std::int64_t bs = st.blocked ? channel_block(st.desc) : 0) {
        float* out;
        auto result = new_blocked(out_shape, channel_blocked_desc(n, c, 2 * h, 2 * w, bs), &out);
        const std::int64_t planes = n * ((c + bs - 1) / bs);
        const float* src = st.data;
        const auto px = static_cast<std::size_t>(bs) * sizeof(float);
#pragma omp parallel for collapse(2) schedule(static) if (worth_parallel(planes * h * w * 4 * bs))
        for (std::int64_t p = 0; p < planes; ++p)
            for (std::int64_t i = 0; i < 2 * h; ++i) {
                const float* s = src + (p * h * w + (i / 2) * w) * bs;
                float* o = out + (p * 4 * h * w + i * 2 * w) * bs;
                for (std::int64_t j = 0; j < w; ++j) {
                    std::memcpy(o + (2 * j) * bs, s + j * bs, px);
                    std::memcpy(o + (2 * j + 1) * bs, s + j * bs, px);
                }
            }
        return result;
    }
    if (auto cl = channels_last(x)) {
        float* out;
        auto result = new_blocked(out_shape, nhwc_desc(n, c, 2 * h, 2 * w), &out);
        const float* src = st.data;
#pragma omp parallel for collapse(2) schedule(static) if (worth_parallel(n * h * w * c * 4))
        for (std::int64_t b = 0; b < n; ++b)
            for (std::int64_t i = 0; i < 2 * h; ++i) {
                float* o = out + ((b * 2 * h + i) * 2 * w) * c;
                const float* s = src + b * cl->batch + (i / 2) * w * cl->pixel;
                for (std::int64_t j = 0; j < 2 * w; ++j)
                    std::memcpy(o + j * c, s + (j / 2) * cl->pixel,
                                static_cast<std::size_t>(c) * sizeof(float));
            }
        return result;
    }
    const float* src = plain_data(x);
    float* out;
    auto result = new_plain(out_shape, &out);
    const std::int64_t planes = n * c;
#pragma omp parallel for collapse(2) schedule(static) if (worth_parallel(planes * h * w * 4))
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t i = 0; i < 2 * h; ++i) {
            const float* s = src + p * h * w + (i / 2) * w;
            float* o = out + p * 4 * h * w + i * 2 * w;
            for (std::int64_t j = 0; j < 2 * w; ++j)
                o[j] = s[j / 2];
        }
    return result;
}

} // namespace vashtralen::detail
