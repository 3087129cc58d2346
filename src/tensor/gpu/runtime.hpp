// Inner working of the GPU backend: Vulkan instance and adapters, per-device compute state,
// device memory, per-thread streams and the recording of work.
#pragma once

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
#include <vector>
#include <vulkan/vulkan.h>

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
    MemoryUse use = MemoryUse::Device;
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

#define VASHTRALEN_GPU_SHADERS(X)                                                                  \
    X(binary)                                                                                      \
    X(unary)                                                                                       \
    X(copy_strided)                                                                                \
    X(softmax_rows)                                                                                \
    X(softmax_strided)                                                                             \
    X(max_dim)                                                                                     \
    X(max_all)                                                                                     \
    X(conv_gemm)                                                                                   \
    X(conv_depthwise)                                                                              \
    X(matmul)                                                                                      \
    X(band_attention)

enum class Shader : std::uint32_t {
#define VASHTRALEN_SHADER_ENUM(name) name,
    VASHTRALEN_GPU_SHADERS(VASHTRALEN_SHADER_ENUM)
#undef VASHTRALEN_SHADER_ENUM
};
// The pipeline of a shader under the given specialisation constants (ids 0, 1, ...), built once
// per device and kept.
const Pipeline& pipeline(DeviceState& state, Shader shader, std::uint32_t bindings,
                         std::span<const std::uint32_t> spec);

// ---- the compute state of one Device value ----

struct Stream;

struct Limits {
    VkDeviceSize max_storage_range = 0;
    VkDeviceSize storage_alignment = 0;
    std::uint32_t max_shared_memory = 0;
    std::uint32_t max_invocations = 0;
    std::uint32_t max_group_size[3] = {};
    std::uint32_t max_group_count[3] = {};
    std::uint32_t subgroup_size = 0;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
};

struct DeviceState {
    std::uint32_t id = 0;
    Device<Gpu> opened_for = Device<Gpu>::default_adapter();
    VkPhysicalDevice adapter = VK_NULL_HANDLE;
    std::string adapter_name;
    Limits limits;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    std::uint32_t memory_type[3] = {}; // per MemoryUse
    bool host_visible[3] = {};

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
    std::map<std::vector<std::uint32_t>, std::unique_ptr<Pipeline>> pipelines;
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
// destructor, so that nothing recorded is lost when an operation faults before it).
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

    void dispatch(const Pipeline& p, std::initializer_list<Binding> bindings, const void* push,
                  std::uint32_t push_bytes, std::uint32_t gx, std::uint32_t gy = 1,
                  std::uint32_t gz = 1);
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
    VkCommandBuffer begin();
    void barrier();

    DeviceState& state_;
    Stream& stream_;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    bool dirty_ = false; // a command was recorded since the last barrier
    bool done_ = false;
};

// Queues the upload of host bytes (kept alive by owner, not copied) into a fresh buffer: carried
// out at once in automatic mode; in persistent mode at the stream's next switch to automatic,
// flush or first use of the buffer.
void queue_upload(Recorder& r, const std::shared_ptr<Buffer>& b, std::shared_ptr<const void> owner,
                  const std::byte* data, std::size_t bytes);

// ---- storage ----

// Groups of `size` invocations covering n items, spread over at most the device's limit in x.
std::uint32_t group_count(const DeviceState& state, std::uint64_t n, std::uint32_t size);

// The device state a tensor lives on.
DeviceState& state_of(const Tensor<Gpu>& x);
// A tensor over a buffer.
Tensor<Gpu> make_tensor(Shape shape, std::shared_ptr<Buffer> buffer, std::int64_t offset,
                        const Device<Gpu>& device);

} // namespace vashtralen::detail::gpu

namespace vashtralen::detail {
template <>
struct Storage<Gpu> {
    std::shared_ptr<gpu::Buffer> buffer;
    std::int64_t offset = 0; // floats from the buffer's start to the first element
};
} // namespace vashtralen::detail
