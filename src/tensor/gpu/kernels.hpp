// What the files of the GPU backend's operations share: their tensors' storage, the geometry of
// dispatches, pieces within the storage buffer range, the strided copy and the matrix-product
// tiling. Each file defines Backend<Gpu>'s operations of one family directly.
#pragma once

#include "tensor/gpu/runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vashtralen::detail::gpu {

using GT = Tensor<Gpu>;

static_assert(GPU_MAX_RANK == kMaxRank, "the shaders' index spaces must take every tensor rank");

inline std::uint32_t u32(std::int64_t v) {
    return static_cast<std::uint32_t>(v);
}

// The device state a tensor lives on.
DeviceState& state_of(const GT& x);
// A tensor over a buffer, its first element `offset` floats in.
GT make_tensor(Shape shape, std::shared_ptr<Buffer> buffer, std::int64_t offset,
               const Device<Gpu>& device);
// A buffer for the values of `shape`, in the allocation mode of the recorder's stream.
inline std::shared_ptr<Buffer> new_output(Recorder& r, const Shape& shape) {
    return r.output(shape_numel(shape));
}

// Workgroups of the device's one-dimensional group size (Limits::group_size, which every
// pipeline is specialised with) covering n items, at most the device's limit in x (the shaders
// loop over what is left).
std::uint32_t group_count(const DeviceState& state, std::uint64_t n);
// The same for workgroups that each take `per_group` items.
std::uint32_t group_count(const DeviceState& state, std::uint64_t n, std::uint32_t per_group);

// Trips of one loop in a shader invocation, at most: lavapipe ends a loop after 65535 trips
// without a word, so longer work is cut into pieces or spread over more invocations.
inline constexpr std::int64_t kMaxLoopTrips = 65535;

// The most floats one binding may span wherever its window starts: the storage buffer range less
// the alignment a window's start is rounded down by.
inline std::int64_t piece_floats(const DeviceState& st) {
    const auto slack = static_cast<std::int64_t>(st.limits.storage_alignment);
    const auto range = static_cast<std::int64_t>(st.limits.max_storage_range) - slack;
    return std::max<std::int64_t>(1, range / 4);
}

// How many of `count` consecutive items, each spanning `floats` values of every bound tensor, one
// dispatch may take so that each binding stays within the device's storage buffer range (a
// larger tensor is computed in pieces). At least 1: a single item beyond the range panics when
// bound.
inline std::int64_t items_per_piece(const DeviceState& st, std::int64_t count,
                                    std::int64_t floats) {
    const std::int64_t fit = floats > 0 ? piece_floats(st) / floats : count;
    return std::max<std::int64_t>(1, std::min(count, fit));
}

// Values of a buffer from an element on: where a piece's binding window is cut from.
struct View {
    std::shared_ptr<Buffer> buffer;
    std::int64_t offset = 0; // floats
};
inline View view_of(const GT& x) {
    return {x.storage()->buffer, x.storage()->offset};
}

// An index space of up to kMaxRank dimensions with two stride sets, as the strided shaders take
// it.
struct Strided {
    std::uint32_t rank = 0;
    std::array<std::uint32_t, kMaxRank> shape{}, s1{}, s2{};
};
// Drops unit dimensions and merges neighbours that both stride sets walk contiguously. The front
// keeps every rank within kMaxRank, so the result always fits.
Strided collapse(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& s1,
                 const std::vector<std::int64_t>& s2);

// dst[sum idx * so] = src[sum idx * si] over the index space `shape`, in pieces of the index space
// whose windows of src and dst each fit one binding.
void strided_copy(Recorder& r, const View& src, const View& dst, const Shape& shape,
                  const std::vector<std::int64_t>& si, const std::vector<std::int64_t>& so);

// Tile sizes of the matrix-product shaders (gemm_decl.glsl), from device limits; the convolution's
// implicit product and matmul share them.
struct GemmTiles {
    std::uint32_t wg_m, wg_n, tm, tn, bk;
    std::uint32_t bm() const { return wg_m * tm; }
    std::uint32_t bn() const { return wg_n * tn; }
    // As specialisation constants, ids GPU_SPEC_GEMM_*.
    std::array<std::uint32_t, GPU_SPEC_GEMM_COUNT> spec() const;
};
GemmTiles gemm_tiles(const DeviceState& st);

} // namespace vashtralen::detail::gpu
