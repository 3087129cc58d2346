// Device memory: buffers carved from shared blocks, returned when the device is done with them,
// and given back to the driver beyond what use needs.
#include "gpu_support.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace vashtralen::test {
namespace {

using namespace std::chrono_literals;
using detail::gpu::allocate_buffer;
using detail::gpu::MemoryUse;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Waits (up to a generous deadline, never timing anything) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class GpuMemory : public GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (IsSkipped()) return;
        client_.emplace(gpu());
        max_allocations_ = state().max_allocations;
        client_->synchronize();
        detail::gpu::trim_pool(state());
    }
    // Keeps the pool through idle spells (the default), or not.
    void idle_trim(std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(state().retire_mutex);
            state().idle_trim_ms = delay.count();
        }
        state().retire_wake.notify_all();
    }
    void TearDown() override {
        if (client_) {
            state().memory_cap = 0;
            state().max_allocations = max_allocations_;
            idle_trim(kGpuIdleTrimDelay);
        }
        GpuTest::TearDown();
    }
    detail::gpu::DeviceState& state() { return client_->state(); }
    const DeviceClient& client() { return *client_; }

    std::optional<DeviceClient> client_;
    std::uint32_t max_allocations_ = 0;
};

TEST_F(GpuMemory, ADroppedTensorReturnsWithoutItsThreadRecordingAgain) {
    const std::uint64_t before = client().memory_in_use();
    std::mutex m;
    std::condition_variable cv;
    bool dropped = false, finish = false;
    std::thread worker([&] {
        {
            const GT x = GT::from_vector(std::vector<float>(4 << 20, 1.0f), {4 << 20}, gpu());
            const GT y = mul_scalar(add(x, x), 0.5f); // queued, never read back
        }
        std::unique_lock lock(m);
        dropped = true;
        cv.notify_all();
        cv.wait(lock, [&] { return finish; }); // alive, recording nothing more
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return dropped; });
    }
    EXPECT_TRUE(eventually([&] { return client().memory_in_use() <= before; }))
        << client().memory_in_use() - before << " bytes still in use";
    {
        std::lock_guard lock(m);
        finish = true;
    }
    cv.notify_all();
    worker.join();
}

TEST_F(GpuMemory, ThePoolGoesBackBeyondTheRecentPeakAndWhenTheDeviceIsIdle) {
    idle_trim(1h);
    const std::uint64_t held = client().memory_reserved();
    const std::uint64_t in_use = client().memory_in_use();
    // One buffer at a time, each of another size class: without a mark the pool would keep all
    // of them (165 MiB); with it, what is held stays near the largest.
    std::uint64_t through = 0;
    for (std::uint64_t p = 2 * kMiB; p <= 16 * kMiB; p *= 2)
        for (std::uint64_t q = 4; q < 8; ++q) {
            through += p * q / 4;
            auto b = allocate_buffer(state(), p * q / 4, MemoryUse::Device, false);
        }
    ASSERT_GT(through, 160 * kMiB);
    EXPECT_LE(client().memory_reserved() - held, 128 * kMiB);
    EXPECT_EQ(client().memory_in_use(), in_use);
    // Left idle, the device gives the whole pool back.
    idle_trim(kGpuIdleTrimDelay);
    EXPECT_TRUE(eventually([&] { return client().memory_reserved() == held; }))
        << client().memory_reserved() - held << " bytes still held";
}

TEST_F(GpuMemory, ManyBuffersShareAFewBlocksWithoutOverlapping) {
    const std::uint64_t allocations = client().memory_allocations();
    // Odd sizes, so that ranges start at every alignment; the device writes half of them.
    std::vector<GT> made;
    std::uint64_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        const std::int64_t n = 1000 + 600 * i;
        std::vector<float> v(static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j)
            v[static_cast<std::size_t>(j)] = static_cast<float>(i * 100000 + j % 1000);
        GT x = GT::from_vector(v, {n}, gpu());
        made.push_back(i % 2 ? mul_scalar(x, 1.0f) : x);
        bytes += static_cast<std::uint64_t>(n) * 4;
    }
    ASSERT_GT(bytes, 100 * kMiB);
    EXPECT_LE(client().memory_allocations() - allocations, bytes / (64 * kMiB) + 3);
    for (int i = 0; i < 300; ++i) {
        const auto v = made[static_cast<std::size_t>(i)].to_vector();
        for (std::size_t j = 0; j < v.size(); ++j)
            ASSERT_EQ(v[j], static_cast<float>(i * 100000 + static_cast<int>(j % 1000)))
                << "buffer " << i << " value " << j;
    }
}

TEST_F(GpuMemory, ARefusedAllocationTrimsThePoolAndTriesAgainBeforeItFaults) {
    idle_trim(1h);
    const std::uint64_t held = client().memory_reserved();
    {
        // Pooled working buffers fill a block, and use has peaked above what comes next, so no
        // mark gives them back.
        std::vector<std::shared_ptr<detail::gpu::Buffer>> live;
        for (int i = 0; i < 3; ++i)
            live.push_back(allocate_buffer(state(), 20 * kMiB, MemoryUse::Device, false));
    }
    ASSERT_GT(client().memory_reserved(), held);
    state().memory_cap = client().memory_reserved();
    const auto parameter = allocate_buffer(state(), 8 * kMiB, MemoryUse::Device, true);
    EXPECT_EQ(client().memory_reserved(), held + parameter->block->size);
    // What no trimming can make room for faults, as the driver's refusal does.
    expect_panic([&] { return allocate_buffer(state(), 100 * kMiB, MemoryUse::Device, true); },
                 {"vkAllocateMemory (", "VK_ERROR_OUT_OF_DEVICE_MEMORY"});
    state().memory_cap = 0;
    // The live allocations stop short of the adapter's limit.
    state().max_allocations = state().live_allocations.load();
    expect_panic([&] { return allocate_buffer(state(), 100 * kMiB, MemoryUse::Device, false); },
                 {"device memory allocations", std::to_string(state().max_allocations)});
    EXPECT_LE(state().live_allocations.load(), state().max_allocations);
}

} // namespace
} // namespace vashtralen::test
