// The same values held in each kind of storage a backend has, since no result may depend on how
// an input is stored.
#pragma once

#include "reference.hpp"
#include "tensor/tensor.hpp"

#include <string>
#include <vector>

namespace vashtralen::test {

// A view that starts an odd number of floats into a larger buffer (every backend has it: narrow
// of a flat tensor, reshaped).
template <class B>
Tensor<B> offset_view(const std::vector<float>& values, const Shape& shape,
                      const Device<B>& device) {
    constexpr std::int64_t before = 7, after = 3;
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<float> padded(static_cast<std::size_t>(before), -77.0f);
    padded.insert(padded.end(), values.begin(), values.end());
    padded.resize(static_cast<std::size_t>(before + n + after), 99.0f);
    const Tensor<B> flat = Tensor<B>::from_vector(std::move(padded), {before + n + after}, device);
    return reshape(narrow(flat, 0, before, n), shape);
}

template <class B>
struct StorageVariants;

template <>
struct StorageVariants<Cpu> {
    static std::vector<std::string> names() {
        return {"plain", "offset view", "blocked", "nChw4c", "nChw8c", "nChw16c", "channel view"};
    }
    // Whether a tensor of this shape can be held in the variant (the others stay plain).
    static bool applies(const std::string& name, const Shape& s) {
        if (name == "plain" || name == "offset view") return true;
        if (s.size() != 4 || shape_numel(s) == 0) return false;
        // A map of one pixel has no channels-last form distinct from the plain one.
        return name != "channel view" || s[2] * s[3] > 1;
    }
    static T make(const std::string& name, const std::vector<float>& v, const Shape& s) {
        const T plain = T::from_vector(v, s, cpu());
        if (!applies(name, s) || name == "plain") return plain;
        if (name == "offset view") return offset_view(v, s, cpu());
        if (name == "blocked") return to_blocked(plain);
        if (name == "nChw4c") return to_channel_blocked(plain, 4);
        if (name == "nChw8c") return to_channel_blocked(plain, 8);
        if (name == "nChw16c") return to_channel_blocked(plain, 16);
        return to_channel_view(plain);
    }
};

template <>
struct StorageVariants<Gpu> {
    static std::vector<std::string> names() { return {"plain", "offset view"}; }
    static bool applies(const std::string&, const Shape&) { return true; }
    static Tensor<Gpu> make(const std::string& name, const std::vector<float>& v, const Shape& s,
                            const Device<Gpu>& device) {
        if (name == "plain") return Tensor<Gpu>::from_vector(v, s, device);
        return offset_view(v, s, device);
    }
};

} // namespace vashtralen::test
