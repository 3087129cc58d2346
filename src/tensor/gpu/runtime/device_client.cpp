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
    state_->wait_for(state_->submitted.load());
}

AllocationMode DeviceClient::allocation_mode() const {
    return detail::gpu::thread_stream(*state_).mode;
}

void DeviceClient::set_allocation_mode(AllocationMode mode) const {
    std::lock_guard lock(state_->lock);
    auto& s = detail::gpu::thread_stream(*state_);
    if (s.mode == AllocationMode::Persistent && mode == AllocationMode::Automatic) {
        detail::gpu::Recorder r(*state_);
        detail::gpu::upload_queued(r);
        r.submit();
    }
    s.mode = mode;
}

void DeviceClient::flush() const {
    std::lock_guard lock(state_->lock);
    detail::gpu::Recorder r(*state_);
    detail::gpu::upload_queued(r);
    r.submit();
}

} // namespace vashtralen
