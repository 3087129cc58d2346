#include "core/src/image/letterbox.hpp"

#include "tensor/cpu/cpu_isa.hpp"
#include "tensor/cpu/vec_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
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

// Source rows summed in one go along the height; taller tents are summed in several goes.
constexpr std::uint32_t kMostRowTaps = 16;

// acc[k] = w[0] * src[0][k] + w[1] * src[1][k] + ... for k in [from, n), each product rounded and
// added in tap order (onto acc[k] itself when `onto`): the same sums at every vector width.
void column_sum_portable(const std::uint8_t* const* src, const float* w, std::uint32_t taps,
                         bool onto, std::size_t from, std::size_t n, float* acc) {
    // In blocks, so that the partial sums stay in the first-level cache across the taps.
    constexpr std::size_t kBlock = 1024;
    for (std::size_t base = from; base < n; base += kBlock) {
        const std::size_t end = std::min(n, base + kBlock);
        float* a = acc + base;
        const std::size_t m = end - base;
        std::uint32_t t = 0;
        if (!onto) {
            const std::uint8_t* s = src[0] + base;
            for (std::size_t k = 0; k < m; ++k)
                a[k] = w[0] * static_cast<float>(s[k]);
            t = 1;
        }
        for (; t < taps; ++t) {
            const std::uint8_t* s = src[t] + base;
            for (std::size_t k = 0; k < m; ++k)
                a[k] += w[t] * static_cast<float>(s[k]);
        }
    }
}

// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// RGB quads in vectors of 16 and 8 lanes: the four floats at each of src[j] + offset, and the
// first three lanes of each quad rounded to bytes as to_byte does (the clamp, then + 0.5 and the
// truncation of the conversion), stored at dst one pixel after another.
struct RgbQuads16 {
    static constexpr int pixels = 4;
    VASHTRALEN_TARGET_AVX512 static inline __m512 load(const float* const* src,
                                                       std::size_t offset) {
        __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(src[0] + offset));
        v = _mm512_insertf32x4(v, _mm_loadu_ps(src[1] + offset), 1);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(src[2] + offset), 2);
        return _mm512_insertf32x4(v, _mm_loadu_ps(src[3] + offset), 3);
    }
    VASHTRALEN_TARGET_AVX512 static inline void store(std::uint8_t* dst, __m512 v) {
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
        const __m128i bytes =
            _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_set1_ps(0.5f))));
        const __m128i rgb = _mm_shuffle_epi8(
            bytes, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        _mm_mask_storeu_epi8(dst, 0x0fff, rgb);
    }
};

struct RgbQuads8 {
    static constexpr int pixels = 2;
    VASHTRALEN_TARGET_AVX2 static inline __m256 load(const float* const* src, std::size_t offset) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src[0] + offset)),
                                    _mm_loadu_ps(src[1] + offset), 1);
    }
    VASHTRALEN_TARGET_AVX2 static inline void store(std::uint8_t* dst, __m256 v) {
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
        const __m256i ints = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
        const __m128i words =
            _mm_packus_epi32(_mm256_castsi256_si128(ints), _mm256_extracti128_si256(ints, 1));
        const __m128i rgb = _mm_shuffle_epi8(
            _mm_packus_epi16(words, words),
            _mm_setr_epi8(0, 1, 2, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        std::uint8_t six[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(six), rgb);
        std::memcpy(dst, six, 6);
    }
};

#pragma GCC diagnostic pop

namespace avx512 {
using V = detail::Lanes16;
using Q = RgbQuads16;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX512
#include "core/src/image/letterbox_lanes.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx512

namespace avx2 {
using V = detail::Lanes8;
using Q = RgbQuads8;
#define VASHTRALEN_TARGET VASHTRALEN_TARGET_AVX2
#include "core/src/image/letterbox_lanes.hpp"
#undef VASHTRALEN_TARGET
} // namespace avx2

// The level's kernels: the sums along the height, and those along the width with the pixels they
// take side by side (none where the portable loop does them).
struct Kernels {
    void (*column_sum)(const std::uint8_t* const* src, const float* w, std::uint32_t taps,
                       bool onto, std::size_t n, float* acc);
    void (*row_sums)(const float* acc, const std::uint32_t* first, const float* weights,
                     std::uint32_t taps, std::uint32_t groups, std::uint8_t* dst) = nullptr;
    int pixels = 0;
};

void column_sum_whole(const std::uint8_t* const* src, const float* w, std::uint32_t taps, bool onto,
                      std::size_t n, float* acc) {
    column_sum_portable(src, w, taps, onto, 0, n, acc);
}

const Kernels& kernels() {
    static const Kernels level = [] {
        switch (cpu_isa()) {
        case CpuIsa::avx512:
            return Kernels{avx512::column_sum_lanes, avx512::row_sums_lanes, RgbQuads16::pixels};
        case CpuIsa::avx2:
            return Kernels{avx2::column_sum_lanes, avx2::row_sums_lanes, RgbQuads8::pixels};
        case CpuIsa::sse41:
            break;
        }
        return Kernels{column_sum_whole};
    }();
    return level;
}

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

// The triangle-filter resize of a width x height source into new_width x new_height pixels, one
// output row at a time from the source rows its taps name.
class TriangleResize {
  public:
    TriangleResize(std::uint32_t width, std::uint32_t height, std::uint32_t new_width,
                   std::uint32_t new_height)
        : rows_(triangle_taps(height, new_height)), cols_(triangle_taps(width, new_width)),
          new_width_(new_width), src_stride_(std::size_t{width} * 3), k_(kernels()) {
        // Side by side, every pixel takes as many taps as the widest, those past its own with
        // weight 0: a sum of products of non-negative values stays the same with 0 added.
        if (k_.pixels > 0) {
            for (const std::uint32_t n : cols_.count)
                col_taps_ = std::max(col_taps_, n);
            groups_ = new_width / static_cast<std::uint32_t>(k_.pixels);
            const std::size_t lanes = std::size_t{4} * static_cast<std::size_t>(k_.pixels);
            col_quads_.assign(std::size_t{groups_} * col_taps_ * lanes, 0.0f);
            for (std::uint32_t c = 0; c < groups_ * k_.pixels; ++c) {
                const std::uint32_t g = c / k_.pixels, j = c % k_.pixels;
                for (std::uint32_t t = 0; t < cols_.count[c]; ++t)
                    std::fill_n(col_quads_.begin() +
                                    static_cast<std::ptrdiff_t>(
                                        (std::size_t{g} * col_taps_ + t) * lanes + 4 * j),
                                4, cols_.weights[cols_.offset[c] + t]);
            }
        }
        // Padding after the row for the fourth lane and the taps of weight 0, see below.
        column_pass_.assign(src_stride_ + 3 * std::size_t{col_taps_} + 1, 0.0f);
    }

    // Output row r is made of the source rows [first(r), first(r) + taps(r)).
    std::uint32_t first(std::uint32_t r) const { return rows_.first[r]; }
    std::uint32_t taps(std::uint32_t r) const { return rows_.count[r]; }
    std::uint32_t most_taps() const {
        return rows_.count.empty() ? 1 : *std::max_element(rows_.count.begin(), rows_.count.end());
    }

    // Output row r into dst, with source row y at row(y).
    template <class Rows>
    void output_row(std::uint32_t r, Rows&& row, std::uint8_t* dst) {
        // Along the height: one row of the intermediate picture, kept in float.
        const float* rw = rows_.weights.data() + rows_.offset[r];
        const std::uint32_t first = rows_.first[r], count = rows_.count[r];
        const std::uint8_t* src[kMostRowTaps];
        for (std::uint32_t base = 0; base < count; base += kMostRowTaps) {
            const std::uint32_t n = std::min<std::uint32_t>(kMostRowTaps, count - base);
            for (std::uint32_t t = 0; t < n; ++t)
                src[t] = row(first + base + t);
            k_.column_sum(src, rw + base, n, base > 0, src_stride_, column_pass_.data());
        }
        const float* acc = column_pass_.data();
        // Along the width: the three channels of a source pixel as one four-lane vector (the
        // fourth lane reads the next value, or the padding after the row, and is dropped).
        std::uint32_t c = 0;
        if (k_.pixels > 0) {
            k_.row_sums(acc, cols_.first.data(), col_quads_.data(), col_taps_, groups_, dst);
            c = groups_ * static_cast<std::uint32_t>(k_.pixels);
        }
        for (; c < new_width_; ++c) {
            const float* cw = cols_.weights.data() + cols_.offset[c];
            const float* src = acc + std::size_t{cols_.first[c]} * 3;
            Lanes sum = {0, 0, 0, 0};
            for (std::uint32_t t = 0; t < cols_.count[c]; ++t) {
                Lanes px;
                std::memcpy(&px, src + 3 * t, sizeof px);
                sum += cw[t] * px;
            }
            dst[3 * c] = to_byte(sum[0]);
            dst[3 * c + 1] = to_byte(sum[1]);
            dst[3 * c + 2] = to_byte(sum[2]);
        }
    }

  private:
    Taps rows_, cols_;
    std::uint32_t new_width_;
    std::size_t src_stride_;
    const Kernels& k_;
    // The column weights for the level's sums side by side, and the taps each pixel takes there.
    std::uint32_t col_taps_ = 1, groups_ = 0;
    std::vector<float> col_quads_;
    std::vector<float> column_pass_;
};

// The resize of a picture in memory into new_width x new_height pixels written at dst, rows
// dst_stride bytes apart.
void resize_into(const RgbImage& image, std::uint32_t new_width, std::uint32_t new_height,
                 std::uint8_t* dst_origin, std::size_t dst_stride) {
    TriangleResize resize(image.width, image.height, new_width, new_height);
    const auto row = [&image](std::uint32_t y) { return image.pixel(0, y); };
    for (std::uint32_t r = 0; r < new_height; ++r)
        resize.output_row(r, row, dst_origin + r * dst_stride);
}

// How the picture reaches the canvas.
enum class Placing { Nothing, Copied, Black, Resized };

// The canvas of the letterbox of a width x height picture, and how the picture goes on it.
std::pair<RgbImage, Placing> letterbox_canvas(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t target_width,
                                              std::uint32_t target_height, LetterboxGeometry& g) {
    g = letterbox_geometry(width, height, target_width, target_height);
    RgbImage canvas = RgbImage::filled(target_width, target_height, kLetterboxGrey);
    if (g.new_width == 0 || g.new_height == 0) return {std::move(canvas), Placing::Nothing};
    // The sizes never exceed the target; this only guards the writes below.
    if (g.new_width > target_width - g.x || g.new_height > target_height - g.y)
        return {std::move(canvas), Placing::Nothing};
    if (g.new_width == width && g.new_height == height) return {std::move(canvas), Placing::Copied};
    if (width == 0 || height == 0) {
        // Resizing nothing gives black.
        const std::size_t stride = std::size_t{target_width} * 3;
        std::uint8_t* origin = canvas.pixel(g.x, g.y);
        for (std::uint32_t j = 0; j < g.new_height; ++j)
            std::memset(origin + j * stride, 0, std::size_t{g.new_width} * 3);
        return {std::move(canvas), Placing::Black};
    }
    return {std::move(canvas), Placing::Resized};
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
    LetterboxGeometry g;
    auto [canvas, placing] =
        letterbox_canvas(image.width, image.height, target_width, target_height, g);
    const std::size_t stride = std::size_t{target_width} * 3;
    std::uint8_t* origin = canvas.pixel(g.x, g.y);
    if (placing == Placing::Copied) {
        // Same size: the pixels go onto the canvas unchanged.
        for (std::uint32_t j = 0; j < image.height; ++j)
            std::memcpy(origin + j * stride, image.pixel(0, j), std::size_t{image.width} * 3);
    } else if (placing == Placing::Resized) {
        // Resampled straight onto the canvas: the same bytes as resizing, then pasting.
        resize_into(image, g.new_width, g.new_height, origin, stride);
    }
    return canvas;
}

struct RowLetterbox::State {
    LetterboxGeometry g;
    RgbImage canvas;
    Placing placing = Placing::Nothing;
    std::size_t row_bytes = 0, stride = 0;
    std::optional<TriangleResize> resize;
    // The last `window` rows that came, row y at (y % window); or one row that is dropped.
    std::vector<std::uint8_t> rows;
    std::uint32_t window = 1;
    std::uint32_t came = 0, made = 0; // rows in, and output rows done
};

RowLetterbox::RowLetterbox(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                           std::uint32_t target_height)
    : s_(std::make_unique<State>()) {
    auto [canvas, placing] = letterbox_canvas(width, height, target_width, target_height, s_->g);
    s_->canvas = std::move(canvas);
    s_->placing = placing;
    s_->row_bytes = std::size_t{width} * 3;
    s_->stride = std::size_t{target_width} * 3;
    if (placing == Placing::Resized) {
        s_->resize.emplace(width, height, s_->g.new_width, s_->g.new_height);
        s_->window = s_->resize->most_taps();
    }
    s_->rows.resize(s_->row_bytes * s_->window);
}

RowLetterbox::~RowLetterbox() = default;

std::uint8_t* RowLetterbox::next_row() {
    State& s = *s_;
    if (s.placing == Placing::Copied && s.came < s.g.new_height)
        return s.canvas.pixel(s.g.x, s.g.y) + std::size_t{s.came} * s.stride;
    return s.rows.data() + (s.came % s.window) * s.row_bytes;
}

void RowLetterbox::row_done() {
    State& s = *s_;
    ++s.came;
    if (s.placing != Placing::Resized) return;
    // Each output row as soon as its last source row is in: the rows it reaches over are then
    // the last `window` ones.
    const auto row = [&s](std::uint32_t y) { return s.rows.data() + (y % s.window) * s.row_bytes; };
    std::uint8_t* origin = s.canvas.pixel(s.g.x, s.g.y);
    while (s.made < s.g.new_height &&
           std::uint64_t{s.resize->first(s.made)} + s.resize->taps(s.made) <= s.came) {
        s.resize->output_row(s.made, row, origin + std::size_t{s.made} * s.stride);
        ++s.made;
    }
}

RgbImage RowLetterbox::take() {
    return std::move(s_->canvas);
}

} // namespace vashtralen
