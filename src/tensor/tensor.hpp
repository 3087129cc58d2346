// The tensor library: devices, tensors of 32-bit floats and the operations the network uses.
//
// One template over the backend tag (Cpu, Gpu). Network code is written once against the free
// function templates below; each backend provides them through detail::Backend<B>.
//
// Semantics shared by every backend:
// - A Tensor is a shape plus a shared handle to device storage. Copying a tensor copies the
//   handle, never the data. Tensors are immutable once made: no operation writes into its inputs.
// - The logical view is row-major f32. A backend may keep the data in another layout internally
//   (the CPU backend keeps convolution outputs in oneDNN's blocked layout); every operation that
//   needs the plain layout converts on demand and to_vector() always yields plain row-major values.
// - Shapes are checked here, in the front, before a backend sees them: an operation given shapes
//   it cannot take panics with a message naming the operation and the shapes, the same text on
//   every backend. A backend receives checked arguments (dimensions already counted from the
//   front) and the output shape.
// - Every operation may be called from several threads at once.
// - Dimension arguments may be negative (counted from the end, -1 being the last).
//
// Execution contract:
// - An operation may run asynchronously on its device: it returns a handle to a result that may
//   still be being computed. Only read-back (to_vector, item) waits for the values.
// - Dropping a handle never frees memory the device still uses: storage lives until the last
//   handle is gone and every queued operation that reads or writes it has finished.
// - A tensor handed to another thread is complete from that thread's view: operations it runs
//   there see the values, without any wait by the caller.
#pragma once

#include "tensor/aligned_buffer.hpp"
#include "tensor/cpu_runtime.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vashtralen {

// Backend tags.
struct Cpu;
struct Gpu;

using Shape = std::vector<std::int64_t>;

// "[1, 3, 1024, 1024]"
std::string shape_to_string(const Shape& shape);
std::string shape_to_string(const std::vector<std::uint64_t>& shape);
// Product of the extents (1 for rank 0).
std::int64_t shape_numel(const Shape& shape);

namespace detail {
template <class B>
struct Storage; // backend-specific storage, defined by the backend
template <class B>
struct Backend; // backend-specific operations, specialised below
} // namespace detail

template <class B>
class Device;

// The processor. There is one; every value compares equal.
template <>
class Device<Cpu> {
  public:
    static Device cpu() { return Device(); }
    std::string name() const { return "cpu"; }
    friend bool operator==(const Device&, const Device&) { return true; }

  private:
    Device() = default;
};

// A graphics adapter named by kind and, for some kinds, a payload. A plain value: making one never
// touches the GPU and never fails; the adapter is found and opened when the first DeviceClient
// for the value is taken (gpu_runtime.hpp), and a value that matches no adapter panics there.
// Two values are equal when kind and payload agree, whatever adapters they stand for.
template <>
class Device<Gpu> {
  public:
    enum class Kind : std::uint8_t {
        DiscreteGpu,   // the index-th discrete adapter, in the loader's order
        IntegratedGpu, // the index-th integrated adapter
        VirtualGpu,    // the index-th virtual adapter
        Cpu,           // the index-th processor (software) adapter
        DefaultDevice, // the preferred hardware adapter: discrete, else integrated, else virtual
        BestAvailable, // the default device, else the first processor adapter
        Existing,      // a compute state already opened, by its identifier
    };

    static Device discrete(std::uint64_t index) { return Device(Kind::DiscreteGpu, index); }
    static Device integrated(std::uint64_t index) { return Device(Kind::IntegratedGpu, index); }
    static Device virtual_gpu(std::uint64_t index) { return Device(Kind::VirtualGpu, index); }
    static Device processor(std::uint64_t index = 0) { return Device(Kind::Cpu, index); }
    static Device default_adapter() { return Device(Kind::DefaultDevice, 0); }
    static Device best_available() { return Device(Kind::BestAvailable, 0); }
    static Device existing(std::uint32_t id) { return Device(Kind::Existing, id); }

    Kind kind() const { return kind_; }
    // The index or identifier; 0 for the kinds without one.
    std::uint64_t payload() const { return payload_; }
    // "DiscreteGpu(1)", "DefaultDevice", "Existing(3)", ...
    std::string name() const;
    friend bool operator==(const Device&, const Device&) = default;

  private:
    Device(Kind kind, std::uint64_t payload) : kind_(kind), payload_(payload) {}
    Kind kind_;
    std::uint64_t payload_;
};

template <class B>
class Tensor {
  public:
    // An empty handle (no storage). Only assignment, defined() and destruction are valid on it.
    Tensor() = default;

    // Row-major values adopted into a new tensor; values.size() must equal the shape's numel.
    static Tensor from_vector(std::vector<float> values, Shape shape, const Device<B>& device);
    // Zero-copy adoption of numel(shape) little-endian f32 values that start offset bytes into
    // buffer (a 16-byte aligned payload is expected; at least 4-byte alignment is required). The
    // buffer is kept alive by the tensor and must not be written afterwards. Panics when the
    // buffer is too short or the payload misaligned.
    static Tensor from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                              Shape shape, const Device<B>& device);
    static Tensor zeros(Shape shape, const Device<B>& device);
    // Values drawn uniformly from [-bound, bound] with this thread's generator.
    static Tensor uniform(Shape shape, float bound, const Device<B>& device);

    const Shape& shape() const { return shape_; }
    std::int64_t rank() const { return static_cast<std::int64_t>(shape_.size()); }
    // Extent of dimension i (negative i counts from the end). Panics when i is out of range.
    std::int64_t dim(std::int64_t i) const;
    std::int64_t numel() const { return shape_numel(shape_); }
    const Device<B>& device() const;
    bool defined() const { return storage_ != nullptr; }

    // All values, plain row-major.
    std::vector<float> to_vector() const;
    // The value of a one-element tensor; panics on any other.
    float item() const;

    // Backend use: wrap storage.
    Tensor(Shape shape, std::shared_ptr<detail::Storage<B>> storage, Device<B> device)
        : shape_(std::move(shape)), storage_(std::move(storage)), device_(std::move(device)) {}
    const std::shared_ptr<detail::Storage<B>>& storage() const { return storage_; }

  private:
    Shape shape_;
    std::shared_ptr<detail::Storage<B>> storage_;
    std::optional<Device<B>> device_;
};

struct Conv2dParams {
    std::array<std::int64_t, 2> stride{1, 1};   // rows, columns
    std::array<std::int64_t, 2> padding{0, 0};  // zeros added above and below, left and right
    std::array<std::int64_t, 2> dilation{1, 1}; // rows, columns
    std::int64_t groups = 1;
};

// What conv2d_fused adds after the convolution (and its bias):
//   result = residual + silu(conv(x) + bias)   with silu and residual each optional,
// the residual being the left operand of the sum and silu(y) = y * sigmoid(y).
template <class B>
struct ConvEpilogue {
    bool silu = false;
    std::optional<Tensor<B>> residual;
};

// The operations every backend provides. Arguments arrive checked (see the front functions
// below); dimensions are counted from the front and out_shape is the result's shape.
#define VASHTRALEN_TENSOR_BACKEND_OPS(B)                                                           \
    static Tensor<B> from_vector(std::vector<float> values, Shape shape, const Device<B>& device); \
    static Tensor<B> from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,  \
                                 Shape shape, const Device<B>& device);                            \
    static Tensor<B> zeros(Shape shape, const Device<B>& device);                                  \
    static Tensor<B> uniform(Shape shape, float bound, const Device<B>& device);                   \
    static std::vector<float> to_vector(const Tensor<B>& x);                                       \
    static Tensor<B> clone(const Tensor<B>& x);                                                    \
    static Tensor<B> to_device(const Tensor<B>& x, const Device<B>& device);                       \
    static Tensor<B> conv2d(const Tensor<B>& x, const Tensor<B>& w, const Tensor<B>* bias,         \
                            const Conv2dParams& params, const ConvEpilogue<B>& epilogue,           \
                            const Shape& out_shape);                                               \
    static Tensor<B> add(const Tensor<B>& a, const Tensor<B>& b, const Shape& out_shape);          \
    static Tensor<B> sub(const Tensor<B>& a, const Tensor<B>& b, const Shape& out_shape);          \
    static Tensor<B> mul(const Tensor<B>& a, const Tensor<B>& b, const Shape& out_shape);          \
    static Tensor<B> mul_scalar(const Tensor<B>& x, float s);                                      \
    static Tensor<B> div_scalar(const Tensor<B>& x, float s);                                      \
    static Tensor<B> sigmoid(const Tensor<B>& x);                                                  \
    static Tensor<B> silu(const Tensor<B>& x);                                                     \
    static Tensor<B> matmul(const Tensor<B>& a, const Tensor<B>& b, const Shape& out_shape);       \
    static Tensor<B> softmax(const Tensor<B>& x, std::int64_t dim);                                \
    static Tensor<B> cat(const std::vector<Tensor<B>>& xs, std::int64_t dim,                       \
                         const Shape& out_shape);                                                  \
    static Tensor<B> narrow(const Tensor<B>& x, std::int64_t dim, std::int64_t start,              \
                            std::int64_t length, const Shape& out_shape);                          \
    static Tensor<B> reshape(const Tensor<B>& x, const Shape& out_shape);                          \
    static Tensor<B> permute(const Tensor<B>& x, const std::vector<int>& axes,                     \
                             const Shape& out_shape);                                              \
    static Tensor<B> upsample_nearest2x(const Tensor<B>& x, const Shape& out_shape);               \
    static Tensor<B> max_all(const Tensor<B>& x);                                                  \
    static Tensor<B> max_dim(const Tensor<B>& x, std::int64_t dim, const Shape& out_shape);        \
    static std::pair<Tensor<B>, Tensor<B>> band_attention(                                         \
        const Tensor<B>& qkv, std::int64_t bands, const Shape& out_shape);

namespace detail {
template <>
struct Backend<Cpu> {
    VASHTRALEN_TENSOR_BACKEND_OPS(Cpu)
};
template <>
struct Backend<Gpu> {
    VASHTRALEN_TENSOR_BACKEND_OPS(Gpu)
};

// Shape checks shared by every backend. Each panics with the operation's fault text; those with a
// result return the output shape, and d receives the dimension counted from the front.
// Every fault of the front reads "<operation>: <what is wrong>".
[[noreturn]] void op_fault(const char* op, const std::string& detail);
std::string shapes_text(std::initializer_list<const Shape*> shapes);
// Extents >= 0 and a rank within kMaxRank, for every shape a tensor is made with.
void check_extents(const char* op, const Shape& shape);
void check_from_vector(std::size_t count, const Shape& shape);
void check_from_buffer(const AlignedBuffer* buffer, std::size_t offset, const Shape& shape);
void check_uniform(const Shape& shape, float bound);
Shape conv2d_output(const char* op, const Shape& x, const Shape& w, const Shape* bias,
                    const Conv2dParams& params, const Shape* residual);
Shape broadcast_output(const char* op, const Shape& a, const Shape& b);
Shape matmul_output(const Shape& a, const Shape& b);
std::int64_t checked_dim(const char* op, const Shape& shape, std::int64_t dim);
Shape cat_output(const std::vector<const Shape*>& shapes, std::int64_t dim, std::int64_t& d);
Shape narrow_output(const Shape& x, std::int64_t dim, std::int64_t start, std::int64_t length,
                    std::int64_t& d);
Shape reshape_output(const Shape& x, const std::vector<std::int64_t>& target);
Shape permute_output(const Shape& x, const std::vector<int>& axes);
Shape upsample_output(const Shape& x);
void check_max_all(const Shape& x);
Shape max_dim_output(const Shape& x, std::int64_t dim, std::int64_t& d);
Shape band_attention_output(const Shape& qkv, std::int64_t bands);

// The products of the extents before dimension d and after it: a row-major tensor is
// [outer, s[d], inner].
std::pair<std::int64_t, std::int64_t> outer_inner(const Shape& s, std::int64_t d);
// Row-major strides (in elements) of a shape.
std::vector<std::int64_t> row_major_strides(const Shape& s);
// The strides of an operand of shape s over a broadcast result of the given rank (s aligned at the
// last dimension): 0 for a stretched or missing dimension, else the operand's own stride.
std::vector<std::int64_t> broadcast_strides(const Shape& s, std::size_t rank);
// n values drawn uniformly from [-bound, bound] with this thread's generator, the same draws on
// every backend.
void uniform_values(float* out, std::int64_t n, float bound);

template <class B>
void require_defined(const Tensor<B>& x, const char* op) {
    if (!x.defined()) op_fault(op, "empty tensor handle");
}

// Operands of one operation live on one device: Device values compare equal (a compute state
// reached through two values counts as two devices, as everywhere else).
template <class B>
void require_same_device(const char* op, const Tensor<B>& a, const Tensor<B>& b) {
    if (!(a.device() == b.device()))
        op_fault(op, "operands on different devices (" + a.device().name() + " and " +
                         b.device().name() + ")");
}

template <class B>
Tensor<B> conv2d_checked(const Tensor<B>& x, const Tensor<B>& w, const Tensor<B>* bias,
                         const Conv2dParams& params, const ConvEpilogue<B>& epilogue) {
    const char* op = epilogue.silu || epilogue.residual ? "conv2d_fused" : "conv2d";
    require_defined(x, op);
    require_defined(w, op);
    if (bias) require_defined(*bias, op);
    if (epilogue.residual) require_defined(*epilogue.residual, op);
    require_same_device(op, x, w);
    if (bias) require_same_device(op, x, *bias);
    if (epilogue.residual) require_same_device(op, x, *epilogue.residual);
    const Shape out =
        conv2d_output(op, x.shape(), w.shape(), bias ? &bias->shape() : nullptr, params,
                      epilogue.residual ? &epilogue.residual->shape() : nullptr);
    return Backend<B>::conv2d(x, w, bias, params, epilogue, out);
}
} // namespace detail

// ---- creation and read-back ----

template <class B>
Tensor<B> Tensor<B>::from_vector(std::vector<float> values, Shape shape, const Device<B>& device) {
    detail::check_from_vector(values.size(), shape);
    return detail::Backend<B>::from_vector(std::move(values), std::move(shape), device);
}
template <class B>
Tensor<B> Tensor<B>::from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                                 Shape shape, const Device<B>& device) {
    detail::check_from_buffer(buffer.get(), offset, shape);
    return detail::Backend<B>::from_buffer(std::move(buffer), offset, std::move(shape), device);
}
template <class B>
Tensor<B> Tensor<B>::zeros(Shape shape, const Device<B>& device) {
    detail::check_extents("zeros", shape);
    return detail::Backend<B>::zeros(std::move(shape), device);
}
template <class B>
Tensor<B> Tensor<B>::uniform(Shape shape, float bound, const Device<B>& device) {
    detail::check_uniform(shape, bound);
    return detail::Backend<B>::uniform(std::move(shape), bound, device);
}
template <class B>
std::vector<float> Tensor<B>::to_vector() const {
    detail::require_defined(*this, "to_vector");
    return detail::Backend<B>::to_vector(*this);
}

// A fault with a message of its own, for code outside the operations (parameters).
[[noreturn]] void tensor_fault(const std::string& message);

template <class B>
std::int64_t Tensor<B>::dim(std::int64_t i) const {
    return shape_[static_cast<std::size_t>(detail::checked_dim("dim", shape_, i))];
}

template <class B>
const Device<B>& Tensor<B>::device() const {
    if (!device_) detail::op_fault("device", "empty tensor handle");
    return *device_;
}

template <class B>
float Tensor<B>::item() const {
    detail::require_defined(*this, "item");
    if (numel() != 1)
        detail::op_fault("item", "tensor of shape " + shape_to_string(shape_) +
                                     " does not hold exactly one value");
    return to_vector()[0];
}

// A tensor with storage of its own holding the same values.
template <class B>
Tensor<B> clone(const Tensor<B>& x) {
    detail::require_defined(x, "clone");
    return detail::Backend<B>::clone(x);
}
// x on device: x itself when it is there already (devices compared by value), else a copy made
// on device.
template <class B>
Tensor<B> to_device(const Tensor<B>& x, const std::type_identity_t<Device<B>>& device) {
    detail::require_defined(x, "to_device");
    if (x.device() == device) return x;
    return detail::Backend<B>::to_device(x, device);
}

// Free-function forms of creation, for symmetry with the operations.
template <class B>
Tensor<B> zeros(Shape shape, const Device<B>& device) {
    return Tensor<B>::zeros(std::move(shape), device);
}
template <class B>
Tensor<B> uniform(Shape shape, float bound, const Device<B>& device) {
    return Tensor<B>::uniform(std::move(shape), bound, device);
}

// ---- convolution ----

// 2-D cross-correlation of x [N, C_in, H, W] with w [C_out, C_in / groups, kH, kW] and an
// optional bias [C_out]; output [N, C_out, H_out, W_out] with
// H_out = floor((H + 2 pad_r - dil_r (kH - 1) - 1) / stride_r) + 1, W_out likewise.
template <class B>
Tensor<B> conv2d(const Tensor<B>& x, const Tensor<B>& w,
                 const std::type_identity_t<std::optional<Tensor<B>>>& bias,
                 const Conv2dParams& params) {
    return detail::conv2d_checked(x, w, bias ? &*bias : nullptr, params, {});
}
template <class B>
Tensor<B> conv2d(const Tensor<B>& x, const Tensor<B>& w,
                 const std::type_identity_t<Tensor<B>>* bias, const Conv2dParams& params) {
    return detail::conv2d_checked(x, w, bias, params, {});
}

// residual + silu?(conv2d(x, w, bias) ) in one pass; the residual must have the output's shape.
// Equal to the plain composition (conv2d, silu, add) to float accuracy.
template <class B>
Tensor<B> conv2d_fused(const Tensor<B>& x, const Tensor<B>& w,
                       const std::type_identity_t<std::optional<Tensor<B>>>& bias,
                       const Conv2dParams& params,
                       const std::type_identity_t<ConvEpilogue<B>>& epilogue) {
    return detail::conv2d_checked(x, w, bias ? &*bias : nullptr, params, epilogue);
}
template <class B>
Tensor<B> conv2d_fused(const Tensor<B>& x, const Tensor<B>& w,
                       const std::type_identity_t<Tensor<B>>* bias, const Conv2dParams& params,
                       const std::type_identity_t<ConvEpilogue<B>>& epilogue) {
    return detail::conv2d_checked(x, w, bias, params, epilogue);
}

// ---- element-wise ----

// a + b, a - b, a * b with numpy broadcasting (shapes aligned at the last dimension; an extent of
// 1 stretches).
template <class B>
Tensor<B> add(const Tensor<B>& a, const std::type_identity_t<Tensor<B>>& b) {
    detail::require_defined(a, "add");
    detail::require_defined(b, "add");
    detail::require_same_device("add", a, b);
    return detail::Backend<B>::add(a, b, detail::broadcast_output("add", a.shape(), b.shape()));
}
template <class B>
Tensor<B> sub(const Tensor<B>& a, const std::type_identity_t<Tensor<B>>& b) {
    detail::require_defined(a, "sub");
    detail::require_defined(b, "sub");
    detail::require_same_device("sub", a, b);
    return detail::Backend<B>::sub(a, b, detail::broadcast_output("sub", a.shape(), b.shape()));
}
template <class B>
Tensor<B> mul(const Tensor<B>& a, const std::type_identity_t<Tensor<B>>& b) {
    detail::require_defined(a, "mul");
    detail::require_defined(b, "mul");
    detail::require_same_device("mul", a, b);
    return detail::Backend<B>::mul(a, b, detail::broadcast_output("mul", a.shape(), b.shape()));
}
template <class B>
Tensor<B> mul_scalar(const Tensor<B>& x, float s) {
    detail::require_defined(x, "mul_scalar");
    return detail::Backend<B>::mul_scalar(x, s);
}
template <class B>
Tensor<B> div_scalar(const Tensor<B>& x, float s) {
    detail::require_defined(x, "div_scalar");
    return detail::Backend<B>::div_scalar(x, s);
}
// 1 / (1 + exp(-x)), without overflow for large |x|.
template <class B>
Tensor<B> sigmoid(const Tensor<B>& x) {
    detail::require_defined(x, "sigmoid");
    return detail::Backend<B>::sigmoid(x);
}
// x * sigmoid(x), x the left operand.
template <class B>
Tensor<B> silu(const Tensor<B>& x) {
    detail::require_defined(x, "silu");
    return detail::Backend<B>::silu(x);
}

// ---- products and reductions ----

// [..., m, k] x [..., k, n] -> [..., m, n]; the leading dimensions must be equal (rank >= 2).
template <class B>
Tensor<B> matmul(const Tensor<B>& a, const std::type_identity_t<Tensor<B>>& b) {
    detail::require_defined(a, "matmul");
    detail::require_defined(b, "matmul");
    detail::require_same_device("matmul", a, b);
    return detail::Backend<B>::matmul(a, b, detail::matmul_output(a.shape(), b.shape()));
}
// exp(x - max) / sum along dim; large logits do not overflow.
template <class B>
Tensor<B> softmax(const Tensor<B>& x, std::int64_t dim) {
    detail::require_defined(x, "softmax");
    return detail::Backend<B>::softmax(x, detail::checked_dim("softmax", x.shape(), dim));
}
// The largest element, as a rank-0 tensor (one element). Panics on an empty tensor. NaN wins.
template <class B>
Tensor<B> max_all(const Tensor<B>& x) {
    detail::require_defined(x, "max_all");
    detail::check_max_all(x.shape());
    return detail::Backend<B>::max_all(x);
}
// The largest element along dim; that dimension is removed from the shape.
template <class B>
Tensor<B> max_dim(const Tensor<B>& x, std::int64_t dim) {
    detail::require_defined(x, "max_dim");
    std::int64_t d = 0;
    const Shape out = detail::max_dim_output(x.shape(), dim, d);
    return detail::Backend<B>::max_dim(x, d, out);
}

// ---- shape ----

// Concatenation along dim; all other extents must agree. At least one tensor.
template <class B>
Tensor<B> cat(const std::vector<Tensor<B>>& xs, std::int64_t dim) {
    if (xs.empty()) detail::op_fault("cat", "no tensors to concatenate");
    std::vector<const Shape*> shapes;
    shapes.reserve(xs.size());
    for (const auto& x : xs) {
        detail::require_defined(x, "cat");
        detail::require_same_device("cat", xs[0], x);
        shapes.push_back(&x.shape());
    }
    std::int64_t d = 0;
    const Shape out = detail::cat_output(shapes, dim, d);
    if (xs.size() == 1) return xs[0];
    return detail::Backend<B>::cat(xs, d, out);
}
template <class B>
Tensor<B> cat(std::initializer_list<Tensor<B>> xs, std::int64_t dim) {
    return cat(std::vector<Tensor<B>>(xs), dim);
}
// Elements start .. start + length - 1 of dimension dim.
template <class B>
Tensor<B> narrow(const Tensor<B>& x, std::int64_t dim, std::int64_t start, std::int64_t length) {
    detail::require_defined(x, "narrow");
    std::int64_t d = 0;
    const Shape out = detail::narrow_output(x.shape(), dim, start, length, d);
    if (out == x.shape()) return x;
    return detail::Backend<B>::narrow(x, d, start, length, out);
}
// Consecutive pieces of dimension dim with the given sizes, which must add up to its extent.
template <class B>
std::vector<Tensor<B>> split(const Tensor<B>& x, const std::vector<std::int64_t>& sizes,
                             std::int64_t dim) {
    detail::require_defined(x, "split");
    const std::int64_t extent =
        x.shape()[static_cast<std::size_t>(detail::checked_dim("split", x.shape(), dim))];
    std::int64_t total = 0;
    for (auto s : sizes) {
        if (s < 0)
            detail::op_fault("split", "negative size for shape " + shape_to_string(x.shape()));
        total += s;
    }
    if (total != extent)
        detail::op_fault("split", "sizes " + shape_to_string(sizes) +
                                      " do not add up to dimension " + std::to_string(dim) +
                                      " of shape " + shape_to_string(x.shape()));
    std::vector<Tensor<B>> parts;
    parts.reserve(sizes.size());
    std::int64_t start = 0;
    for (auto s : sizes) {
        parts.push_back(narrow(x, dim, start, s));
        start += s;
    }
    return parts;
}
// Same elements in row-major order under a new shape; at most one extent may be -1 (inferred).
template <class B>
Tensor<B> reshape(const Tensor<B>& x, const std::vector<std::int64_t>& shape) {
    detail::require_defined(x, "reshape");
    const Shape out = detail::reshape_output(x.shape(), shape);
    if (out == x.shape()) return x;
    return detail::Backend<B>::reshape(x, out);
}
// Dimension i of the result is dimension axes[i] of x.
template <class B>
Tensor<B> permute(const Tensor<B>& x, const std::vector<int>& axes) {
    detail::require_defined(x, "permute");
    const Shape out = detail::permute_output(x.shape(), axes);
    bool identity = true;
    for (std::size_t i = 0; i < axes.size(); ++i)
        identity = identity && axes[i] == static_cast<int>(i);
    if (identity) return x;
    return detail::Backend<B>::permute(x, axes, out);
}
// Half-open index ranges [first, second) for the leading dimensions; dimensions without a range
// are taken whole. Negative indices are not accepted.
template <class B>
Tensor<B> slice(const Tensor<B>& x,
                const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    detail::require_defined(x, "slice");
    if (static_cast<std::int64_t>(ranges.size()) > x.rank())
        detail::op_fault("slice", std::to_string(ranges.size()) + " ranges for shape " +
                                      shape_to_string(x.shape()));
    Tensor<B> y = x;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const auto [first, second] = ranges[d];
        const std::int64_t extent = x.shape()[d];
        if (first < 0 || second < first || second > extent)
            detail::op_fault("slice", "range [" + std::to_string(first) + ", " +
                                          std::to_string(second) +
                                          ") out of bounds for dimension " + std::to_string(d) +
                                          " of shape " + shape_to_string(x.shape()));
        if (first != 0 || second != extent)
            y = narrow(y, static_cast<std::int64_t>(d), first, second - first);
    }
    return y;
}
// [N, C, H, W] -> [N, C, 2H, 2W], out[n][c][i][j] = x[n][c][i / 2][j / 2].
template <class B>
Tensor<B> upsample_nearest2x(const Tensor<B>& x) {
    detail::require_defined(x, "upsample_nearest2x");
    return detail::Backend<B>::upsample_nearest2x(x, detail::upsample_output(x.shape()));
}
// Without any unit dimensions.
template <class B>
Tensor<B> squeeze(const Tensor<B>& x) {
    detail::require_defined(x, "squeeze");
    Shape s;
    for (auto e : x.shape())
        if (e != 1) s.push_back(e);
    return reshape(x, s);
}
// Without dimension dim, which must have extent 1.
template <class B>
Tensor<B> squeeze(const Tensor<B>& x, std::int64_t dim) {
    detail::require_defined(x, "squeeze");
    const std::int64_t r = x.rank();
    const std::int64_t d = dim < 0 ? dim + r : dim;
    if (d < 0 || d >= r || x.shape()[static_cast<std::size_t>(d)] != 1)
        detail::op_fault("squeeze", "dimension " + std::to_string(dim) + " of shape " +
                                        shape_to_string(x.shape()) + " is not a unit dimension");
    Shape s = x.shape();
    s.erase(s.begin() + d);
    return reshape(x, s);
}
// A unit dimension inserted at position dim (0 .. rank; negative counts from rank + 1).
template <class B>
Tensor<B> unsqueeze(const Tensor<B>& x, std::int64_t dim) {
    detail::require_defined(x, "unsqueeze");
    const std::int64_t r = x.rank();
    const std::int64_t d = dim < 0 ? dim + r + 1 : dim;
    if (d < 0 || d > r)
        detail::op_fault("unsqueeze", "position " + std::to_string(dim) +
                                          " out of range for shape " + shape_to_string(x.shape()));
    Shape s = x.shape();
    s.insert(s.begin() + d, 1);
    return reshape(x, s);
}

// ---- attention ----

// The banded self-attention of the network on the qkv convolution output [1, 96 * heads, H, W]
// (channel 96h + j: j < 32 query, 32..63 key, 64..95 value of head h). The H * W tokens (row-major)
// are cut into `bands` runs of L = H * W / bands consecutive tokens; within each band and head,
// weights = softmax_j(kAttentionScale * q_i . k_j) and o_i = sum_j weights_ij v_j.
// Returns (attended image, value image), both [1, 32 * heads, H, W] with channel 32h + c being
// channel c of head h. Equal to the plain composition of reshape, permute, matmul, mul_scalar,
// softmax and matmul to float accuracy, without materialising the logits.
template <class B>
std::pair<Tensor<B>, Tensor<B>> band_attention(const Tensor<B>& qkv, std::int64_t bands) {
    detail::require_defined(qkv, "band_attention");
    return detail::Backend<B>::band_attention(qkv, bands,
                                              detail::band_attention_output(qkv.shape(), bands));
}

// The largest rank of a tensor: every backend takes up to six dimensions, and the front refuses
// a shape beyond that with the same fault on all of them.
inline constexpr std::size_t kMaxRank = 6;

// The channels of one attention head, and the logit scale: the f32 nearest to 1 / sqrt(32)
// (bits 0x3e3504f3).
inline constexpr std::int64_t kAttentionHeadWidth = 32;
inline constexpr float kAttentionScale = 0.17677669227123260498046875f;

} // namespace vashtralen
