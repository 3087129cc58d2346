// The GPU device the harness runs on, or the reason it cannot run here.
#pragma once

#include "reference.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace vashtralen::test {

inline Device<Gpu> gpu() {
    return Device<Gpu>::default_adapter();
}

// Why no GPU case can run here, or nothing when the adapter opens.
inline const std::optional<std::string>& gpu_unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        auto previous = take_panic_hook();
        set_panic_hook(silent_panic_hook());
        auto r = catch_panic([] { (void)Tensor<Gpu>::zeros({1}, gpu()).to_vector(); });
        set_panic_hook(previous);
        if (r) return std::nullopt;
        return r.error().message.value_or("no message");
    }();
    return why;
}

class GpuHarnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (gpu_unavailable()) GTEST_SKIP() << "no Vulkan adapter: " << *gpu_unavailable();
    }
};

} // namespace vashtralen::test
