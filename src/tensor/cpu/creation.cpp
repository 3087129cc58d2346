#include "base/rng.hpp"
#include "tensor/cpu/storage.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace vashtralen::detail {

static void check_shape(const char* op, const Shape& shape) {
    for (auto e : shape)
        if (e < 0) op_fault(op, "negative extent in shape " + shape_to_string(shape));
}

CpuTensor Backend<Cpu>::from_vector(std::vector<float> values, Shape shape, const Device<Cpu>&) {
    check_shape("from_vector", shape);
    const std::int64_t n = shape_numel(shape);
    if (static_cast<std::int64_t>(values.size()) != n)
        op_fault("from_vector",
                 std::to_string(values.size()) + " values for shape " + shape_to_string(shape));
    auto holder = std::make_shared<std::vector<float>>(std::move(values));
    float* p = holder->data();
    return plain_view(std::move(shape), std::shared_ptr<const void>(holder, p), p, n);
}

CpuTensor Backend<Cpu>::from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                                    Shape shape, const Device<Cpu>&) {
    check_shape("from_buffer", shape);
    if (!buffer) op_fault("from_buffer", "no buffer for shape " + shape_to_string(shape));
    const std::int64_t n = shape_numel(shape);
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    if (offset > buffer->size() || buffer->size() - offset < bytes)
        op_fault("from_buffer", "buffer of " + std::to_string(buffer->size()) +
                                    " bytes too short for shape " + shape_to_string(shape) +
                                    " at offset " + std::to_string(offset));
    const std::byte* start = buffer->data() + offset;
    if (reinterpret_cast<std::uintptr_t>(start) % alignof(float) != 0)
        op_fault("from_buffer", "payload at offset " + std::to_string(offset) +
                                    " is not aligned for f32 (shape " + shape_to_string(shape) +
                                    ")");
    // Tensors never write into their storage; the const is restored by every accessor.
    float* p = const_cast<float*>(reinterpret_cast<const float*>(start));
    return plain_view(std::move(shape), std::shared_ptr<const void>(buffer, p), p, n);
}

CpuTensor Backend<Cpu>::zeros(Shape shape, const Device<Cpu>&) {
    check_shape("zeros", shape);
    float* p;
    auto t = new_plain(std::move(shape), &p);
    std::memset(p, 0, static_cast<std::size_t>(t.numel()) * sizeof(float));
    return t;
}

CpuTensor Backend<Cpu>::uniform(Shape shape, float bound, const Device<Cpu>&) {
    check_shape("uniform", shape);
    if (!(bound >= 0)) op_fault("uniform", "bound " + std::to_string(bound) + " is not >= 0");
    float* p;
    auto t = new_plain(std::move(shape), &p);
    std::uniform_real_distribution<float> dist(-bound, bound);
    auto& rng = thread_rng();
    const std::int64_t n = t.numel();
    for (std::int64_t i = 0; i < n; ++i)
        p[i] = std::clamp(dist(rng), -bound, bound);
    return t;
}

std::vector<float> Backend<Cpu>::to_vector(const CpuTensor& x) {
    if (!x.defined()) op_fault("to_vector", "empty tensor");
    const float* p = plain_data(x);
    return std::vector<float>(p, p + x.numel());
}

} // namespace vashtralen::detail
