// Per-thread streams, the recording of work into their command buffers and its submission.
#include "tensor/gpu/runtime/stream.hpp"

#include "base/panic.hpp"

#include <algorithm>

namespace vashtralen::detail::gpu {

namespace {

// Records GPU work into a command buffer of the calling thread's stream and hands it to the
// device's queue, with one timeline serial per submission. A Recorder opens on the stream and
// begin() takes a slot, then access() places a barrier where a command depends on earlier ones.
// submit() or flush() ends in submit_stream(), which stamps the slot with its serial, and the slot
// becomes reusable once the timeline reaches it. Each buffer's open_writer makes other threads
// wait until a claimed write has been submitted, so queue order matches data order.
constexpr std::uint32_t kSetsPerPool = 64;
constexpr std::size_t kMaxSlots = 8;

// Room for 64 sets of 8 storage buffers, 512 descriptors in all. Without the flag for freeing
// single sets, sets come back only when acquire_slot() resets the whole pool.
VkDescriptorPool new_descriptor_pool(DeviceState& st) {
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * 8};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = kSetsPerPool;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    VkDescriptorPool pool;
    vk_check(vkCreateDescriptorPool(st.device, &pi, nullptr, &pool), "vkCreateDescriptorPool");
    return pool;
}

// Releases what completed submissions kept; returns a slot ready for recording.
Slot& acquire_slot(Stream& s) {
    DeviceState& st = *s.state;
    release_completed(st);
    const std::uint64_t done = st.completed();
    Slot* free_slot = nullptr;
    for (auto& slot : s.slots) {
        // Serial 0 marks an idle slot and is skipped here. With done at 5, a slot of serial 4 is
        // freed and one of serial 6 stays busy. A slot being recorded also has serial 0, so this
        // function must run only while the stream has no current slot.
        if (slot->serial && slot->serial <= done) {
            slot->keep.clear();
            slot->serial = 0;
        }
        // The loop goes on after the first idle slot is found, so that other finished slots drop
        // what they keep as well.
        if (!slot->serial && !free_slot) free_slot = slot.get();
    }
    if (!free_slot && s.slots.size() < kMaxSlots) {
        auto slot = std::make_unique<Slot>();
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = s.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(st.device, &ai, &slot->cb), "vkAllocateCommandBuffers");
        slot->pools.push_back(new_descriptor_pool(st));
        free_slot = slot.get();
        // Slots live on the heap, so free_slot and Stream::current stay valid when this vector
        // grows.
        s.slots.push_back(std::move(slot));
    }
    if (!free_slot) {
        // Every slot is in flight: wait for the oldest.
        Slot* oldest = s.slots.front().get();
        for (auto& slot : s.slots)
            if (slot->serial < oldest->serial) oldest = slot.get();
        // The lowest serial completes first, so this is the shortest wait that frees a slot.
        st.wait_for(oldest->serial);
        oldest->keep.clear();
        oldest->serial = 0;
        free_slot = oldest;
    }
    // Resetting the command buffer and its descriptor pools is allowed only because the slot's
    // work has finished. Pools added by earlier, larger recordings are kept and filled again from
    // the first.
    vk_check(vkResetCommandBuffer(free_slot->cb, 0), "vkResetCommandBuffer");
    for (auto pool : free_slot->pools)
        vk_check(vkResetDescriptorPool(st.device, pool, 0), "vkResetDescriptorPool");
    free_slot->pool_index = 0;
    return *free_slot;
}

// Prefers a stream left by a finished thread, which brings its command pool and slots along. The
// mutex is not held while a new command pool is created.
Stream* new_stream(DeviceState& st) {
    {
        std::lock_guard lock(st.stream_mutex);
        if (!st.idle_streams.empty()) {
            Stream* s = st.idle_streams.back();
            st.idle_streams.pop_back();
            return s;
        }
    }
    auto s = std::make_unique<Stream>();
    s->state = &st;
    VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets acquire_slot() reset one command buffer while others of the same pool are still in
    // flight.
    ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = st.queue_family;
    vk_check(vkCreateCommandPool(st.device, &ci, nullptr, &s->pool), "vkCreateCommandPool");
    Stream* raw = s.release();
    std::lock_guard lock(st.stream_mutex);
    st.streams.push_back(raw);
    return raw;
}

// The streams of this thread; at thread exit they go back to their devices for reuse.
struct ThreadStreams {
    std::vector<std::pair<DeviceState*, Stream*>> streams;
    ~ThreadStreams() {
        for (auto [st, s] : streams) {
            try {
                // A batch may have left commands unsubmitted. They are submitted and waited for,
                // so that the slots can be marked idle below.
                if (s->current) submit_stream(*s);
                st->wait_for(s->last_serial);
            } catch (...) {
                // The device failed; its panic was reported when it happened.
            }
            for (auto& slot : s->slots) {
                slot->keep.clear();
                slot->serial = 0;
            }
            s->queued.clear();
            s->mode = AllocationMode::Automatic;
            s->recording = false;
            s->batch_depth = 0;
            // The stream is put on the idle list only after its state is reset, since another
            // thread may take it as soon as the lock is released.
            std::lock_guard lock(st->stream_mutex);
            st->idle_streams.push_back(s);
        }
    }
};

thread_local ThreadStreams thread_streams;

} // namespace

// Finds the stream by a linear search over the devices this thread has used, and creates or reuses
// one on first use. Later calls from the same thread return the same stream.
Stream& thread_stream(DeviceState& st) {
    for (auto [state, s] : thread_streams.streams)
        if (state == &st) return *s;
    Stream* s = new_stream(st);
    thread_streams.streams.emplace_back(&st, s);
    return *s;
}

// ---- Recorder ----

namespace {

// A batch's command buffer is submitted once it holds this many commands or outputs of this many
// bytes, so that the device starts early and the memory its work keeps stays bounded.
constexpr std::uint32_t kBatchCommands = 256;
// 16 << 20 is 16,777,216 bytes, or 4,194,304 floats.
constexpr std::uint64_t kBatchBytes = std::uint64_t{16} << 20;

bool contains(const std::vector<const Buffer*>& v, const Buffer* b) {
    return std::find(v.begin(), v.end(), b) != v.end();
}

// After the stream's command buffer was submitted (or failed to be): its uploads and writes are no
// longer waiting for it.
void settle_open_work(Stream& s, bool submitted) {
    for (auto& b : s.uploads) {
        std::lock_guard lock(b->upload_mutex);
        // After a failure the pending data stays with the buffer, and only this stream's mark on
        // the copy is withdrawn below.
        if (submitted) {
            b->pending_owner.reset();
            b->pending_data = nullptr;
            b->pending_bytes = 0;
        }
        if (b->copy_recorded_by == &s) b->copy_recorded_by = nullptr;
    }
    s.uploads.clear();
    for (Buffer* b : s.writes) {
        Stream* self = &s;
        // Clears the writer only if it is still this stream, as another may have claimed the
        // buffer since. A failed exchange overwrites self, hence a fresh copy for each buffer. The
        // release pairs with the acquire in await_writer().
        if (b->open_writer.compare_exchange_strong(self, nullptr, std::memory_order_release))
            b->open_writer.notify_all();
    }
    s.writes.clear();
    s.written.clear();
    s.read.clear();
    s.commands = 0;
    s.output_bytes = 0;
}

} // namespace

// Ends and submits the current command buffer and returns its serial. With nothing being recorded
// it returns the serial of the stream's last submission.
std::uint64_t submit_stream(Stream& s) {
    Slot* slot = s.current;
    if (!slot) return s.last_serial;
    DeviceState& st = *s.state;
    // Cleared before anything can fail, so that the next begin() takes a slot afresh instead of
    // recording into an ended buffer.
    s.current = nullptr;
    const VkResult end = vkEndCommandBuffer(slot->cb);
    if (end != VK_SUCCESS) {
        settle_open_work(s, false);
        // Must follow the settling, which goes through raw pointers to buffers that this list may
        // be the last to hold.
        slot->keep.clear();
        vk_fail("vkEndCommandBuffer", end);
    }
    // Choosing the serial, submitting and storing it happen under one lock, because a timeline
    // semaphore must be signalled with rising values in queue order. With submitted at 7, this
    // submission gets 8 and the next thread 9.
    std::lock_guard lock(st.lock);
    const std::uint64_t serial = st.submitted.load() + 1;
    VkTimelineSemaphoreSubmitInfo ti{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
    ti.signalSemaphoreValueCount = 1;
    ti.pSignalSemaphoreValues = &serial;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.pNext = &ti;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &slot->cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &st.timeline;
    const VkResult r = vkQueueSubmit(st.queue, 1, &si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        settle_open_work(s, false);
        slot->keep.clear();
        vk_fail("vkQueueSubmit", r);
    }
    // Stored only after success, so a failed submission uses up no serial and no one waits for a
    // value that is never signalled.
    st.submitted.store(serial);
    slot->serial = serial;
    s.last_serial = serial;
    settle_open_work(s, true);
    // What the work needs is the device's to release once it completes, whatever this thread
    // does next (after the settling above, which still reads the buffers written).
    retire(st, serial, std::move(slot->keep));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the slot
    // is reused.
    slot->keep.clear();
    return serial;
}

// Only one recorder may be open per thread and device. The flag is set here and cleared by the
// destructor.
Recorder::Recorder(DeviceState& state) : state_(state), stream_(thread_stream(state)) {
    panic_unless(!stream_.recording, "GPU: a second recorder opened on a thread's stream");
    stream_.recording = true;
}

// Work recorded but neither submitted nor flushed goes through submit() here, which may still
// leave it open inside a batch. Exceptions are swallowed because a destructor must not let them
// out.
Recorder::~Recorder() {
    if (!done_ && stream_.current) {
        try {
            submit();
        } catch (...) {
            // Already reported by the panic that raised it.
        }
    }
    stream_.recording = false;
}

AllocationMode Recorder::mode() const {
    return stream_.mode;
}

// Can be called repeatedly: it takes a slot only when no command buffer is open, so successive
// recorders of a batch add to the same one.
VkCommandBuffer Recorder::begin() {
    if (!stream_.current) {
        Slot& slot = acquire_slot(stream_);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(slot.cb, &bi), "vkBeginCommandBuffer");
        stream_.current = &slot;
        // Work of earlier submissions (any thread's) is made visible to this one.
        stream_.fresh = true;
    }
    cb_ = stream_.current->cb;
    return cb_;
}

// Called just before each command that touches buffers. If one command writes X and the next reads
// X, a barrier goes between them; a third that also reads X needs none, as the lists were cleared.
// Two reads never need one, but a write after a read does.
void Recorder::access(std::span<const Buffer* const> reads, std::span<const Buffer* const> writes,
                      bool claim) {
    begin();
    bool hazard = stream_.fresh;
    for (const Buffer* b : reads)
        hazard = hazard || contains(stream_.written, b);
    for (const Buffer* b : writes)
        hazard = hazard || contains(stream_.written, b) || contains(stream_.read, b);
    if (hazard) {
        // A global memory barrier rather than one per buffer: it covers all earlier writes, which
        // is why both lists can be emptied afterwards.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                           VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        const VkPipelineStageFlags stages =
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
        vkCmdPipelineBarrier(cb_, stages, stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
        ++state_.barriers;
        stream_.fresh = false;
        stream_.written.clear();
        stream_.read.clear();
    }
    // Added after any barrier, because this command runs behind it and later commands must be
    // checked against it.
    for (const Buffer* b : reads)
        if (!contains(stream_.read, b)) stream_.read.push_back(b);
    for (const Buffer* b : writes) {
        if (!contains(stream_.written, b)) stream_.written.push_back(b);
        // Without a claim the buffer still counts for barriers within this stream, but other
        // threads are not made to wait for the write.
        if (!claim) continue;
        Buffer* w = const_cast<Buffer*>(b);
        // The exchange returns the previous writer, so a buffer this stream already holds is not
        // listed a second time for settling.
        if (w->open_writer.exchange(&stream_, std::memory_order_relaxed) != &stream_)
            stream_.writes.push_back(w);
    }
    ++stream_.commands;
}

// Returns at once if the writer is this stream, since waiting for itself would never end; access()
// orders that case with barriers. The value is read again after each wait, as yet another stream
// may have claimed the buffer.
void Recorder::await_writer(const Buffer& b) const {
    // Written by another thread's work not yet submitted: wait until it is, so that this thread's
    // work comes after it in queue order.
    for (Stream* w = b.open_writer.load(std::memory_order_acquire); w && w != &stream_;
         w = b.open_writer.load(std::memory_order_acquire))
        b.open_writer.wait(w, std::memory_order_acquire);
}

// Holds the object until the submission that uses it completes. begin() comes first because the
// list belongs to the current slot.
void Recorder::keep(std::shared_ptr<const void> object) {
    begin();
    stream_.current->keep.push_back(std::move(object));
}

// Counts the size towards the batch limit, so large results bring the submission forward: 1000
// floats add 4000 bytes.
std::shared_ptr<Buffer> Recorder::output(std::int64_t floats) {
    const auto bytes = static_cast<std::size_t>(floats) * sizeof(float);
    stream_.output_bytes += bytes;
    return allocate_buffer(state_, bytes, MemoryUse::Device,
                           stream_.mode == AllocationMode::Persistent);
}

// Offset and length are in floats, not bytes. The buffer is kept alive for the work and any other
// thread's open write to it is waited for, so dispatch_bytes() does neither.
Binding Recorder::bind(const std::shared_ptr<Buffer>& buffer, std::int64_t offset,
                       std::int64_t floats) {
    upload(buffer);
    await_writer(*buffer);
    keep(buffer);
    Binding b;
    b.buffer = buffer.get();
    // A descriptor range of zero is not valid in Vulkan, so an empty tensor binds up to 16 bytes
    // from the buffer's start.
    if (floats <= 0) {
        b.base = 0;
        b.range = std::min<VkDeviceSize>(buffer->size, 16);
        return b;
    }
    const VkDeviceSize align = std::max<VkDeviceSize>(state_.limits.storage_alignment, 4);
    const VkDeviceSize start = static_cast<VkDeviceSize>(offset) * 4;
    // Descriptor offsets must be multiples of the device's alignment, so the start is rounded down
    // and the remainder handed on in floats. With alignment 64, offset 20 and 10 floats: start is
    // 80, base 64, offset 4 and range 80 + 40 - 64 = 56 bytes.
    b.base = start / align * align;
    b.offset = static_cast<std::uint32_t>((start - b.base) / 4);
    b.range = start + static_cast<VkDeviceSize>(floats) * 4 - b.base;
    if (b.range > state_.limits.max_storage_range)
        panic("GPU: a tensor of " + std::to_string(floats * 4) +
              " bytes exceeds the storage buffer range of " + state_.adapter_name + " (" +
              std::to_string(state_.limits.max_storage_range) + " bytes)");
    return b;
}

Binding Recorder::bind(const Tensor<Gpu>& x) {
    const auto& s = *x.storage();
    return bind(s.buffer, s.offset, x.numel());
}

// Takes a descriptor set, fills it, places any barrier and records the dispatch. Bindings go by
// position in the list, and the arrays below hold at most 8.
void Recorder::dispatch_bytes(const Pipeline& p, std::initializer_list<Binding> bindings,
                              const void* push, std::uint32_t push_bytes, std::uint32_t gx,
                              std::uint32_t gy, std::uint32_t gz) {
    panic_unless(bindings.size() == p.bindings, "GPU: dispatch with the wrong number of bindings");
    begin();
    Slot& slot = *stream_.current;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Takes the set from the current pool and moves to the next when that one is exhausted, adding
    // a pool once the last is used up. Any other error is a real failure.
    for (;;) {
        if (slot.pool_index == slot.pools.size()) slot.pools.push_back(new_descriptor_pool(state_));
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = slot.pools[slot.pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &p.set_layout;
        const VkResult r = vkAllocateDescriptorSets(state_.device, &ai, &set);
        if (r == VK_SUCCESS) break;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL)
            vk_fail("vkAllocateDescriptorSets", r);
        ++slot.pool_index;
    }
    VkDescriptorBufferInfo infos[8];
    VkWriteDescriptorSet writes[8];
    const Buffer* read_buffers[8];
    const Buffer* written_buffers[8];
    std::size_t reads = 0, written = 0;
    std::uint32_t i = 0;
    for (const Binding& b : bindings) {
        infos[i] = {b.buffer->buffer, b.base, b.range};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
        // A written binding is taken as read as well: shaders may read what they write.
        read_buffers[reads++] = b.buffer;
        // Bit i of the mask marks binding i as written: a mask of 4 means only the third binding.
        if (p.written & (1u << i)) written_buffers[written++] = b.buffer;
        ++i;
    }
    // The set must be complete before it is bound, as changing it afterwards would invalidate the
    // command buffer.
    vkUpdateDescriptorSets(state_.device, i, writes, 0, nullptr);
    access({read_buffers, reads}, {written_buffers, written});
    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    vkCmdBindDescriptorSets(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
    // Vulkan does not accept a push of zero bytes.
    if (push_bytes)
        vkCmdPushConstants(cb_, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    vkCmdDispatch(cb_, gx, gy, gz);
}

// The size is rounded up to a multiple of 4, as vkCmdFillBuffer requires: 10 bytes become 12. The
// buffer must have room for the rounded size.
void Recorder::fill_zero(const std::shared_ptr<Buffer>& buffer, VkDeviceSize bytes) {
    await_writer(*buffer);
    keep(buffer);
    const Buffer* w[] = {buffer.get()};
    access({}, w);
    vkCmdFillBuffer(cb_, buffer->buffer, 0, (bytes + 3) / 4 * 4, 0);
}

void Recorder::copy(const std::shared_ptr<Buffer>& src, VkDeviceSize src_offset,
                    const std::shared_ptr<Buffer>& dst, VkDeviceSize dst_offset,
                    VkDeviceSize bytes) {
    copy_commands(src, src_offset, dst, dst_offset, bytes, true);
}

void Recorder::copy_commands(const std::shared_ptr<Buffer>& src, VkDeviceSize src_offset,
                             const std::shared_ptr<Buffer>& dst, VkDeviceSize dst_offset,
                             VkDeviceSize bytes, bool claim) {
    // Vulkan forbids empty copy regions, so nothing is recorded and no command buffer is opened.
    if (!bytes) return;
    await_writer(*src);
    await_writer(*dst);
    keep(src);
    keep(dst);
    const Buffer* r[] = {src.get()};
    const Buffer* w[] = {dst.get()};
    access(r, w, claim);
    VkBufferCopy region{src_offset, dst_offset, bytes};
    vkCmdCopyBuffer(cb_, src->buffer, dst->buffer, 1, &region);
}

// Makes the writes recorded so far readable by the host once the submission completes, so it
// belongs after the last of them. It also makes submit() send the work at once, even inside a
// batch.
void Recorder::host_barrier() {
    begin();
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
    host_read_ = true;
}

// Inside a batch this may leave the command buffer open and return 0, which means no serial yet.
// At 255 commands it stays open, at 256 it is submitted; 16 MiB of outputs or a host read has the
// same effect.
std::uint64_t Recorder::submit() {
    done_ = true;
    if (stream_.batch_depth > 0 && !host_read_ && stream_.commands < kBatchCommands &&
        stream_.output_bytes < kBatchBytes)
        return 0;
    return submit_stream(stream_);
}

// Submits whatever is open regardless of batch scopes and limits, for callers that need a serial
// to wait for.
std::uint64_t Recorder::flush() {
    done_ = true;
    return submit_stream(stream_);
}

} // namespace vashtralen::detail::gpu
