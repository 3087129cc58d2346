// Uploads of host values into device buffers: carried out at once, or queued on the thread's
// stream while it allocates persistently (parameters) and carried out together later.
#include "tensor/gpu/runtime/stream.hpp"

#include <cstring>

namespace vashtralen::detail::gpu {

void queue_upload(Recorder& r, const std::shared_ptr<Buffer>& b, std::shared_ptr<const void> owner,
                  const std::byte* data, std::size_t bytes) {
    {
        std::lock_guard lock(b->upload_mutex);
        b->pending_owner = std::move(owner);
        b->pending_data = data;
        b->pending_bytes = bytes;
    }
    if (r.mode() == AllocationMode::Persistent)
        thread_stream(r.state()).queued.push_back(b);
    else
        r.upload(b);
}

void upload_queued(Recorder& r) {
    Stream& s = thread_stream(r.state());
    auto queued = std::move(s.queued);
    s.queued.clear();
    for (auto& b : queued)
        r.upload(b);
}

void Recorder::upload(const std::shared_ptr<Buffer>& b) {
    std::lock_guard lock(b->upload_mutex);
    if (!b->pending_data) return;
    if (b->mapped) {
        std::memcpy(b->mapped, b->pending_data, b->pending_bytes);
    } else {
        auto staging = allocate_buffer(state_, b->pending_bytes, MemoryUse::Staging, false);
        std::memcpy(staging->mapped, b->pending_data, b->pending_bytes);
        copy(staging, 0, b, 0, b->pending_bytes);
    }
    b->pending_owner.reset();
    b->pending_data = nullptr;
    b->pending_bytes = 0;
}

} // namespace vashtralen::detail::gpu
