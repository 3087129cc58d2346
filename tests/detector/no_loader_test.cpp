// The detector on a machine without a Vulkan loader (hidden by VASHTRALEN_VULKAN_LOADER naming a
// missing file): the GPU attempt fails silently and one network runs on the processor.
#include "core/src/detector/detector.hpp"
#include "fake_model.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

TEST(NoVulkanLoader, TheDetectorFallsBackToOneCpuNetworkSilently) {
    if (!std::getenv("VASHTRALEN_VULKAN_LOADER"))
        GTEST_SKIP() << "VASHTRALEN_VULKAN_LOADER is not set";
    CountingHook hook;
    const Detector detector = create_detector(0.75f, std::nullopt);
    EXPECT_TRUE(on_processor(detector));
    EXPECT_EQ(model_count(detector), 1u);
    EXPECT_EQ(hook.count(), 0);
    EXPECT_TRUE(hook.is_installed());
}

} // namespace
} // namespace vashtralen
