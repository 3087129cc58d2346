// CPU storage: a view into a shared float buffer, plain row-major or in a oneDNN layout.
#pragma once

#include "tensor/tensor.hpp"

#include <cstdint>
#include <dnnl.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vashtralen::detail {

template <>
struct Storage<Cpu> {
    std::shared_ptr<const void> owner; // keeps the buffer alive
    float* data = nullptr;             // first element of this view
    std::int64_t capacity = 0;         // floats addressable from data
    // Plain: row-major contiguous, numel floats from data. Otherwise desc describes the data.
    bool blocked = false;
    dnnl::memory::desc desc;

    // Derived forms of this storage, made on first use and kept with it.
    mutable std::mutex cache_mutex;
    mutable std::shared_ptr<Storage> plain_cache; // plain copy of a blocked tensor
    mutable std::vector<std::pair<dnnl::memory::desc, std::shared_ptr<Storage>>> reorder_cache;
};

using CpuStorage = Storage<Cpu>;
using CpuTensor = Tensor<Cpu>;

// Fresh uninitialised buffer of n floats (64-byte aligned).
std::pair<std::shared_ptr<const void>, float*> allocate_floats(std::int64_t n);

// A new plain tensor of the given shape with uninitialised values; out receives its data.
CpuTensor new_plain(Shape shape, float** out);
// A plain tensor over an existing buffer.
CpuTensor plain_view(Shape shape, std::shared_ptr<const void> owner, float* data,
                     std::int64_t capacity);
// A tensor in the oneDNN layout desc over a fresh buffer.
CpuTensor new_blocked(Shape shape, const dnnl::memory::desc& desc, float** out);
CpuTensor blocked_view(Shape shape, const dnnl::memory::desc& desc,
                       std::shared_ptr<const void> owner, float* data);

// Row-major contiguous values of x (converted and cached when x is held in another layout).
const float* plain_data(const CpuTensor& x);
// x itself if plain, else a plain tensor with the same values.
CpuTensor as_plain(const CpuTensor& x);

// The plain description of a shape (rank 1..6).
dnnl::memory::desc plain_desc(const Shape& shape);
// A rank-4 [N, C, H, W] layout with the channels innermost (nhwc), possibly a channel range of a
// wider map: element (n, c, h, w) at data[n * batch + (h * W + w) * pixel + c].
struct ChannelsLast {
    std::int64_t n, c, h, w;
    std::int64_t pixel; // floats from one pixel to the next (>= c)
    std::int64_t batch;
    bool dense() const { return pixel == c && batch == h * w * c; }
};
std::optional<ChannelsLast> channels_last(const CpuTensor& x);
dnnl::memory::desc nhwc_desc(std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w);
dnnl::memory::desc nhwc_view_desc(std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w,
                                  std::int64_t pixel, std::int64_t batch);

// oneDNN's channel-blocked layouts nChw4c, nChw8c and nChw16c: channel c of pixel p of image b at
// ((b * ceil(C / block) + c / block) * H * W + p) * block + c % block, the last block padded with
// zeros. Which block size oneDNN picks depends on the processor's vector width.
// The block size of desc when it is [N, C, H, W] in one of them, else 0.
std::int64_t channel_block(const dnnl::memory::desc& desc);
dnnl::memory::desc channel_blocked_desc(std::int64_t n, std::int64_t c, std::int64_t h,
                                        std::int64_t w, std::int64_t block);

// x's data in layout desc: x's own storage when it already is, else a converted copy (cached
// with x's storage when cache is set, as for weights).
// plain_as, when given, is the description under which a plain x is read (same bytes, other dims,
// e.g. grouped weights).
std::shared_ptr<const CpuStorage> in_layout(const CpuTensor& x, const dnnl::memory::desc& desc,
                                            bool cache,
                                            const dnnl::memory::desc* plain_as = nullptr);

// oneDNN objects shared by the backend.
const dnnl::engine& cpu_engine();
dnnl::stream& thread_stream();
// Per-thread scratch for primitives that run with a user scratchpad.
dnnl::memory thread_scratchpad(const dnnl::memory::desc& desc);
// Converts src into dst with a cached reorder primitive.
void reorder(const dnnl::memory& src, const dnnl::memory& dst);

// Parallel copy of n floats.
void parallel_copy(float* dst, const float* src, std::int64_t n);

} // namespace vashtralen::detail

namespace vashtralen::detail {
// Whether a loop of n elements is worth an OpenMP team.
inline bool worth_parallel(std::int64_t n) {
    return n >= (1 << 15);
}
} // namespace vashtralen::detail
