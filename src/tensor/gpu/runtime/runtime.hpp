// Inner working of the GPU backend, one file per concern beside this header: the Vulkan loader and
// its entry points (loader.cpp, vulkan_api.hpp), the Vulkan instance (instance.cpp), the registry
// of compute states (device.cpp, device_client.cpp), device memory (memory.cpp), compute pipelines
// (pipelines.cpp), per-thread streams and the recording of work (stream.cpp) and the queue of
// uploads (upload.cpp).
//
// Lock order: a device's lock (DeviceState::lock), then a buffer's upload mutex, then the device's
// pool, stream and pipeline mutexes. No code takes the device's lock while it holds an upload mutex
// or one of the inner mutexes. A stream that uses a buffer which another stream's open command
// buffer writes (a tensor made inside that thread's open DeviceBatch) waits, holding no upload or
// inner mutex, for that submission, which takes the device's lock: such a tensor must not be used
// under a held device lock before its batch closes.
#pragma once

#include "tensor/gpu/runtime/vulkan_api.hpp"
#include "tensor/gpu/shaders/contract.h"
#include "tensor/gpu_runtime.hpp"
#include "tensor/tensor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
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

// Whether tensor buffers may be host-visible: false under VASHTRALEN_GPU_STAGING=1 (read once), so
// that every upload and read-back of a tensor goes through a staging buffer, as on an adapter whose
// device-local memory the host cannot see.
bool tensors_host_visible();

enum class MemoryUse : std::uint8_t {
    Device,   // tensors
    Staging,  // host-written source of uploads
    Readback, // host-read target of downloads
};

struct DeviceState;

struct Stream;

// One allocation of device memory from the driver, carved into buffers. Parameters take blocks of
// their own, so that the working memory of inference can go back to the driver whole.
struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    std::uint32_t type = 0;
    bool persistent = false;
    std::byte* mapped = nullptr; // host address of the start, when host-visible
    // Free ranges, offset to bytes, coalesced: no two touch.
    std::map<VkDeviceSize, VkDeviceSize> free;
    std::size_t buffers = 0; // carved out and not yet given back
};

// One buffer in a range of a block. Working buffers go back to their device's pool when the last
// handle drops; handles are held by every submission that uses the buffer until it completes, so a
// buffer never returns while the device may still use it.
struct Buffer {
    DeviceState* state = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    MemoryBlock* block = nullptr;
    VkDeviceSize offset = 0;    // of its range in the block
    VkDeviceSize size = 0;      // bytes
    VkDeviceSize allocated = 0; // bytes of the range
    void* mapped = nullptr;     // host address when the host writes and reads it directly
    bool persistent = false;
    MemoryUse use = MemoryUse::Device;

    // Values not yet on the device: the host bytes are kept (without a copy) until a submission
    // that carries their copy has been made, so any thread that binds the buffer before then
    // records a copy of its own rather than reading the buffer early.
    std::mutex upload_mutex;
    std::shared_ptr<const void> pending_owner;
    const std::byte* pending_data = nullptr;
    std::size_t pending_bytes = 0;
    Stream* copy_recorded_by = nullptr; // a stream whose open command buffer holds the copy
    // The stream whose open (not yet submitted) command buffer writes the buffer: other streams
    // wait for its submission before they use the buffer.
    std::atomic<Stream*> open_writer{nullptr};

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
};

// A buffer of at least `bytes` bytes; persistent buffers stay out of the pool. When the device
// refuses memory, the pool is freed, in-flight work awaited and the allocation tried once more
// before it panics.
std::shared_ptr<Buffer> allocate_buffer(DeviceState& state, std::size_t bytes, MemoryUse use,
                                        bool persistent);

// Gives every free pooled buffer back, and with them the blocks left empty; the peak of use
// starts again from the present.
void trim_pool(DeviceState& state);

// Objects a submission needs until it completes, released once the device has finished it: by
// whoever observes that first, or by the device's retiring thread.
void retire(DeviceState& state, std::uint64_t serial,
            std::vector<std::shared_ptr<const void>> kept);
// Releases what completed submissions kept.
void release_completed(DeviceState& state);
// Starts the device's retiring thread (stopped at exit).
void start_retiring(DeviceState& state);

// ---- pipelines ----

struct Pipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::uint32_t bindings = 0;
    // Bit i is set when the shader may write binding i (it is not declared readonly).
    std::uint32_t written = ~0u;
};

// The SPIR-V of one shader, embedded at build time (shaders.cmake makes the symbols of every
// shaders/NAME.comp).
struct ShaderCode {
    const char* name;
    const std::uint32_t* words;
    const std::uint64_t* bytes;
};

// The bindings of set 0 that a shader may write, from the NonWritable decorations of its SPIR-V.
std::uint32_t written_bindings(const ShaderCode& shader);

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
    std::atomic<std::uint64_t> barriers{0}; // pipeline barriers recorded, for the benches

    // Device memory: held from the driver (blocks), in buffers handed out (live or kept by queued
    // work), in free pooled buffers; allocations made from the driver so far and live now.
    std::atomic<std::uint64_t> memory_held{0};
    std::atomic<std::uint64_t> memory_in_use{0};
    std::atomic<std::uint64_t> memory_pooled{0};
    std::atomic<std::uint64_t> memory_allocations{0};
    std::atomic<std::uint32_t> live_allocations{0};
    std::uint32_t max_allocations = 0; // maxMemoryAllocationCount
    // A cap below the driver's on memory_held, 0 for none: tests set it to make refusals happen.
    std::atomic<std::uint64_t> memory_cap{0};

    // Blocks, and free working buffers ready for reuse: by pool key, and oldest first.
    std::mutex pool_mutex;
    std::vector<std::unique_ptr<MemoryBlock>> blocks;
    std::list<Buffer*> pool_order;
    std::multimap<VkDeviceSize, std::list<Buffer*>::iterator> pool;
    std::uint64_t peak_in_use = 0; // since the pool was last given back whole

    // Kept objects of submissions not yet seen complete, by ascending serial; the retiring
    // thread waits for the oldest, and trims the pool once the device has been idle a while.
    std::mutex retire_mutex;
    std::condition_variable retire_wake;
    std::deque<std::pair<std::uint64_t, std::vector<std::shared_ptr<const void>>>> retired;
    bool retire_stop = false;
    // How long the device stays idle before its pool goes back (tests change it, then wake the
    // thread).
    std::atomic<std::int64_t> idle_trim_ms{kGpuIdleTrimDelay.count()};
    std::thread retirer;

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
    // Waits for submission `serial`, then releases what the completed submissions kept.
    void wait_for(std::uint64_t serial);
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

// Work of one operation on the calling thread's stream. Commands are recorded into the stream's
// open command buffer with a barrier only where one reads or writes a buffer written, or writes a
// buffer read, since the last barrier (and before the first command of each command buffer, which
// orders it after all earlier submissions). submit() ends the operation: outside a batch
// (DeviceBatch) it submits at once; inside one the work waits for the batch to close, for a
// read-back, or for the command buffer to fill. The destructor submits as submit() does, so that
// nothing recorded is lost when an operation faults before it. One recorder at a time per thread
// and device: a second one opened while the first is alive panics.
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
    // Makes the transfers so far visible to host reads after completion; the work is then
    // submitted by submit() even inside a batch.
    void host_barrier();
    void keep(std::shared_ptr<const void> object);
    // Carries out the upload still pending on a buffer, if any.
    void upload(const std::shared_ptr<Buffer>& buffer);

    // Ends the operation (see above); returns the serial to wait for, 0 while it waits in a batch.
    std::uint64_t submit();
    // Submits what the stream holds now, batch or not; returns the serial to wait for.
    std::uint64_t flush();

  private:
    void dispatch_bytes(const Pipeline& p, std::initializer_list<Binding> bindings,
                        const void* push, std::uint32_t push_bytes, std::uint32_t gx,
                        std::uint32_t gy, std::uint32_t gz);
    VkCommandBuffer begin();
    // Waits until no other stream's open command buffer writes the buffer.
    void await_writer(const Buffer& b) const;
    // Records a barrier when a command reading `reads` and writing `writes` would meet a hazard;
    // `claim` makes other streams wait for this one's submission before they use what it writes
    // (an upload's copy does not: its values stay pending until then).
    void access(std::span<const Buffer* const> reads, std::span<const Buffer* const> writes,
                bool claim = true);
    void copy_commands(const std::shared_ptr<Buffer>& src, VkDeviceSize src_offset,
                       const std::shared_ptr<Buffer>& dst, VkDeviceSize dst_offset,
                       VkDeviceSize bytes, bool claim);

    DeviceState& state_;
    Stream& stream_;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    bool done_ = false;
    bool host_read_ = false;
};

// Submits the command buffer open on a stream, if any (no recorder may be open on it); returns the
// serial to wait for.
std::uint64_t submit_stream(Stream& stream);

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
