// A thread's stream on one device, as the files of the runtime share it: its command buffers in
// flight, its allocation mode and its queued uploads.
#pragma once

#include "tensor/gpu/runtime/runtime.hpp"

namespace vashtralen::detail::gpu {

// One command buffer with what its recorded work needs; at submission that goes to the device,
// which releases it once the work completes.
struct Slot {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> pools;
    std::size_t pool_index = 0;
    std::uint64_t serial = 0; // submission that carries it; 0 when idle
    std::vector<std::shared_ptr<const void>> keep;
};

struct Stream {
    DeviceState* state = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<Slot>> slots;
    Slot* current = nullptr; // being recorded
    bool recording = false;  // a Recorder is open on the stream
    // Of the current command buffer: whether its next command needs a barrier whatever it uses
    // (its first, after earlier submissions), the buffers written and read since its last barrier,
    // every buffer it writes, the uploads it carries, its commands and the bytes of its outputs.
    bool fresh = false;
    std::vector<const Buffer*> written, read;
    std::vector<Buffer*> writes;
    std::vector<std::shared_ptr<Buffer>> uploads;
    std::uint32_t commands = 0;
    std::uint64_t output_bytes = 0;
    int batch_depth = 0; // DeviceBatch scopes open on the stream
    AllocationMode mode = AllocationMode::Automatic;
    std::vector<std::shared_ptr<Buffer>> queued; // uploads not yet carried out
    std::uint64_t last_serial = 0;
};

} // namespace vashtralen::detail::gpu
