// Detector set-up on graphics adapters: the silent fallback to one network on the processor.
#include "core/src/detector/detector.hpp"
#include "fake_model.hpp"
#include "fixtures.hpp"
#include "tensor/gpu_support.hpp"

#include <gtest/gtest.h>

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

TEST(GpuFallback, AnIndexBeyondTheDiscreteAdaptersGivesOneCpuNetworkSilently) {
    // Set up before the detector, so that it is in place for the whole attempt. A count of 0 and a
    // hook still installed at the end show that the fallback neither called it nor left another in
    // its place.
    CountingHook hook;
    const Detector detector = create_detector(0.75f, std::vector<std::uint64_t>{7});
    // Alternative 1 of the Detector variant holds the Balancer<Cpu>, alternative 0 the
    // Balancer<Gpu>.
    EXPECT_EQ(detector.index(), 1u);
    EXPECT_EQ(model_count(detector), 1u);
    EXPECT_EQ(hook.count(), 0);
    EXPECT_TRUE(hook.is_installed());
}

class GpuFallbackOnAnAdapter : public test::GpuTest {};

TEST_F(GpuFallbackOnAnAdapter, AFaultOnTheSecondDeviceReleasesTheFirstNetwork) {
    const DeviceClient client(test::gpu());
    // Outstanding work has to finish before the baseline is read, since the last memory check
    // compares with it exactly.
    client.synchronize();
    const std::uint64_t before = client.memory_in_use();
    CountingHook hook;
    std::uint64_t after_first = 0;
    const Detector detector = create_detector_with(
        0.75f, std::nullopt,
        [&](const std::optional<std::vector<std::uint64_t>>&) {
            int n = 0;
            return load_models_with(std::vector<Device<Gpu>>{test::gpu(), Device<Gpu>::discrete(7)},
                                    [&](const Device<Gpu>& d) {
                                        // True on the second call only: the first network is
                                        // loaded by then and the second device not yet tried, so
                                        // this reading includes one whole network.
                                        if (n++ == 1) after_first = client.memory_in_use();
                                        return load_model<Gpu>(d);
                                    });
        },
        load_cpu_models);
    EXPECT_EQ(detector.index(), 1u);
    EXPECT_EQ(model_count(detector), 1u);
    EXPECT_EQ(hook.count(), 0);
    EXPECT_TRUE(hook.is_installed());
    // The first network was on the adapter, and is gone with the failed attempt.
    EXPECT_GT(after_first, before + 200'000'000u);
    client.synchronize();
    EXPECT_EQ(client.memory_in_use(), before);
    EXPECT_EQ(client.allocation_mode(), AllocationMode::Automatic);
}

} // namespace
} // namespace vashtralen
