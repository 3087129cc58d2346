// Plain reference implementations (double accumulation) and helpers for the tensor tests.
#pragma once

#include "base/rng.hpp"
#include "tensor/cpu/storage.hpp"
#include "tensor/tensor.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace vashtralen::test {

using T = Tensor<Cpu>;
inline Device<Cpu> cpu() {
    return Device<Cpu>::cpu();
}

inline std::vector<float> random_values(std::int64_t n, float lo = -1, float hi = 1,
                                        unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v)
        x = d(rng);
    return v;
}

inline T random_tensor(Shape s, unsigned seed = 1, float lo = -1, float hi = 1) {
    auto v = random_values(shape_numel(s), lo, hi, seed);
    return T::from_vector(std::move(v), std::move(s), cpu());
}

inline bool is_blocked(const T& x) {
    return x.storage()->blocked;
}

// The same values held in oneDNN's blocked layout (a 1x1 identity convolution's output).
inline T to_blocked(const T& x) {
    const std::int64_t c = x.dim(1);
    std::vector<float> eye(static_cast<std::size_t>(c * c), 0.0f);
    for (std::int64_t i = 0; i < c; ++i)
        eye[static_cast<std::size_t>(i * c + i)] = 1.0f;
    T w = T::from_vector(eye, {c, c, 1, 1}, cpu());
    return conv2d(x, w, std::nullopt, Conv2dParams{});
}

// The same values in oneDNN's nChw16c layout (the other blocked layout the backend handles).
inline T to_nchw16c(const T& x) {
    auto st =
        detail::in_layout(x, detail::nchw16c_desc(x.dim(0), x.dim(1), x.dim(2), x.dim(3)), false);
    return T(x.shape(), std::const_pointer_cast<detail::CpuStorage>(st), cpu());
}

enum class Layout { Conv, Blocked16 };
inline T to_layout(const T& x, Layout l) {
    return l == Layout::Conv ? to_blocked(x) : to_nchw16c(x);
}

inline void expect_near(const std::vector<float>& got, const std::vector<float>& want,
                        double tol = 1e-5, const std::string& what = "") {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        const double d = std::abs(double(got[i]) - double(want[i]));
        if (!(d <= tol * (1.0 + std::abs(double(want[i]))))) {
            if (++bad <= 5)
                ADD_FAILURE() << what << " element " << i << ": got " << got[i] << ", want "
                              << want[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

struct ConvCase {
    std::int64_t n, c, h, w, o, kh, kw;
    Conv2dParams p;
    bool bias;
};

inline std::vector<float> ref_conv(const std::vector<float>& x, const std::vector<float>& w,
                                   const std::vector<float>* b, const ConvCase& k, std::int64_t& oh,
                                   std::int64_t& ow) {
    const auto& p = k.p;
    oh = (k.h + 2 * p.padding[0] - p.dilation[0] * (k.kh - 1) - 1) / p.stride[0] + 1;
    ow = (k.w + 2 * p.padding[1] - p.dilation[1] * (k.kw - 1) - 1) / p.stride[1] + 1;
    const std::int64_t cg = k.c / p.groups, og = k.o / p.groups;
    std::vector<float> y(static_cast<std::size_t>(k.n * k.o * oh * ow));
    for (std::int64_t n = 0; n < k.n; ++n)
        for (std::int64_t o = 0; o < k.o; ++o) {
            const std::int64_t g = o / og;
            for (std::int64_t i = 0; i < oh; ++i)
                for (std::int64_t j = 0; j < ow; ++j) {
                    double acc = b ? (*b)[o] : 0.0;
                    for (std::int64_t ci = 0; ci < cg; ++ci)
                        for (std::int64_t u = 0; u < k.kh; ++u)
                            for (std::int64_t v = 0; v < k.kw; ++v) {
                                const std::int64_t r =
                                    i * p.stride[0] - p.padding[0] + u * p.dilation[0];
                                const std::int64_t s =
                                    j * p.stride[1] - p.padding[1] + v * p.dilation[1];
                                if (r < 0 || r >= k.h || s < 0 || s >= k.w) continue;
                                const std::int64_t c = g * cg + ci;
                                acc += double(x[((n * k.c + c) * k.h + r) * k.w + s]) *
                                       w[((o * cg + ci) * k.kh + u) * k.kw + v];
                            }
                    y[((n * k.o + o) * oh + i) * ow + j] = float(acc);
                }
        }
    return y;
}

inline double ref_sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

} // namespace vashtralen::test

#include "base/panic.hpp"

namespace vashtralen::test {

// Runs f, which must panic with a message containing every one of parts.
template <class F>
void expect_panic(F&& f, std::initializer_list<std::string> parts) {
    auto previous = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([&] { (void)f(); });
    set_panic_hook(previous);
    ASSERT_FALSE(r.has_value()) << "expected a panic";
    const std::string msg = r.error().message.value_or("");
    for (const auto& p : parts)
        EXPECT_NE(msg.find(p), std::string::npos)
            << "message \"" << msg << "\" lacks \"" << p << "\"";
}

} // namespace vashtralen::test
