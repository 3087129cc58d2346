// The Vulkan loader looked up at run time: run with VASHTRALEN_VULKAN_LOADER naming a file that is
// missing, or one that is no Vulkan loader. Opening a device then fails as a missing adapter does,
// with a fault naming the file, and again on the next try.
#include "reference.hpp"
#include "tensor/gpu_runtime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace vashtralen::test {
namespace {

TEST(GpuLoader, ALoaderThatIsNotFoundFailsEveryDeviceOpeningWithItsName) {
    const char* named = std::getenv("VASHTRALEN_VULKAN_LOADER");
    if (!named) GTEST_SKIP() << "VASHTRALEN_VULKAN_LOADER is not set";
    const std::string file = named;
    const bool missing = file.find("/nonexistent/") != std::string::npos;
    const std::string why = missing ? "GPU: no Vulkan loader (" + file + ": "
                                    : "GPU: " + file + " has no vkGetInstanceProcAddr";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        expect_panic([] { return DeviceClient(Device<Gpu>::processor(0)); }, {why});
        expect_panic([] { return Tensor<Gpu>::zeros({2}, Device<Gpu>::best_available()); }, {why});
    }
    EXPECT_EQ(gpu_validation_messages(), 0u);
}

} // namespace
} // namespace vashtralen::test
