#include "core/src/image/letterbox.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace vashtralen {

namespace {

// Rounds half away from zero, then to u32 with saturation (NaN and negatives give 0).
std::uint32_t round_to_u32(float value) {
    const float r = std::round(value);
    if (!(r >= 0.0f)) return 0;
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// The taps of one output sample along one dimension: source positions [first, first + count)
// with normalised weights.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset; // into weights
    std::vector<float> weights;
};

// Tent kernel of support 1 source pixel, widened by the ratio when shrinking, sample centres at
// (i + 0.5) * ratio.
Taps triangle_taps(std::uint32_t source, std::uint32_t target) {
    Taps taps;
    taps.first.resize(target);
    taps.count.resize(target);
    taps.offset.resize(target);
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    const float widen = std::max(ratio, 1.0f);
    const float support = widen;
    const std::int64_t last = static_cast<std::int64_t>(source) - 1;
    for (std::uint32_t i = 0; i < target; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        std::int64_t left = static_cast<std::int64_t>(std::floor(centre - support));
        left = std::clamp<std::int64_t>(left, 0, last);
        std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + support));
        right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(source));
        const std::size_t start = taps.weights.size();
        float sum = 0.0f;
        for (std::int64_t j = left; j < right; ++j) {
            const float d = std::fabs((static_cast<float>(j) + 0.5f - centre) / widen);
            const float w = d < 1.0f ? 1.0f - d : 0.0f;
            taps.weights.push_back(w);
            sum += w;
        }
        if (sum > 0.0f) {
            for (std::size_t k = start; k < taps.weights.size(); ++k)
                taps.weights[k] /= sum;
        } else {
            // Cannot happen with these supports; keep the nearest sample rather than black.
            std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(start), taps.weights.end(),
                      0.0f);
            taps.weights[start] = 1.0f;
        }
        // Trim zero-weight taps at both ends so the inner loops do no useless work.
        std::size_t begin = start, end = taps.weights.size();
        while (end - begin > 1 && taps.weights[begin] == 0.0f)
            ++begin;
        while (end - begin > 1 && taps.weights[end - 1] == 0.0f)
            --end;
        taps.weights.erase(taps.weights.begin() + static_cast<std::ptrdiff_t>(end),
                           taps.weights.end());
        taps.weights.erase(taps.weights.begin() + static_cast<std::ptrdiff_t>(start),
                           taps.weights.begin() + static_cast<std::ptrdiff_t>(begin));
        taps.first[i] = static_cast<std::uint32_t>(left + static_cast<std::int64_t>(begin - start));
        taps.count[i] = static_cast<std::uint32_t>(end - begin);
        taps.offset[i] = start;
    }
    return taps;
}

using Lanes = float __attribute__((vector_size(16)));

std::uint8_t to_byte(float v) {
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v + 0.5f);
}

} // namespace

LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t target_width, std::uint32_t target_height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float tw = static_cast<float>(target_width);
    const float th = static_cast<float>(target_height);
    const float by_width = tw / w;
    const float by_height = th / h;
    float scale;
    if (std::isnan(by_width)) {
        scale = by_height;
    } else {
        scale = by_height < by_width ? by_height : by_width;
    }
    LetterboxGeometry g;
    g.scale = scale;
    g.new_width = round_to_u32(w * scale);
    g.new_height = round_to_u32(scale * h);
    // The sizes never exceed the target; the guards only keep the offsets from wrapping.
    g.x = g.new_width < target_width ? (target_width - g.new_width) / 2 : 0;
    g.y = g.new_height < target_height ? (target_height - g.new_height) / 2 : 0;
    return g;
}

namespace {

// The triangle-filter resize of a source with pixels into new_width x new_height pixels written
// at dst, rows dst_stride bytes apart.
void resize_into(const RgbImage& image, std::uint32_t new_width, std::uint32_t new_height,
                 std::uint8_t* dst_origin, std::size_t dst_stride) {
    const Taps rows = triangle_taps(image.height, new_height);
    const Taps cols = triangle_taps(image.width, new_width);
    const std::size_t src_stride = std::size_t{image.width} * 3;
    std::vector<float> column_pass(src_stride + 1, 0.0f); // one value of padding, see below

    for (std::uint32_t r = 0; r < new_height; ++r) {
        // Along the height: one row of the intermediate picture, kept in float. Worked in
        // blocks so the partial sums stay in the first-level cache across the taps.
        float* acc = column_pass.data();
        const float* rw = rows.weights.data() + rows.offset[r];
        const std::uint8_t* first_row = image.pixels.data() + rows.first[r] * src_stride;
        constexpr std::size_t kBlock = 1024;
        for (std::size_t base = 0; base < src_stride; base += kBlock) {
            const std::size_t end = std::min(src_stride, base + kBlock);
            float* a = acc + base;
            const std::size_t n = end - base;
            {
                const std::uint8_t* src = first_row + base;
                const float w = rw[0];
                for (std::size_t k = 0; k < n; ++k)
                    a[k] = w * static_cast<float>(src[k]);
            }
            for (std::uint32_t t = 1; t < rows.count[r]; ++t) {
                const std::uint8_t* src = first_row + t * src_stride + base;
                const float w = rw[t];
                for (std::size_t k = 0; k < n; ++k)
                    a[k] += w * static_cast<float>(src[k]);
            }
        }
        // Along the width: the three channels of a source pixel as one four-lane vector (the
        // fourth lane reads the next value, or the padding after the row, and is dropped).
        std::uint8_t* dst = dst_origin + r * dst_stride;
        for (std::uint32_t c = 0; c < new_width; ++c) {
            const float* cw = cols.weights.data() + cols.offset[c];
            const float* src = acc + std::size_t{cols.first[c]} * 3;
            Lanes sum = {0, 0, 0, 0};
            for (std::uint32_t t = 0; t < cols.count[c]; ++t) {
                Lanes px;
                std::memcpy(&px, src + 3 * t, sizeof px);
                sum += cw[t] * px;
            }
            dst[3 * c] = to_byte(sum[0]);
            dst[3 * c + 1] = to_byte(sum[1]);
            dst[3 * c + 2] = to_byte(sum[2]);
        }
    }
}

} // namespace

RgbImage resize_triangle(const RgbImage& image, std::uint32_t new_width, std::uint32_t new_height) {
    if (new_width == image.width && new_height == image.height) return image;
    RgbImage out = RgbImage::filled(new_width, new_height, 0);
    if (image.width == 0 || image.height == 0 || new_width == 0 || new_height == 0) return out;
    resize_into(image, new_width, new_height, out.pixels.data(), std::size_t{new_width} * 3);
    return out;
}

RgbImage letterbox(const RgbImage& image, std::uint32_t target_width, std::uint32_t target_height) {
    const LetterboxGeometry g =
        letterbox_geometry(image.width, image.height, target_width, target_height);
    RgbImage canvas = RgbImage::filled(target_width, target_height, kLetterboxGrey);
    if (g.new_width == 0 || g.new_height == 0) return canvas;
    // The sizes never exceed the target; this only guards the writes below.
    if (g.new_width > target_width - g.x || g.new_height > target_height - g.y) return canvas;
    const std::size_t stride = std::size_t{target_width} * 3;
    std::uint8_t* origin = canvas.pixel(g.x, g.y);
    if (g.new_width == image.width && g.new_height == image.height) {
        // Same size: the pixels go onto the canvas unchanged.
        for (std::uint32_t j = 0; j < image.height; ++j) {
            std::memcpy(origin + j * stride, image.pixel(0, j), std::size_t{image.width} * 3);
        }
    } else if (image.width == 0 || image.height == 0) {
        // Resizing nothing gives black.
        for (std::uint32_t j = 0; j < g.new_height; ++j) {
            std::memset(origin + j * stride, 0, std::size_t{g.new_width} * 3);
        }
    } else {
        // Resampled straight onto the canvas: the same bytes as resizing, then pasting.
        resize_into(image, g.new_width, g.new_height, origin, stride);
    }
    return canvas;
}

} // namespace vashtralen
