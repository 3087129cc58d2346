#include "gpu_support.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

VASHTRALEN_GPU_SHADER(binary)
VASHTRALEN_GPU_SHADER(conv_gemm)
VASHTRALEN_GPU_SHADER(softmax_rows)
VASHTRALEN_GPU_SHADER(max_all)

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
    if (const char* v = std::getenv("VASHTRALEN_GPU_MAX_STORAGE_KB")) {
        EXPECT_EQ(l.max_storage_range, std::strtoull(v, nullptr, 10) * 1024);
    }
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

TEST_F(GpuRuntime, InStagingModeNoTensorMemoryIsMapped) {
    const char* staging = std::getenv("VASHTRALEN_GPU_STAGING");
    if (!staging || std::string(staging) != "1") GTEST_SKIP() << "not in staging mode";
    const GT x = GT::from_vector({1, 2, 3}, {3}, gpu());
    EXPECT_EQ(x.storage()->buffer->mapped, nullptr);
    EXPECT_EQ(add(x, x).to_vector(), (std::vector<float>{2, 4, 6}));
}

TEST_F(GpuRuntime, AnUploadRecordedButNotSubmittedIsNotReadEarlyByAnotherThread) {
    const DeviceClient client(gpu());
    client.set_allocation_mode(AllocationMode::Persistent);
    auto host = host_values(4096);
    const GT x = GT::from_buffer(host, 0, {4096}, gpu());
    std::vector<float> doubled;
    {
        // This thread records the copy (through a staging buffer when the tensor memory is not
        // host-visible) and submits it only after the other thread has read the tensor.
        detail::gpu::Recorder r(client.state());
        r.bind(x);
        std::thread([&] { doubled = mul_scalar(x, 2.0f).to_vector(); }).join();
        r.submit();
    }
    ASSERT_EQ(doubled.size(), 4096u);
    for (std::size_t i = 0; i < doubled.size(); ++i)
        ASSERT_EQ(doubled[i], 2 * (static_cast<float>(i) + 0.5f)) << i;
    client.set_allocation_mode(AllocationMode::Automatic);
    EXPECT_EQ(host.use_count(), 1);
    EXPECT_EQ(x.to_vector()[4095], 4095.5f);
}

TEST_F(GpuRuntime, SwitchingModesWhileOtherThreadsUploadNeverDeadlocks) {
    // Binding takes a buffer's upload mutex and reserves staging memory under the device's lock;
    // switching back to automatic mode holds the device's lock and carries out the uploads.
    const DeviceClient client(gpu());
    for (int round = 0; round < 20; ++round) {
        client.set_allocation_mode(AllocationMode::Persistent);
        std::vector<GT> xs;
        std::vector<std::shared_ptr<AlignedBuffer>> hosts;
        for (int i = 0; i < 8; ++i) {
            hosts.push_back(host_values(256));
            xs.push_back(GT::from_buffer(hosts.back(), 0, {256}, gpu()));
        }
        std::vector<float> sums(xs.size());
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < xs.size(); ++i)
            readers.emplace_back([&, i] { sums[i] = max_all(add(xs[i], xs[i])).item(); });
        client.set_allocation_mode(AllocationMode::Automatic);
        for (auto& t : readers)
            t.join();
        for (float s : sums)
            ASSERT_EQ(s, 2 * 255.5f);
    }
}

// A chain with independent and dependent operations: the same values in a batch as without.
std::vector<float> chain(const GT& x, int length) {
    GT y = x;
    for (int i = 0; i < length; ++i) {
        const GT a = mul_scalar(y, 0.5f); // a and b both read y: no barrier between them
        const GT b = silu(y);
        y = add(a, b);
    }
    return softmax(y, 0).to_vector();
}

TEST_F(GpuRuntime, ABatchSubmitsAtItsCloseAtAReadBackAndWhenFull) {
    const DeviceClient client(gpu());
    // Small integers, so that sums of many copies are exact.
    std::vector<float> xs(64 * 33);
    for (std::size_t i = 0; i < xs.size(); ++i)
        xs[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    const GT x = GT::from_vector(xs, {64, 33}, gpu());
    client.synchronize();
    struct Case {
        int ops;              // operations recorded in the batch before its close
        bool read_back;       // a read-back inside the batch
        std::uint64_t inside; // submissions made before the close, at least
        std::uint64_t at_most;
    };
    const Case cases[] = {
        {30, false, 0, 0},  // all in one command buffer
        {30, true, 1, 1},   // the read-back submits what was recorded
        {900, false, 2, 5}, // a full command buffer is submitted
    };
    for (const Case& c : cases) {
        GT y;
        std::uint64_t before = 0, inside = 0;
        {
            const DeviceBatch batch(gpu());
            before = client.submissions();
            y = x;
            for (int i = 0; i < c.ops; ++i)
                y = add(y, x);
            if (c.read_back) {
                EXPECT_EQ(y.to_vector()[1], xs[1] * static_cast<float>(c.ops + 1));
            }
            inside = client.submissions() - before;
        }
        EXPECT_GE(inside, c.inside) << c.ops;
        EXPECT_LE(inside, c.at_most) << c.ops;
        EXPECT_EQ(client.submissions() - before, inside + (c.read_back ? 0 : 1)) << c.ops;
        const auto got = y.to_vector();
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], xs[i] * static_cast<float>(c.ops + 1)) << c.ops;
    }
    const GT r = random_on<Gpu>({64, 33}, 5, gpu());
    const std::vector<float> want = chain(r, 8);
    std::vector<float> batched;
    {
        const DeviceBatch batch(gpu());
        const DeviceBatch inner(gpu()); // adds nothing
        batched = chain(r, 8);
    }
    EXPECT_EQ(batched, want);
}

TEST_F(GpuRuntime, BatchedPassesOnSeveralThreadsGiveTheSingleThreadResult) {
    const GT x = random_on<Gpu>({32, 40}, 6, gpu());
    const std::vector<float> want = chain(x, 12);
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&] {
            const DeviceBatch batch(gpu());
            g = chain(x, 12);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
}

TEST_F(GpuRuntime, ATensorHandedOnFromAnOpenBatchIsCompleteThere) {
    const GT x = GT::from_vector(std::vector<float>(1 << 14, 1.0f), {1 << 14}, gpu());
    std::promise<GT> handed;
    std::thread maker([&] {
        const DeviceBatch batch(gpu());
        GT y = x;
        for (int i = 0; i < 10; ++i)
            y = add(y, y);
        handed.set_value(y);
        // The batch stays open a while: the other thread's work must wait for its submission.
        std::this_thread::sleep_for(200ms);
    });
    const GT y = handed.get_future().get();
    EXPECT_EQ(max_all(y).item(), 1024.0f);
    maker.join();
}

TEST(GpuPipelines, TheBindingsAShaderWritesComeFromItsReadonlyDeclarations) {
    namespace s = detail::gpu::shaders;
    const std::pair<const detail::gpu::ShaderCode*, std::uint32_t> cases[] = {
        {&s::binary, 0b100},
        {&s::conv_gemm, 0b10000},
        {&s::softmax_rows, 0b10}, // read and written
        {&s::max_all, 0b10},
    };
    for (auto [shader, want] : cases)
        EXPECT_EQ(detail::gpu::written_bindings(*shader), want) << shader->name;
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
