#include "tensor/tensor.hpp"

#include "base/panic.hpp"

namespace vashtralen {

std::string shape_to_string(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

std::int64_t shape_numel(const Shape& shape) {
    std::int64_t n = 1;
    for (auto e : shape)
        n *= e;
    return n;
}

void tensor_fault(const std::string& message) {
    panic(message);
}

} // namespace vashtralen
