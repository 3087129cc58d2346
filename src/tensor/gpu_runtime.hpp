// The GPU runtime as callers of the tensor library see it, without any Vulkan header: the
// per-device client, the device's lock and the allocation mode of the calling thread's stream.
#pragma once

#include "tensor/tensor.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vashtralen {

namespace detail::gpu {
struct DeviceState;
}

// Once a device has run nothing for this long, the runtime gives its pool of free working buffers
// back to the driver.
inline constexpr std::chrono::milliseconds kGpuIdleTrimDelay{500};

// Where the calling thread's new tensors on a device take their memory from.
enum class AllocationMode {
    Automatic,  // pools shared by the working tensors of inference
    Persistent, // blocks apart from the pools (parameters); uploads are queued, not run
};

// A handle to the compute state of one Device value. The first client taken for a value finds and
// opens its adapter (a value that matches none panics, naming the Device); later clients of an
// equal value share that state for the life of the process.
class DeviceClient {
  public:
    explicit DeviceClient(const Device<Gpu>& device);

    const Device<Gpu>& device() const { return device_; }
    // The compute state's identifier, as Device<Gpu>::existing takes it.
    std::uint32_t id() const;
    // The adapter's own name, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
    std::string adapter_name() const;
    // Device memory of the buffers in use on this device (tensors, and buffers that queued work
    // still reads), in bytes; and all the device memory the runtime holds there, its pool of free
    // working buffers and the unused parts of its blocks included.
    std::uint64_t memory_in_use() const;
    std::uint64_t memory_reserved() const;
    // Allocations of device memory made from the driver here so far: buffers are carved from a
    // few large blocks, each one allocation.
    std::uint64_t memory_allocations() const;

    // The device's lock: re-entrant for its holder, waited for without time-out by every other
    // thread. The runtime takes it for each reservation of memory, queued upload, submission and
    // change of an allocation mode, so a holder's steps are one unit of work on the device.
    std::unique_lock<std::recursive_mutex> lock() const;

    // The allocation mode of the calling thread's stream on this device. Switching from
    // persistent to automatic first carries out the uploads queued on the stream, copying their
    // values to device-visible memory and releasing the host bytes.
    AllocationMode allocation_mode() const;
    void set_allocation_mode(AllocationMode mode) const;
    // Carries out the work queued on the calling thread's stream, without waiting for it.
    void flush() const;
    // Submits the calling thread's open work, then waits until the device has finished all work
    // submitted to it so far.
    void synchronize() const;
    // Queue submissions and pipeline barriers made on this device so far (for the benches).
    std::uint64_t submissions() const;
    std::uint64_t barriers() const;

    detail::gpu::DeviceState& state() const { return *state_; }

  private:
    Device<Gpu> device_;
    detail::gpu::DeviceState* state_;
};

// Gathers the calling thread's operations on a device into few submissions while it lives (an
// inner one opened inside adds nothing): the work is submitted when the outermost closes, at any
// read-back, and whenever the open command buffer holds many commands or much new memory. Tensors
// made inside are for this thread until then: another thread that is handed one waits for its
// submission.
class DeviceBatch {
  public:
    explicit DeviceBatch(const Device<Gpu>& device);
    DeviceBatch(const DeviceBatch&) = delete;
    DeviceBatch& operator=(const DeviceBatch&) = delete;
    ~DeviceBatch();

  private:
    detail::gpu::DeviceState* state_;
};

// Number of errors and warnings the Vulkan validation layer has reported in this process (always
// 0 when the layer is not enabled).
std::uint64_t gpu_validation_messages();

} // namespace vashtralen
