// GPU test support: the processor adapter (lavapipe here) or a skip, and a fixture that fails a
// test on any validation-layer message reported while it ran.
#pragma once

#include "reference.hpp"
#include "tensor/gpu_runtime.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace vashtralen::test {

using GT = Tensor<Gpu>;

// Why no GPU test can run here, or nothing when the processor adapter opens.
inline const std::optional<std::string>& gpu_unavailable() {
    static const std::optional<std::string> kWhy = []() -> std::optional<std::string> {
        auto previous = take_panic_hook();
        set_panic_hook(silent_panic_hook());
        auto r = catch_panic([] { DeviceClient client(Device<Gpu>::processor(0)); });
        set_panic_hook(previous);
        if (r) return std::nullopt;
        return r.error().message.value_or("no message");
    }();
    return kWhy;
}

inline Device<Gpu> gpu() {
    return Device<Gpu>::processor(0);
}

class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (gpu_unavailable())
            GTEST_SKIP() << "no Vulkan processor adapter: " << *gpu_unavailable();
        messages_ = gpu_validation_messages();
    }
    void TearDown() override {
        if (!gpu_unavailable()) {
            EXPECT_EQ(gpu_validation_messages(), messages_) << "the validation layer reported";
        }
    }

  private:
    std::uint64_t messages_ = 0;
};

template <class B>
Tensor<B> random_on(const Shape& s, unsigned seed, const Device<B>& d, float lo = -1,
                    float hi = 1) {
    return Tensor<B>::from_vector(random_values(shape_numel(s), lo, hi, seed), s, d);
}

} // namespace vashtralen::test
