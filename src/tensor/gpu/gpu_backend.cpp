// The GPU backend until the Vulkan layer exists: no adapter can be opened, and every operation
// links but stops with a panic.
#include "base/panic.hpp"
#include "tensor/tensor.hpp"

namespace vashtralen {

namespace detail {
// Supplies definitions for the GPU device and backend functions that end in a panic instead of
// doing any work. The device selectors panic with a message naming the selector, so no device
// comes out of them. The tensor operations pass their own name to one shared helper, which builds
// the message and does not return. Only the device's name query returns normally. No state is kept
// and no argument of a tensor operation is read.
struct GpuAdapter {};
} // namespace detail

// The index is not checked against anything; it only appears in the message, so 2 gives
// "DiscreteGpu(2)".
Device<Gpu> Device<Gpu>::discrete(std::uint64_t index) {
    panic("no GPU adapter available for selector DiscreteGpu(" + std::to_string(index) + ")");
}

Device<Gpu> Device<Gpu>::default_adapter() {
    panic("no GPU adapter available for selector DefaultDevice");
}

// Returns a fixed text without looking at the device's adapter.
std::string Device<Gpu>::name() const {
    return "gpu";
}

namespace detail {

namespace {
// The noreturn attribute lets the callers below, which all have a result type, end without a
// return statement. It is a promise to the compiler: if panic ever came back, the behaviour would
// be undefined.
[[noreturn]] void unavailable(const char* op) {
    panic(std::string(op) + ": the GPU backend is not available in this build");
}
} // namespace

using GT = Tensor<Gpu>;

// The name is written by hand and becomes the message's prefix, so it has to follow any renaming
// of the function.
GT Backend<Gpu>::from_vector(std::vector<float>, Shape, const Device<Gpu>&) {
    unavailable("from_vector");
}
GT Backend<Gpu>::from_buffer(std::shared_ptr<const AlignedBuffer>, std::size_t, Shape,
                             const Device<Gpu>&) {
    unavailable("from_buffer");
}
GT Backend<Gpu>::zeros(Shape, const Device<Gpu>&) {
    unavailable("zeros");
}
GT Backend<Gpu>::uniform(Shape, float, const Device<Gpu>&) {
    unavailable("uniform");
}
std::vector<float> Backend<Gpu>::to_vector(const GT&) {
    unavailable("to_vector");
}
GT Backend<Gpu>::clone(const GT&) {
    unavailable("clone");
}
GT Backend<Gpu>::to_device(const GT&, const Device<Gpu>&) {
    unavailable("to_device");
}
// The bias pointer is not dereferenced, so a null bias ends in the same panic as a real one.
GT Backend<Gpu>::conv2d(const GT&, const GT&, const GT*, const Conv2dParams&,
                        const ConvEpilogue<Gpu>&, const Shape&) {
    unavailable("conv2d");
}
GT Backend<Gpu>::add(const GT&, const GT&, const Shape&) {
    unavailable("add");
}
GT Backend<Gpu>::sub(const GT&, const GT&, const Shape&) {
    unavailable("sub");
}
GT Backend<Gpu>::mul(const GT&, const GT&, const Shape&) {
    unavailable("mul");
}
GT Backend<Gpu>::mul_scalar(const GT&, float) {
    unavailable("mul_scalar");
}
GT Backend<Gpu>::div_scalar(const GT&, float) {
    unavailable("div_scalar");
}
GT Backend<Gpu>::sigmoid(const GT&) {
    unavailable("sigmoid");
}
GT Backend<Gpu>::silu(const GT&) {
    unavailable("silu");
}
GT Backend<Gpu>::matmul(const GT&, const GT&, const Shape&) {
    unavailable("matmul");
}
GT Backend<Gpu>::softmax(const GT&, std::int64_t) {
    unavailable("softmax");
}
GT Backend<Gpu>::cat(const std::vector<GT>&, std::int64_t, const Shape&) {
    unavailable("cat");
}
GT Backend<Gpu>::narrow(const GT&, std::int64_t, std::int64_t, std::int64_t, const Shape&) {
    unavailable("narrow");
}
GT Backend<Gpu>::reshape(const GT&, const Shape&) {
    unavailable("reshape");
}
GT Backend<Gpu>::permute(const GT&, const std::vector<int>&, const Shape&) {
    unavailable("permute");
}
GT Backend<Gpu>::upsample_nearest2x(const GT&, const Shape&) {
    unavailable("upsample_nearest2x");
}
GT Backend<Gpu>::max_all(const GT&) {
    unavailable("max_all");
}
GT Backend<Gpu>::max_dim(const GT&, std::int64_t, const Shape&) {
    unavailable("max_dim");
}
std::pair<GT, GT> Backend<Gpu>::band_attention(const GT&, std::int64_t, const Shape&) {
    unavailable("band_attention");
}

} // namespace detail
} // namespace vashtralen
