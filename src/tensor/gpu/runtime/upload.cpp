// Uploads of host values into device buffers: carried out at once, or queued on the thread's
// stream while it allocates persistently (parameters) and carried out together later.
#include "tensor/gpu/runtime/stream.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vashtralen::detail::gpu {

bool tensors_host_visible() {
    static const bool kVisible = [] {
        const char* v = std::getenv("VASHTRALEN_GPU_STAGING");
        return !v || std::string_view(v).empty() || std::string_view(v) == "0";
    }();
    return kVisible;
}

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
    std::size_t bytes = 0;
    {
        std::lock_guard lock(b->upload_mutex);
        if (!b->pending_data || b->copy_recorded_by == &stream_) return;
        if (b->mapped) {
            std::memcpy(b->mapped, b->pending_data, b->pending_bytes);
            b->pending_owner.reset();
            b->pending_data = nullptr;
            b->pending_bytes = 0;
            return;
        }
        bytes = b->pending_bytes;
    }
    // The staging buffer is reserved under the device's lock, which is never taken while an upload
    // mutex is held.
    auto staging = allocate_buffer(state_, bytes, MemoryUse::Staging, false);
    std::lock_guard lock(b->upload_mutex);
    if (!b->pending_data || b->copy_recorded_by == &stream_) return;
    std::memcpy(staging->mapped, b->pending_data, b->pending_bytes);
    copy_commands(staging, 0, b, 0, b->pending_bytes, false);
    // The values stay pending until this command buffer is submitted: a thread that binds the
    // buffer before then records a copy of its own (the same bytes) instead of reading it early.
    b->copy_recorded_by = &stream_;
    stream_.uploads.push_back(b);
}

} // namespace vashtralen::detail::gpu
