// The GPU backend's operations on checked arguments (dimensions counted from the front, the
// result's shape given), and what their files share.
#pragma once

#include "tensor/gpu/runtime.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vashtralen::detail::gpu {

using GT = Tensor<Gpu>;

GT from_vector(std::vector<float> values, Shape shape, const Device<Gpu>& device);
GT from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset, Shape shape,
               const Device<Gpu>& device);
GT zeros(Shape shape, const Device<Gpu>& device);
GT uniform(Shape shape, float bound, const Device<Gpu>& device);
std::vector<float> to_vector(const GT& x);
GT clone(const GT& x);
GT to_device(const GT& x, const Device<Gpu>& device);

GT conv2d(const GT& x, const GT& w, const GT* bias, const Conv2dParams& params,
          const ConvEpilogue<Gpu>& epilogue, const Shape& out_shape);

enum class BinOp : std::uint32_t { Add, Sub, Mul };
GT binary(BinOp op, const GT& a, const GT& b, const Shape& out_shape);
enum class UnOp : std::uint32_t { MulScalar, DivScalar, Sigmoid, Silu };
GT unary(UnOp op, const GT& x, float s);

GT matmul(const GT& a, const GT& b, const Shape& out_shape);
GT softmax(const GT& x, std::int64_t d);
GT max_all(const GT& x);
GT max_dim(const GT& x, std::int64_t d, const Shape& out_shape);

GT cat(const std::vector<GT>& xs, std::int64_t d, const Shape& out_shape);
GT narrow(const GT& x, std::int64_t d, std::int64_t start, std::int64_t length,
          const Shape& out_shape);
GT reshape(const GT& x, const Shape& out_shape);
GT permute(const GT& x, const std::vector<int>& axes, const Shape& out_shape);
GT upsample_nearest2x(const GT& x, const Shape& out_shape);

std::pair<GT, GT> band_attention(const GT& qkv, std::int64_t bands, const Shape& out_shape);

// ---- shared by the files of the operations ----

constexpr std::uint32_t kMaxRank = 6;

// An index space of up to six dimensions with two stride sets, as the strided shaders take it.
struct Strided {
    std::uint32_t rank = 0;
    std::array<std::uint32_t, kMaxRank> shape{}, s1{}, s2{};
};
// Merges neighbouring dimensions that both stride sets walk contiguously; panics beyond six.
Strided collapse(const char* op, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& s1, const std::vector<std::int64_t>& s2);
// Row-major strides of a shape.
std::vector<std::int64_t> strides_of(const Shape& shape);

// dst[sum idx * so] = src[sum idx * si] over the index space `shape`.
void strided_copy(Recorder& r, const Binding& src, const Binding& dst, const Shape& shape,
                  const std::vector<std::int64_t>& si, const std::vector<std::int64_t>& so);

// A new tensor of `shape` on x's device, in x's thread stream's allocation mode.
inline std::shared_ptr<Buffer> new_output(Recorder& r, const Shape& shape) {
    return r.output(shape_numel(shape));
}

// How many of `count` consecutive items, each spanning `floats` values of every bound tensor, one
// dispatch may take so that each binding stays within the device's storage buffer range (a
// larger tensor is computed in pieces). At least 1: a single item beyond the range panics when
// bound.
inline std::int64_t items_per_piece(const DeviceState& st, std::int64_t count,
                                    std::int64_t floats) {
    const auto slack = static_cast<std::int64_t>(st.limits.storage_alignment);
    const auto range = static_cast<std::int64_t>(st.limits.max_storage_range) - slack;
    const std::int64_t fit = floats > 0 ? range / (floats * 4) : count;
    return std::max<std::int64_t>(1, std::min(count, fit));
}

// Tile sizes of the matrix-product shaders (specialisation constants 0-5), from device limits.
struct GemmTiles {
    std::uint32_t wg_m, wg_n, tm, tn, bk;
    std::uint32_t bm() const { return wg_m * tm; }
    std::uint32_t bn() const { return wg_n * tn; }
};
GemmTiles gemm_tiles(const DeviceState& st);

inline std::uint32_t u32(std::int64_t v) {
    return static_cast<std::uint32_t>(v);
}

} // namespace vashtralen::detail::gpu
