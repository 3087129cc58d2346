// Helpers for the tensor tests: random inputs, the CPU backend's storage layouts, comparisons.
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

// The same values in oneDNN's nChw4c, nChw8c or nChw16c layout (whichever a convolution picks
// depends on the processor, so every one is tested on every processor).
inline T to_channel_blocked(const T& x, std::int64_t block) {
    auto st = detail::in_layout(
        x, detail::channel_blocked_desc(x.dim(0), x.dim(1), x.dim(2), x.dim(3), block), false);
    return T(x.shape(), std::const_pointer_cast<detail::CpuStorage>(st), cpu());
}

// The same values as a channel range of a wider channels-last map (a strided view into it).
inline T to_channel_view(const T& x) {
    const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), extra = 5;
    const T wide = cat({random_tensor({n, extra, h, w}, 99), x}, 1);
    auto st = detail::in_layout(wide, detail::nhwc_desc(n, c + extra, h, w), false);
    const T nhwc(wide.shape(), std::const_pointer_cast<detail::CpuStorage>(st), cpu());
    T view = narrow(nhwc, 1, extra, c);
    EXPECT_TRUE(detail::channels_last(view).has_value()) << "not a channel view";
    return view;
}

enum class Layout { Conv, Blocked4, Blocked8, Blocked16 };
inline T to_layout(const T& x, Layout l) {
    switch (l) {
    case Layout::Conv:
        return to_blocked(x);
    case Layout::Blocked4:
        return to_channel_blocked(x, 4);
    case Layout::Blocked8:
        return to_channel_blocked(x, 8);
    case Layout::Blocked16:
        break;
    }
    return to_channel_blocked(x, 16);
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
