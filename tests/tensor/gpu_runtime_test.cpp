#include "gpu_support.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace vashtralen::test {
namespace {

using namespace std::chrono_literals;
using Kind = Device<Gpu>::Kind;

class GpuLimits : public GpuTest {};

// The workgroup size is the largest power of two the device allows, at most 256; the settings for
// tests lower the limits it is chosen from.
TEST_F(GpuLimits, TheGroupSizeFollowsTheDeviceAndTheTestSettings) {
    const auto& l = detail::gpu::device_state(gpu()).limits;
    std::uint64_t allowed = std::min({l.max_invocations, l.max_group_size[0], 256u});
    if (const char* v = std::getenv("VASHTRALEN_GPU_MAX_INVOCATIONS")) {
        allowed = std::min<std::uint64_t>(allowed, std::strtoull(v, nullptr, 10));
        EXPECT_LE(l.max_invocations, allowed);
    }
    EXPECT_EQ(l.group_size & (l.group_size - 1), 0u) << l.group_size;
    EXPECT_LE(l.group_size, allowed);
    EXPECT_GT(2 * l.group_size, allowed);
    if (const char* v = std::getenv("VASHTRALEN_GPU_MAX_STORAGE_KB"))
        EXPECT_EQ(l.max_storage_range, std::strtoull(v, nullptr, 10) * 1024);
}

TEST(GpuDevice, ValuesCompareByKindAndPayloadWithoutTouchingTheGpu) {
    EXPECT_EQ(Device<Gpu>::discrete(1), Device<Gpu>::discrete(1));
    EXPECT_NE(Device<Gpu>::discrete(0), Device<Gpu>::discrete(1));
    // The default device and discrete adapter 0 differ even when they are the same hardware.
    EXPECT_NE(Device<Gpu>::default_adapter(), Device<Gpu>::discrete(0));
    EXPECT_NE(Device<Gpu>::discrete(0), Device<Gpu>::integrated(0));
    EXPECT_NE(Device<Gpu>::processor(0), Device<Gpu>::virtual_gpu(0));
    EXPECT_NE(Device<Gpu>::existing(0), Device<Gpu>::discrete(0));
    EXPECT_EQ(Device<Gpu>::existing(7), Device<Gpu>::existing(7));
    EXPECT_EQ(Device<Gpu>::best_available(), Device<Gpu>::best_available());
    EXPECT_NE(Device<Gpu>::best_available(), Device<Gpu>::default_adapter());
    EXPECT_EQ(Device<Gpu>::discrete(1).kind(), Kind::DiscreteGpu);
    EXPECT_EQ(Device<Gpu>::discrete(1).payload(), 1u);
    EXPECT_EQ(Device<Gpu>::discrete(3).name(), "DiscreteGpu(3)");
    EXPECT_EQ(Device<Gpu>::default_adapter().name(), "DefaultDevice");
    EXPECT_EQ(Device<Gpu>::existing(2).name(), "Existing(2)");
    // Values of adapters that do not exist are made, named and compared all the same.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        const auto d = Device<Gpu>::discrete(i + 1000000);
        EXPECT_EQ(d.name(), "DiscreteGpu(" + std::to_string(i + 1000000) + ")");
        EXPECT_NE(d, Device<Gpu>::discrete(i + 1000001));
    }
}

class GpuRuntime : public GpuTest {};

TEST_F(GpuRuntime, AValueWithoutAdapterFailsAtItsFirstClientNamingTheDevice) {
    const auto far = Device<Gpu>::discrete(1000);
    expect_panic([&] { return DeviceClient(far); }, {"DiscreteGpu(1000)", "no Vulkan adapter"});
    expect_panic([&] { return GT::zeros({2}, far); }, {"DiscreteGpu(1000)"});
    expect_panic([] { return DeviceClient(Device<Gpu>::existing(4000000)); },
                 {"Existing(4000000)"});
}

TEST_F(GpuRuntime, TheDefaultDeviceIsNeverASoftwareAdapter) {
    auto previous = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([] { return &DeviceClient(Device<Gpu>::default_adapter()).state(); });
    set_panic_hook(previous);
    if (r)
        EXPECT_NE((*r)->limits.type, VK_PHYSICAL_DEVICE_TYPE_CPU);
    else
        EXPECT_NE(r.error().message.value_or("").find("DefaultDevice"), std::string::npos);
}

TEST_F(GpuRuntime, OneComputeStatePerDeviceValue) {
    const DeviceClient a(gpu()), b(gpu());
    EXPECT_EQ(&a.state(), &b.state());
    // Another value for the same adapter gets a state of its own...
    const DeviceClient best(Device<Gpu>::best_available());
    EXPECT_NE(&best.state(), &a.state());
    // ...and an existing device is found by its identifier.
    const DeviceClient again(Device<Gpu>::existing(a.id()));
    EXPECT_EQ(&again.state(), &a.state());
}

TEST_F(GpuRuntime, TheLockIsReentrantAndMakesOtherThreadsWait) {
    const DeviceClient client(gpu());
    std::atomic<bool> taken{false};
    std::thread other;
    {
        auto outer = client.lock();
        auto inner = client.lock(); // the holder takes it again
        // Work on the device under the held lock takes it once more inside the runtime.
        EXPECT_EQ(GT::from_vector({1, 2}, {2}, gpu()).to_vector(), (std::vector<float>{1, 2}));
        other = std::thread([&] {
            auto l = client.lock();
            taken = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(taken.load());
        inner.unlock();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(taken.load()); // still held once
    }
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST_F(GpuRuntime, AFaultNeverLeavesTheLockHeld) {
    const DeviceClient client(gpu());
    expect_panic(
        [&] {
            auto l = client.lock();
            return GT::zeros({2}, Device<Gpu>::discrete(1000));
        },
        {"DiscreteGpu(1000)"});
    std::thread t([&] { auto l = client.lock(); });
    t.join();
}

// A host buffer holding the values 0.5, 1.5, ... for n floats.
std::shared_ptr<AlignedBuffer> host_values(std::size_t n) {
    auto b = std::make_shared<AlignedBuffer>(n * sizeof(float));
    auto* f = reinterpret_cast<float*>(b->data());
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<float>(i) + 0.5f;
    return b;
}

TEST_F(GpuRuntime, PersistentUploadsAreQueuedAndSwitchingBackCarriesThemOut) {
    const DeviceClient client(gpu());
    auto lock = client.lock();
    EXPECT_EQ(client.allocation_mode(), AllocationMode::Automatic);
    client.set_allocation_mode(AllocationMode::Persistent);
    auto host = host_values(1000);
    const GT x = GT::from_buffer(host, 0, {10, 100}, gpu());
    // Queued, not carried out: the tensor still holds the host bytes, without a copy.
    EXPECT_GT(host.use_count(), 1);
    EXPECT_TRUE(x.storage()->buffer->persistent);
    // A parameter's block is its own, apart from the pools.
    const GT y = GT::zeros({4}, gpu());
    EXPECT_TRUE(y.storage()->buffer->persistent);

    client.set_allocation_mode(AllocationMode::Automatic);
    EXPECT_EQ(client.allocation_mode(), AllocationMode::Automatic);
    EXPECT_EQ(host.use_count(), 1); // released once the values were handed over
    const auto v = x.to_vector();
    for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(v[i], static_cast<float>(i) + 0.5f);
    EXPECT_FALSE(GT::zeros({4}, gpu()).storage()->buffer->persistent);
}

TEST_F(GpuRuntime, AQueuedUploadIsReadAndUsedCorrectlyBeforeTheSwitch) {
    const DeviceClient client(gpu());
    client.set_allocation_mode(AllocationMode::Persistent);
    auto host = host_values(64);
    const GT x = GT::from_buffer(host, 16 * sizeof(float), {48}, gpu());
    EXPECT_EQ(x.to_vector()[0], 16.5f);
    // Another thread (automatic mode) uses it: the upload happens on first use.
    std::vector<float> doubled;
    std::thread([&] { doubled = mul_scalar(x, 2.0f).to_vector(); }).join();
    EXPECT_EQ(doubled[47], 2 * 63.5f);
    client.set_allocation_mode(AllocationMode::Automatic);
    EXPECT_EQ(x.to_vector()[47], 63.5f);
}

TEST_F(GpuRuntime, TheAllocationModeBelongsToTheCallingThread) {
    const DeviceClient client(gpu());
    client.set_allocation_mode(AllocationMode::Persistent);
    AllocationMode seen = AllocationMode::Persistent;
    std::thread([&] { seen = DeviceClient(gpu()).allocation_mode(); }).join();
    EXPECT_EQ(seen, AllocationMode::Automatic);
    client.set_allocation_mode(AllocationMode::Automatic);
}

TEST_F(GpuRuntime, ConcurrentPassesOnOneDeviceGiveTheSingleThreadResult) {
    const GT x = random_on<Gpu>({1, 16, 20, 20}, 1, gpu());
    const GT w = random_on<Gpu>({16, 16, 3, 3}, 2, gpu(), -0.2f, 0.2f);
    const GT b = random_on<Gpu>({16}, 3, gpu());
    Conv2dParams p;
    p.padding = {1, 1};
    auto pass = [&] {
        GT y = x;
        for (int i = 0; i < 6; ++i)
            y = add(silu(conv2d(y, w, &b, p)), x);
        return max_dim(softmax(reshape(y, {16, -1}), 1), 0).to_vector();
    };
    const auto want = pass();
    std::vector<std::vector<float>> got(6);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&] { g = pass(); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
}

TEST_F(GpuRuntime, ATensorHandedToAnotherThreadIsComplete) {
    GT made;
    std::thread([&] {
        GT y = GT::from_vector(std::vector<float>(1 << 16, 1.0f), {1 << 16}, gpu());
        for (int i = 0; i < 20; ++i)
            y = add(y, y);
        made = y;
    }).join();
    EXPECT_EQ(max_all(made).item(), 1048576.0f);
}

TEST_F(GpuRuntime, ViewsShareStorageAtAnOffset) {
    const GT x = GT::from_vector({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}, gpu());
    const GT v = narrow(x, 0, 3, 5);
    EXPECT_EQ(v.storage()->buffer, x.storage()->buffer);
    EXPECT_EQ(v.storage()->offset, 3);
    // An offset that is not a multiple of the binding alignment reaches the shader intact.
    EXPECT_EQ(add(v, v).to_vector(), (std::vector<float>{6, 8, 10, 12, 14}));
    const GT r = reshape(narrow(reshape(x, {5, 2}), 0, 1, 3), {2, 3});
    EXPECT_EQ(r.storage()->buffer, x.storage()->buffer);
    EXPECT_EQ(r.to_vector(), (std::vector<float>{2, 3, 4, 5, 6, 7}));
}

} // namespace
} // namespace vashtralen::test

namespace vashtralen::test {
namespace {

// The messenger that the suite relies on does count: an invalid call is reported.
TEST(GpuValidation, AnInvalidCallIsCounted) {
    if (gpu_unavailable()) GTEST_SKIP() << "no Vulkan processor adapter: " << *gpu_unavailable();
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    if (!layers || std::string(layers).find("VK_LAYER_KHRONOS_validation") == std::string::npos)
        GTEST_SKIP() << "the validation layer is not enabled";
    const DeviceClient client(gpu());
    const std::uint64_t before = gpu_validation_messages();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 0; // invalid
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    if (detail::gpu::vkCreateBuffer(client.state().device, &bi, nullptr, &b) == VK_SUCCESS && b)
        detail::gpu::vkDestroyBuffer(client.state().device, b, nullptr);
    EXPECT_GT(gpu_validation_messages(), before);
}

// Messages go only to the log VASHTRALEN_VULKAN_LOG names ("-" for standard error), never to the
// terminal otherwise: run with each setting.
TEST(GpuValidation, MessagesGoOnlyToTheNamedLog) {
    if (gpu_unavailable()) GTEST_SKIP() << "no Vulkan processor adapter: " << *gpu_unavailable();
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    if (!layers || std::string(layers).find("VK_LAYER_KHRONOS_validation") == std::string::npos)
        GTEST_SKIP() << "the validation layer is not enabled";
    const char* named = std::getenv("VASHTRALEN_VULKAN_LOG");
    const std::string log = named ? named : "";
    const DeviceClient client(gpu());
    auto logged = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::size_t logged_before = log.empty() || log == "-" ? 0 : logged().size();
    const std::uint64_t before = gpu_validation_messages();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT; // size 0: invalid
    VkBuffer b = VK_NULL_HANDLE;
    if (detail::gpu::vkCreateBuffer(client.state().device, &bi, nullptr, &b) == VK_SUCCESS && b)
        detail::gpu::vkDestroyBuffer(client.state().device, b, nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(gpu_validation_messages(), before);
    EXPECT_EQ(out.find("VUID"), std::string::npos) << out;
    if (log == "-") {
        EXPECT_NE(err.find("Vulkan validation: "), std::string::npos) << err;
        return;
    }
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
    if (!log.empty()) {
        EXPECT_NE(logged().find("Vulkan validation: ", logged_before), std::string::npos);
    }
}

} // namespace
} // namespace vashtralen::test
