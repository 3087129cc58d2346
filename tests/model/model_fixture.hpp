// Shared helpers of the network tests.
#pragma once

#include "core/src/model/last.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace vashtralen::testing {

inline Device<Cpu> cpu() {
    return Device<Cpu>::cpu();
}

inline Tensor<Cpu> random_tensor(Shape shape, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(static_cast<std::size_t>(shape_numel(shape)));
    for (float& x : v)
        x = d(gen);
    return Tensor<Cpu>::from_vector(std::move(v), std::move(shape), cpu());
}

inline Tensor<Cpu> filled(Shape shape, float value) {
    std::vector<float> v(static_cast<std::size_t>(shape_numel(shape)), value);
    return Tensor<Cpu>::from_vector(std::move(v), std::move(shape), cpu());
}

inline void load_value(Parameter<Cpu>& p, Tensor<Cpu> value) {
    p.load(p.id(), std::move(value));
}

inline void zero_layer(ConvLayer<Cpu>& l) {
    load_value(l.weight, Tensor<Cpu>::zeros(l.weight.shape(), cpu()));
    if (l.bias) load_value(*l.bias, Tensor<Cpu>::zeros(l.bias->shape(), cpu()));
}

// Kaiming-uniform draws shrink the signal layer by layer; scaling them keeps activations spread
// so that comparisons between two computations mean something.
inline void scale_layer(ConvLayer<Cpu>& l, float factor) {
    load_value(l.weight, mul_scalar(l.weight.value(), factor));
}

// Kaiming-uniform values from a fixed seed, scaled per layer so that activations keep their
// spread through the whole pass (the attention blocks' residual chains grow fast, so their
// layers keep the plain bound).
inline void load_scaled_draws(Model<Cpu>& m, unsigned seed) {
    std::mt19937 gen(seed);
    for (int k = 1; k <= 211; ++k) {
        const ConvLayerConfig& c = conv_layer_config(k);
        const bool attention = (k >= 38 && k <= 77) || (k >= 81 && k <= 120);
        const float factor = attention ? 1.1f : (silu_after(k) ? 2.7f : 2.0f);
        const double fan_in =
            static_cast<double>(c.in_channels / c.groups * c.kernel_size[0] * c.kernel_size[1]);
        const auto bound = static_cast<float>(1.0 / std::sqrt(fan_in));
        auto draw = [&](const Shape& shape, float scale) {
            std::uniform_real_distribution<float> d(-bound, bound);
            std::vector<float> v(static_cast<std::size_t>(shape_numel(shape)));
            for (float& x : v)
                x = scale * d(gen);
            return Tensor<Cpu>::from_vector(std::move(v), shape, cpu());
        };
        ConvLayer<Cpu>& l = m.layer(k);
        load_value(l.weight, draw(l.weight.shape(), factor));
        if (l.bias) load_value(*l.bias, draw(l.bias->shape(), 1.0f));
    }
}

// The real anchor constants and the bin-index weights of the decoding layer.
inline void load_decoding_constants(Model<Cpu>& m) {
    std::vector<float> pts(2 * 21504), strides(21504);
    std::size_t a = 0;
    for (int g : {128, 64, 32}) {
        for (int r = 0; r < g; ++r)
            for (int c = 0; c < g; ++c, ++a) {
                pts[a] = static_cast<float>(c) + 0.5f;
                pts[21504 + a] = static_cast<float>(r) + 0.5f;
                strides[a] = 1024.0f / static_cast<float>(g);
            }
    }
    load_value(m.anchor_points_lt, Tensor<Cpu>::from_vector(pts, {1, 2, 21504}, cpu()));
    load_value(m.anchor_points_rb, Tensor<Cpu>::from_vector(pts, {1, 2, 21504}, cpu()));
    load_value(m.anchor_strides, Tensor<Cpu>::from_vector(strides, {1, 21504}, cpu()));
    std::vector<float> bins(16);
    for (int b = 0; b < 16; ++b)
        bins[static_cast<std::size_t>(b)] = static_cast<float>(b);
    load_value(m.conv212.weight, Tensor<Cpu>::from_vector(bins, {1, 16, 1, 1}, cpu()));
}

struct Diff {
    double max_abs = 0; // largest |a - b|
    double max_ref = 0; // largest |b|
};

inline Diff diff(const Tensor<Cpu>& a, const Tensor<Cpu>& b) {
    EXPECT_EQ(a.shape(), b.shape());
    const auto va = a.to_vector();
    const auto vb = b.to_vector();
    Diff d;
    for (std::size_t i = 0; i < std::min(va.size(), vb.size()); ++i) {
        d.max_abs = std::max(d.max_abs, static_cast<double>(std::fabs(va[i] - vb[i])));
        d.max_ref = std::max(d.max_ref, static_cast<double>(std::fabs(vb[i])));
    }
    return d;
}

// Equal to float accuracy, relative to the size of the values.
inline void expect_close(const Tensor<Cpu>& fast, const Tensor<Cpu>& ref, double rel,
                         const char* what) {
    const Diff d = diff(fast, ref);
    EXPECT_LE(d.max_abs, rel * std::max(d.max_ref, 1e-3))
        << what << ": max |diff| " << d.max_abs << " against max |value| " << d.max_ref;
}

inline double spread(const Tensor<Cpu>& t) {
    const auto v = t.to_vector();
    double mean = 0;
    for (float x : v)
        mean += x;
    mean /= static_cast<double>(v.size());
    double var = 0;
    for (float x : v)
        var += (x - mean) * (x - mean);
    return std::sqrt(var / static_cast<double>(v.size()));
}

} // namespace vashtralen::testing
