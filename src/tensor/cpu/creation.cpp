#include "tensor/cpu/storage.hpp"

#include <cstring>

namespace vashtralen::detail {

CpuTensor Backend<Cpu>::from_vector(std::vector<float> values, Shape shape, const Device<Cpu>&) {
    const std::int64_t n = shape_numel(shape);
    auto holder = std::make_shared<std::vector<float>>(std::move(values));
    float* p = holder->data();
    return plain_view(std::move(shape), std::shared_ptr<const void>(holder, p), p, n);
}

CpuTensor Backend<Cpu>::from_buffer(std::shared_ptr<const AlignedBuffer> buffer, std::size_t offset,
                                    Shape shape, const Device<Cpu>&) {
    const std::int64_t n = shape_numel(shape);
    const std::byte* start = buffer->data() + offset;
    // Tensors never write into their storage; the const is restored by every accessor.
    float* p = const_cast<float*>(reinterpret_cast<const float*>(start));
    return plain_view(std::move(shape), std::shared_ptr<const void>(buffer, p), p, n);
}

CpuTensor Backend<Cpu>::zeros(Shape shape, const Device<Cpu>&) {
    float* p;
    auto t = new_plain(std::move(shape), &p);
    std::memset(p, 0, static_cast<std::size_t>(t.numel()) * sizeof(float));
    return t;
}

CpuTensor Backend<Cpu>::uniform(Shape shape, float bound, const Device<Cpu>&) {
    float* p;
    auto t = new_plain(std::move(shape), &p);
    uniform_values(p, t.numel(), bound);
    return t;
}

std::vector<float> Backend<Cpu>::to_vector(const CpuTensor& x) {
    const float* p = plain_data(x);
    return std::vector<float>(p, p + x.numel());
}

// One copy into a fresh plain buffer (large ones on huge pages), with no staging vector.
CpuTensor Backend<Cpu>::clone(const CpuTensor& x) {
    float* out = nullptr;
    CpuTensor t = new_plain(x.shape(), &out);
    parallel_copy(out, plain_data(x), x.numel());
    return t;
}

// There is one processor device, so a tensor is always on it already.
CpuTensor Backend<Cpu>::to_device(const CpuTensor& x, const Device<Cpu>&) {
    return x;
}

} // namespace vashtralen::detail
