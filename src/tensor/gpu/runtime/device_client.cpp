// DeviceClient: the callers' handle to the compute state of one Device value.
#include "tensor/gpu/runtime/stream.hpp"

namespace vashtralen {

DeviceClient::DeviceClient(const Device<Gpu>& device)
    : device_(device), state_(&detail::gpu::device_state(device)) {
    // The state is found first, without the device's lock; then taking a client waits until no
    // other thread holds that lock.
    std::lock_guard lock(state_->lock);
}

std::uint32_t DeviceClient::id() const {
    return state_->id;
}

std::string DeviceClient::adapter_name() const {
    return state_->adapter_name;
}

std::uint64_t DeviceClient::memory_in_use() const {
    return state_->memory_in_use.load();
}

std::uint64_t DeviceClient::memory_reserved() const {
    return state_->memory_held.load();
}

std::uint64_t DeviceClient::memory_allocations() const {
    return state_->memory_allocations.load();
}

std::unique_lock<std::recursive_mutex> DeviceClient::lock() const {
    return std::unique_lock(state_->lock);
}

void DeviceClient::synchronize() const {
    auto& s = detail::gpu::thread_stream(*state_);
    if (s.current && !s.recording) detail::gpu::submit_stream(s);
    state_->wait_for(state_->submitted.load());
}

std::uint64_t DeviceClient::submissions() const {
    return state_->submitted.load();
}

std::uint64_t DeviceClient::barriers() const {
    return state_->barriers.load();
}

AllocationMode DeviceClient::allocation_mode() const {
    return detail::gpu::thread_stream(*state_).mode;
}

// Both take the device's lock before any upload mutex, in the order runtime.hpp sets.
void DeviceClient::set_allocation_mode(AllocationMode mode) const {
    std::lock_guard lock(state_->lock);
    auto& s = detail::gpu::thread_stream(*state_);
    if (s.mode == AllocationMode::Persistent && mode == AllocationMode::Automatic) {
        detail::gpu::Recorder r(*state_);
        detail::gpu::upload_queued(r);
        r.flush();
    }
    s.mode = mode;
}

void DeviceClient::flush() const {
    std::lock_guard lock(state_->lock);
    detail::gpu::Recorder r(*state_);
    detail::gpu::upload_queued(r);
    r.flush();
}

DeviceBatch::DeviceBatch(const Device<Gpu>& device) : state_(&detail::gpu::device_state(device)) {
    ++detail::gpu::thread_stream(*state_).batch_depth;
}

DeviceBatch::~DeviceBatch() {
    auto& s = detail::gpu::thread_stream(*state_);
    if (--s.batch_depth > 0 || !s.current || s.recording) return;
    try {
        detail::gpu::submit_stream(s);
    } catch (...) {
        // Already reported by the panic that raised it.
    }
}

} // namespace vashtralen
