// Inner working of the GPU backend, one file per concern beside this header: the Vulkan loader and
// its entry points (loader.cpp, vulkan_api.hpp), the Vulkan instance (instance.cpp), the registry
// of compute states (device.cpp, device_client.cpp), device memory (memory.cpp), compute pipelines
// (pipelines.cpp), per-thread streams and the recording of work (stream.cpp) and the queue of
// uploads (upload.cpp).
#pragma once

#include "tensor/gpu/runtime/vulkan_api.hpp"
#include "tensor/gpu/shaders/contract.h"
#include "tensor/gpu_runtime.hpp"
#include "tensor/tensor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vashtralen::detail::gpu {

// ---- failures ----

const char* vk_result_name(VkResult r);
// Every failing Vulkan call ends in a panic naming the call and its result.
[[noreturn]] void vk_fail(const char* op, VkResult r);
inline void vk_check(VkResult r, const char* op) {
    if (r != VK_SUCCESS) vk_fail(op, r);
}

// ---- the process's Vulkan instance ----

struct Instance {
    VkInstance instance = VK_NULL_HANDLE;
    std::vector<VkPhysicalDevice> adapters; // in the loader's order
};
// Created on first use (a failure panics, and the next call tries again).
const Instance& instance();

// ---- device memory ----

enum class MemoryUse : std::uint8_t {
    Device,   // tensors
    Staging,  // host-written source of uploads
    Readback, // host-read target of downloads
};

struct DeviceState;

// One buffer with its own memory. Working buffers go back to their device's pool when the last
// handle drops; handles are held by every submission that uses the buffer until it completes, so a
// buffer never returns while the device may still use it.
struct Buffer {
    DeviceState* state = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;      // bytes
    VkDeviceSize allocated = 0; // bytes of device memory behind it
    void* mapped = nullptr;     // host address when the memory is host-visible
    bool persistent = false;

    // Values not yet on the device: the host bytes are kept (without a copy) until the upload.
    std::mutex upload_mutex;
    std::shared_ptr<const void> pending_owner;
    const std::byte* pending_data = nullptr;
    std::size_t pending_bytes = 0;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
};

// A buffer of at least `bytes` bytes; persistent buffers get a block of their own.
std::shared_ptr<Buffer> allocate_buffer(DeviceState& state, std::size_t bytes, MemoryUse use,
                                        bool persistent);

// ---- pipelines ----

struct Pipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::uint32_t bindings = 0;
};

// The SPIR-V of one shader, embedded at build time (shaders.cmake makes the symbols of every
// shaders/NAME.comp).
struct ShaderCode {
    const char* name;
    const std::uint32_t* words;
    const std::uint64_t* bytes;
};

// Declares the embedded shader NAME as detail::gpu::shaders::NAME; used at file scope by the
// operation that runs it.
#define VASHTRALEN_GPU_SHADER(NAME)                                                                \
    extern "C" const std::uint32_t vashtralen_spv_##NAME[];                                        \
    extern "C" const std::uint64_t vashtralen_spv_##NAME##_size;                                   \
    namespace vashtralen::detail::gpu::shaders {                                                   \
    inline constexpr ShaderCode NAME{#NAME, vashtralen_spv_##NAME, &vashtralen_spv_##NAME##_size}; \
    }

// The pipeline of a shader under the given specialisation constants (spec[i] is constant id i),
// built once per device and kept.
const Pipeline& pipeline(DeviceState& state, const ShaderCode& shader, std::uint32_t bindings,
                         std::span<const std::uint32_t> spec);

// Push constants every pipeline layout takes.
inline constexpr std::uint32_t kMaxPushBytes = GPU_MAX_PUSH_BYTES;

// ---- the compute state of one Device value ----

struct Stream;

struct Limits {
    VkDeviceSize max_storage_range = 0;
    VkDeviceSize storage_alignment = 0;
    std::uint32_t max_shared_memory = 0;
    std::uint32_t max_invocations = 0;
    std::uint32_t max_group_size[3] = {};
    std::uint32_t max_group_count[3] = {};
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    // Invocations per workgroup of the one-dimensional shaders: GPU_GROUP_SIZE where the device
    // allows it, else the largest power of two it allows. Every pipeline is specialised with it.
    std::uint32_t group_size = GPU_GROUP_SIZE;
};

struct DeviceState {
    std::uint32_t id = 0;
    VkPhysicalDevice adapter = VK_NULL_HANDLE;
    std::string adapter_name;
    Limits limits;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;

    // The device's lock; also guards the queue.
    std::recursive_mutex lock;

    // Completion of submissions: submission k signals value k.
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::atomic<std::uint64_t> submitted{0};

    // Device memory allocated and not yet freed, and the part of it in free pooled buffers.
    std::atomic<std::uint64_t> memory_allocated{0};
    std::atomic<std::uint64_t> memory_pooled{0};

    // Free working buffers by size class, ready for reuse.
    std::mutex pool_mutex;
    std::multimap<VkDeviceSize, Buffer*> pool;

    std::mutex pipeline_mutex;
    // By shader, binding count and specialisation.
    std::map<std::tuple<const std::uint32_t*, std::uint32_t, std::vector<std::uint32_t>>,
             std::unique_ptr<Pipeline>>
        pipelines;
    std::map<std::uint32_t, std::pair<VkDescriptorSetLayout, VkPipelineLayout>> layouts;

    std::mutex stream_mutex;
    std::vector<Stream*> streams; // every stream made, kept for the life of the process
    std::vector<Stream*> idle_streams;

    std::uint64_t completed() const;
    void wait_for(std::uint64_t serial) const;
};

// The state registered for a Device value, opened on first request.
DeviceState& device_state(const Device<Gpu>& device);

// ---- streams and recording ----

// The calling thread's stream on a device.
Stream& thread_stream(DeviceState& state);

// A range of a buffer bound to one storage binding: the shader adds `offset` (in floats) to its
// indices.
struct Binding {
    Buffer* buffer = nullptr;
    VkDeviceSize base = 0;    // bytes, aligned for the binding
    VkDeviceSize range = 0;   // bytes
    std::uint32_t offset = 0; // floats from base to the view's first element
};

// Work of one operation on the calling thread's stream; submitted by submit() (or by the
// destructor, so that nothing recorded is lost when an operation faults before it). One recorder
// at a time per thread and device: a second one opened while the first is alive panics.
class Recorder {
  public:
    explicit Recorder(DeviceState& state);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    DeviceState& state() const { return state_; }
    AllocationMode mode() const;

    // A new buffer for `floats` values under the stream's allocation mode.
    std::shared_ptr<Buffer> output(std::int64_t floats);
    // Binds `floats` values starting `offset` floats into the buffer (carrying out a pending
    // upload first). The buffer is kept alive until the work completes.
    Binding bind(const std::shared_ptr<Buffer>& buffer, std::int64_t offset, std::int64_t floats);
    Binding bind(const Tensor<Gpu>& x);

    // Runs the pipeline over gx * gy * gz workgroups with the shader's push constants, PC being
    // the C++ twin of the shader's push_constant block.
    template <class PC>
    void dispatch(const Pipeline& p, std::initializer_list<Binding> bindings, const PC& push,
                  std::uint32_t gx, std::uint32_t gy = 1, std::uint32_t gz = 1) {
        static_assert(std::is_trivially_copyable_v<PC> && sizeof(PC) % 4 == 0);
        static_assert(sizeof(PC) <= kMaxPushBytes, "push constants above the pipelines' range");
        dispatch_bytes(p, bindings, &push, sizeof(PC), gx, gy, gz);
    }
    void fill_zero(const std::shared_ptr<Buffer>& buffer, VkDeviceSize bytes);
    void copy(const std::shared_ptr<Buffer>& src, VkDeviceSize src_offset,
              const std::shared_ptr<Buffer>& dst, VkDeviceSize dst_offset, VkDeviceSize bytes);
    // Makes the transfers so far visible to host reads after completion.
    void host_barrier();
    void keep(std::shared_ptr<const void> object);
    // Carries out the upload still pending on a buffer, if any.
    void upload(const std::shared_ptr<Buffer>& buffer);

    // Submits what was recorded (nothing when nothing was); returns the serial to wait for.
    std::uint64_t submit();

  private:
    void dispatch_bytes(const Pipeline& p, std::initializer_list<Binding> bindings,
                        const void* push, std::uint32_t push_bytes, std::uint32_t gx,
                        std::uint32_t gy, std::uint32_t gz);
    VkCommandBuffer begin();
    void barrier();

    DeviceState& state_;
    Stream& stream_;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    bool done_ = false;
};

// ---- uploads ----

// Queues the upload of host bytes (kept alive by owner, not copied) into a fresh buffer: carried
// out at once in automatic mode; in persistent mode at the stream's next switch to automatic,
// flush or first use of the buffer.
void queue_upload(Recorder& r, const std::shared_ptr<Buffer>& b, std::shared_ptr<const void> owner,
                  const std::byte* data, std::size_t bytes);
// Carries out every upload queued on the calling thread's stream, recorded into r.
void upload_queued(Recorder& r);

} // namespace vashtralen::detail::gpu

namespace vashtralen::detail {
template <>
struct Storage<Gpu> {
    std::shared_ptr<gpu::Buffer> buffer;
    std::int64_t offset = 0; // floats from the buffer's start to the first element
};
} // namespace vashtralen::detail
