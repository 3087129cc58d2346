// detail::Backend<Gpu>: the front's entry points (arguments already checked) into the GPU
// operations.
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail {

using GT = Tensor<Gpu>;
namespace g = gpu;

GT Backend<Gpu>::from_vector(std::vector<float> values, Shape shape, const Device<Gpu>& device) {
    // The g:: is needed in all these forwarders: inside a member, the bare name would find the
    // member itself and recurse. Both by-value arguments are moved on, so the floats are not
    // copied here.
    return g::from_vector(std::move(values), std::move(shape), device);
}
GT Backend<Gpu>::from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                             Shape shape, const Device<Gpu>& device) {
    // Moving the shared_ptr hands over this call's share of the buffer without touching the
    // reference count.
    return g::from_buffer(std::move(buffer), offset, std::move(shape), device);
}
GT Backend<Gpu>::zeros(Shape shape, const Device<Gpu>& device) {
    return g::zeros(std::move(shape), device);
}
GT Backend<Gpu>::uniform(Shape shape, float bound, const Device<Gpu>& device) {
    return g::uniform(std::move(shape), bound, device);
}
std::vector<float> Backend<Gpu>::to_vector(const GT& x) {
    return g::to_vector(x);
}
GT Backend<Gpu>::clone(const GT& x) {
    return g::clone(x);
}
GT Backend<Gpu>::to_device(const GT& x, const Device<Gpu>& device) {
    return g::to_device(x, device);
}
GT Backend<Gpu>::conv2d(const GT& x, const GT& w, const GT* bias, const Conv2dParams& p,
                        const ConvEpilogue<Gpu>& epilogue, const Shape& out_shape) {
    // bias goes on as the pointer it came as, null included, so nothing here may dereference it.
    return g::conv2d(x, w, bias, p, epilogue, out_shape);
}
GT Backend<Gpu>::add(const GT& a, const GT& b, const Shape& out_shape) {
    return g::binary(g::BinOp::Add, a, b, out_shape);
}
GT Backend<Gpu>::sub(const GT& a, const GT& b, const Shape& out_shape) {
    // Operand order matters here, unlike in add and mul: a is the minuend.
    return g::binary(g::BinOp::Sub, a, b, out_shape);
}
GT Backend<Gpu>::mul(const GT& a, const GT& b, const Shape& out_shape) {
    return g::binary(g::BinOp::Mul, a, b, out_shape);
}
GT Backend<Gpu>::mul_scalar(const GT& x, float s) {
    return g::unary(g::UnOp::MulScalar, x, s);
}
GT Backend<Gpu>::div_scalar(const GT& x, float s) {
    // Division has its own operation instead of a multiplication by 1 / s, whose rounded
    // reciprocal can change the last bit: for s = 3, 1 / s is already inexact.
    return g::unary(g::UnOp::DivScalar, x, s);
}
GT Backend<Gpu>::sigmoid(const GT& x) {
    // unary takes a scalar for every operation; sigmoid has none to give, so 0 fills the place.
    return g::unary(g::UnOp::Sigmoid, x, 0);
}
GT Backend<Gpu>::silu(const GT& x) {
    return g::unary(g::UnOp::Silu, x, 0);
}
GT Backend<Gpu>::matmul(const GT& a, const GT& b, const Shape& out_shape) {
    return g::matmul(a, b, out_shape);
}
GT Backend<Gpu>::softmax(const GT& x, std::int64_t dim) {
    // No output shape is passed, since softmax keeps the shape of its input.
    return g::softmax(x, dim);
}
GT Backend<Gpu>::cat(const std::vector<GT>& xs, std::int64_t dim, const Shape& out_shape) {
    return g::cat(xs, dim, out_shape);
}
GT Backend<Gpu>::narrow(const GT& x, std::int64_t dim, std::int64_t start, std::int64_t length,
                        const Shape& out_shape) {
    // start and length are forwarded as given, a length and not an end index: start 2 with length
    // 3 means entries 2, 3 and 4 of dim.
    return g::narrow(x, dim, start, length, out_shape);
}
GT Backend<Gpu>::reshape(const GT& x, const Shape& out_shape) {
    return g::reshape(x, out_shape);
}
GT Backend<Gpu>::permute(const GT& x, const std::vector<int>& axes, const Shape& out_shape) {
    return g::permute(x, axes, out_shape);
}
GT Backend<Gpu>::upsample_nearest2x(const GT& x, const Shape& out_shape) {
    return g::upsample_nearest2x(x, out_shape);
}
GT Backend<Gpu>::max_all(const GT& x) {
    return g::max_all(x);
}
GT Backend<Gpu>::max_dim(const GT& x, std::int64_t dim, const Shape& out_shape) {
    // The result's shape comes from the caller; it is not worked out from dim here.
    return g::max_dim(x, dim, out_shape);
}
std::pair<GT, GT> Backend<Gpu>::band_attention(const GT& qkv, std::int64_t bands,
                                               const Shape& out_shape) {
    // The pair is returned in the order it arrives, so callers depend on the order
    // g::band_attention uses.
    return g::band_attention(qkv, bands, out_shape);
}

} // namespace vashtralen::detail
