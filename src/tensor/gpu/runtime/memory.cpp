// Device memory: buffers carved from a few large blocks per memory type, working buffers reused
// from a pool, and what completed submissions kept given back.
//
// What is held beyond use is bounded two ways: at a pool miss, pooled buffers (oldest first) go
// back while use plus pool would pass the recent peak of use by more than an eighth (or 16 MiB);
// and once the device has stayed idle for kGpuIdleTrimDelay, the whole pool goes back. A block goes
// back to the driver as soon as its last buffer does.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <algorithm>

namespace vashtralen::detail::gpu {

namespace {

constexpr VkDeviceSize kMiB = 1024 * 1024;
// Working buffers come from 64 MiB blocks; parameters from smaller ones, so that the part of the
// last block they leave free stays small beside the model. A buffer larger than its block gets a
// block of its own.
constexpr VkDeviceSize kWorkingBlock = 64 * kMiB;
constexpr VkDeviceSize kParameterBlock = 8 * kMiB;
constexpr VkDeviceSize kPoolSlack = 16 * kMiB;

// Pool classes: steps of a quarter of a power of two, so a reused buffer wastes at most a fifth.
VkDeviceSize size_class(VkDeviceSize bytes) {
    if (bytes <= 4096) return 4096;
    VkDeviceSize p = 4096;
    while (p * 2 < bytes)
        p *= 2;
    for (VkDeviceSize q = 4; q <= 8; ++q)
        if (p * q / 4 >= bytes) return p * q / 4;
    return p * 2;
}

VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) {
    return a <= 1 ? v : (v + a - 1) / a * a;
}

struct Placement {
    std::uint32_t type = UINT32_MAX;
    bool mapped = false; // the host writes and reads the buffer directly
};

// The one place that decides which memory type a buffer of each use takes and whether the host
// reaches it directly.
Placement placement(VkPhysicalDevice adapter, std::uint32_t allowed, MemoryUse use) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(adapter, &mp);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryPropertyFlags need = 0, prefer = 0;
    switch (use) {
    case MemoryUse::Device:
        prefer = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case MemoryUse::Staging:
        need = host;
        break;
    case MemoryUse::Readback:
        need = host;
        prefer = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    }
    Placement p;
    for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
        if (!(allowed & (1u << i))) continue;
        const auto f = mp.memoryTypes[i].propertyFlags;
        if ((f & need) != need) continue;
        if ((f & prefer) == prefer) {
            p.type = i;
            break;
        }
        if (p.type == UINT32_MAX) p.type = i;
    }
    // In staging mode tensors are treated as out of the host's reach, as on a discrete adapter.
    if (p.type != UINT32_MAX)
        p.mapped = (mp.memoryTypes[p.type].propertyFlags & host) == host &&
                   (use != MemoryUse::Device || tensors_host_visible());
    return p;
}

bool host_coherent(VkPhysicalDevice adapter, std::uint32_t type) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(adapter, &mp);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    return (mp.memoryTypes[type].propertyFlags & host) == host;
}

// First fit of `size` bytes at `align` in the block's free ranges.
bool carve(MemoryBlock& block, VkDeviceSize size, VkDeviceSize align, VkDeviceSize& at) {
    for (auto it = block.free.begin(); it != block.free.end(); ++it) {
        const auto [start, length] = *it;
        const VkDeviceSize s = align_up(start, align);
        if (s + size > start + length) continue;
        block.free.erase(it);
        if (s > start) block.free.emplace(start, s - start);
        if (s + size < start + length) block.free.emplace(s + size, start + length - s - size);
        at = s;
        return true;
    }
    return false;
}

void give_back(MemoryBlock& block, VkDeviceSize offset, VkDeviceSize size) {
    auto next = block.free.lower_bound(offset);
    if (next != block.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            offset = prev->first;
            size += prev->second;
            block.free.erase(prev);
        }
    }
    if (next != block.free.end() && offset + size == next->first) {
        size += next->second;
        block.free.erase(next);
    }
    block.free.emplace(offset, size);
}

// Destroys a buffer that is in no pool, giving its range back and its block when that empties.
// Called with pool_mutex held.
void destroy_locked(DeviceState& st, Buffer* b) {
    if (b->buffer) vkDestroyBuffer(st.device, b->buffer, nullptr);
    if (MemoryBlock* block = b->block) {
        give_back(*block, b->offset, b->allocated);
        if (--block->buffers == 0) {
            vkFreeMemory(st.device, block->memory, nullptr);
            st.memory_held -= block->size;
            --st.live_allocations;
            std::erase_if(st.blocks, [&](const auto& p) { return p.get() == block; });
        }
    }
    delete b;
}

// Takes the oldest pooled buffer out of the pool and destroys it. Called with pool_mutex held.
void evict_oldest_locked(DeviceState& st) {
    Buffer* b = st.pool_order.front();
    const VkDeviceSize key = size_class(b->size) * 4 + static_cast<VkDeviceSize>(b->use);
    for (auto [it, end] = st.pool.equal_range(key); it != end; ++it)
        if (*it->second == b) {
            st.pool.erase(it);
            break;
        }
    st.pool_order.pop_front();
    st.memory_pooled -= b->allocated;
    destroy_locked(st, b);
}

// A new block of memory from the driver, or the reason it was refused.
VkResult new_block(DeviceState& st, std::uint32_t type, VkDeviceSize size, bool persistent,
                   MemoryBlock*& out) {
    if (st.max_allocations && st.live_allocations.load() >= st.max_allocations)
        return VK_ERROR_TOO_MANY_OBJECTS;
    const std::uint64_t cap = st.memory_cap.load();
    if (cap && st.memory_held.load() + size > cap) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult r = vkAllocateMemory(st.device, &ai, nullptr, &memory);
    if (r != VK_SUCCESS) return r;
    ++st.memory_allocations;
    ++st.live_allocations;
    st.memory_held += size;
    auto block = std::make_unique<MemoryBlock>();
    block->memory = memory;
    block->size = size;
    block->type = type;
    block->persistent = persistent;
    block->free.emplace(0, size);
    if (host_coherent(st.adapter, type)) {
        void* base = nullptr;
        const VkResult m = vkMapMemory(st.device, memory, 0, VK_WHOLE_SIZE, 0, &base);
        if (m != VK_SUCCESS) {
            vkFreeMemory(st.device, memory, nullptr);
            st.memory_held -= size;
            --st.live_allocations;
            vk_fail("vkMapMemory", m);
        }
        block->mapped = static_cast<std::byte*>(base);
    }
    out = block.get();
    st.blocks.push_back(std::move(block));
    return VK_SUCCESS;
}

// Finds a range for the buffer: first fit over the blocks of its type and kind, else a new block.
// Called with pool_mutex held.
VkResult place_locked(DeviceState& st, Buffer& b, const VkMemoryRequirements& req,
                      std::uint32_t type) {
    // Over the mark: older pooled buffers go back first, so their ranges can serve this one.
    const std::uint64_t in_use = st.memory_in_use.load() + req.size;
    st.peak_in_use = std::max(st.peak_in_use, in_use);
    const std::uint64_t budget = st.peak_in_use + std::max(st.peak_in_use / 8, kPoolSlack);
    while (!st.pool_order.empty() && in_use + st.memory_pooled.load() > budget)
        evict_oldest_locked(st);

    for (auto& block : st.blocks) {
        if (block->type != type || block->persistent != b.persistent) continue;
        VkDeviceSize at = 0;
        if (carve(*block, req.size, req.alignment, at)) {
            b.block = block.get();
            b.offset = at;
            ++block->buffers;
            return VK_SUCCESS;
        }
    }
    const VkDeviceSize unit = b.persistent ? kParameterBlock : kWorkingBlock;
    MemoryBlock* block = nullptr;
    VkResult r = new_block(st, type, std::max(unit, req.size), b.persistent, block);
    // A full block may be more than is left where the buffer itself still fits.
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY && req.size < unit)
        r = new_block(st, type, req.size, b.persistent, block);
    if (r != VK_SUCCESS) return r;
    VkDeviceSize at = 0;
    carve(*block, req.size, req.alignment, at);
    b.block = block;
    b.offset = at;
    ++block->buffers;
    return VK_SUCCESS;
}

bool refused(VkResult r) {
    return r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY ||
           r == VK_ERROR_TOO_MANY_OBJECTS;
}

Buffer* create(DeviceState& st, VkDeviceSize size, MemoryUse use, bool persistent) {
    auto b = std::make_unique<Buffer>();
    b->state = &st;
    b->size = size;
    b->persistent = persistent;
    b->use = use;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
               VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_check(vkCreateBuffer(st.device, &bi, nullptr, &b->buffer), "vkCreateBuffer");
    auto destroy_buffer = [&] {
        vkDestroyBuffer(st.device, b->buffer, nullptr);
        b->buffer = VK_NULL_HANDLE;
    };
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(st.device, b->buffer, &req);
    const Placement where = placement(st.adapter, req.memoryTypeBits, use);
    if (where.type == UINT32_MAX) {
        destroy_buffer();
        panic("GPU: no memory type for a buffer of " + std::to_string(size) + " bytes on " +
              st.adapter_name);
    }
    auto place = [&] {
        std::lock_guard lock(st.pool_mutex);
        return place_locked(st, *b, req, where.type);
    };
    VkResult r = place();
    if (refused(r)) {
        // Free the pool, let in-flight work finish and give back what it kept, then once more.
        trim_pool(st);
        st.wait_for(st.submitted.load());
        trim_pool(st);
        r = place();
    }
    if (r != VK_SUCCESS) {
        destroy_buffer();
        if (r == VK_ERROR_TOO_MANY_OBJECTS)
            panic("GPU: a buffer of " + std::to_string(req.size) + " bytes would pass the " +
                  std::to_string(st.max_allocations) + " device memory allocations " +
                  st.adapter_name + " allows at once");
        vk_fail(("vkAllocateMemory (" + std::to_string(req.size) + " bytes)").c_str(), r);
    }
    b->allocated = req.size;
    st.memory_in_use += req.size;
    const VkResult bound = vkBindBufferMemory(st.device, b->buffer, b->block->memory, b->offset);
    if (bound != VK_SUCCESS) {
        std::lock_guard lock(st.pool_mutex);
        st.memory_in_use -= b->allocated;
        destroy_locked(st, b.release());
        vk_fail("vkBindBufferMemory", bound);
    }
    if (where.mapped && b->block->mapped) b->mapped = b->block->mapped + b->offset;
    return b.release();
}

// Clears what a buffer kept of an upload that never happened.
void drop_pending(Buffer* b) {
    std::lock_guard upload(b->upload_mutex);
    b->pending_owner.reset();
    b->pending_data = nullptr;
    b->pending_bytes = 0;
}

// Waits for the device's oldest retained submissions and releases what they kept; when nothing is
// retained and the device stays idle for kGpuIdleTrimDelay, gives the pool back.
void retire_loop(DeviceState& st) {
    std::unique_lock lock(st.retire_mutex);
    while (!st.retire_stop) {
        if (!st.retired.empty()) {
            const std::uint64_t oldest = st.retired.front().first;
            lock.unlock();
            VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
            wi.semaphoreCount = 1;
            wi.pSemaphores = &st.timeline;
            wi.pValues = &oldest;
            // Bounded, so that a stop request is seen.
            const VkResult r = vkWaitSemaphores(st.device, &wi, 50'000'000);
            if (r != VK_SUCCESS && r != VK_TIMEOUT) return; // the device failed: callers see it
            try {
                release_completed(st);
            } catch (...) {
                return; // as above
            }
            lock.lock();
            continue;
        }
        const std::uint64_t submitted = st.submitted.load();
        const std::int64_t delay = st.idle_trim_ms.load();
        if (st.retire_wake.wait_for(lock, std::chrono::milliseconds(delay), [&] {
                return st.retire_stop || !st.retired.empty() || st.idle_trim_ms.load() != delay;
            }))
            continue;
        if (st.submitted.load() != submitted || st.memory_pooled.load() == 0) continue;
        lock.unlock();
        trim_pool(st);
        lock.lock();
    }
}

// The retiring threads, stopped at exit before the Vulkan loader goes.
struct Retirers {
    std::mutex mutex;
    std::vector<DeviceState*> states;
    ~Retirers() {
        std::lock_guard lock(mutex);
        for (DeviceState* st : states) {
            {
                std::lock_guard l(st->retire_mutex);
                st->retire_stop = true;
            }
            st->retire_wake.notify_all();
            if (st->retirer.joinable()) st->retirer.join();
        }
    }
};

Retirers& retirers() {
    static Retirers r;
    return r;
}

} // namespace

Buffer::~Buffer() = default;

void start_retiring(DeviceState& st) {
    Retirers& r = retirers();
    std::lock_guard lock(r.mutex);
    st.retirer = std::thread(retire_loop, std::ref(st));
    r.states.push_back(&st);
}

void retire(DeviceState& st, std::uint64_t serial, std::vector<std::shared_ptr<const void>> kept) {
    if (kept.empty()) return;
    bool was_empty;
    {
        std::lock_guard lock(st.retire_mutex);
        was_empty = st.retired.empty();
        st.retired.emplace_back(serial, std::move(kept));
    }
    if (was_empty) st.retire_wake.notify_one();
}

void release_completed(DeviceState& st) {
    std::vector<std::vector<std::shared_ptr<const void>>> done;
    {
        std::lock_guard lock(st.retire_mutex);
        if (st.retired.empty()) return;
        const std::uint64_t completed = st.completed();
        while (!st.retired.empty() && st.retired.front().first <= completed) {
            done.push_back(std::move(st.retired.front().second));
            st.retired.pop_front();
        }
    }
    // Released here, outside the lock: the last handles may send buffers back to the pool.
}

void trim_pool(DeviceState& st) {
    std::lock_guard lock(st.pool_mutex);
    while (!st.pool_order.empty())
        evict_oldest_locked(st);
    // The mark starts again from what is in use now.
    st.peak_in_use = st.memory_in_use.load();
}

std::shared_ptr<Buffer> allocate_buffer(DeviceState& st, std::size_t bytes, MemoryUse use,
                                        bool persistent) {
    std::lock_guard device_lock(st.lock);
    const VkDeviceSize want = bytes < 16 ? 16 : (bytes + 15) / 16 * 16;
    if (persistent)
        return std::shared_ptr<Buffer>(create(st, want, use, true), [](Buffer* b) {
            drop_pending(b);
            DeviceState& s = *b->state;
            std::lock_guard lock(s.pool_mutex);
            s.memory_in_use -= b->allocated;
            destroy_locked(s, b);
        });
    // Pool keys combine the use with the size class.
    const VkDeviceSize cls = size_class(want);
    const VkDeviceSize key = cls * 4 + static_cast<VkDeviceSize>(use);
    Buffer* b = nullptr;
    {
        std::lock_guard lock(st.pool_mutex);
        auto it = st.pool.find(key);
        if (it != st.pool.end()) {
            b = *it->second;
            st.pool_order.erase(it->second);
            st.pool.erase(it);
            st.memory_pooled -= b->allocated;
            st.memory_in_use += b->allocated;
        }
    }
    if (!b) b = create(st, cls, use, false);
    return std::shared_ptr<Buffer>(b, [key](Buffer* p) {
        drop_pending(p);
        DeviceState& s = *p->state;
        std::lock_guard lock(s.pool_mutex);
        s.pool.emplace(key, s.pool_order.insert(s.pool_order.end(), p));
        s.memory_in_use -= p->allocated;
        s.memory_pooled += p->allocated;
    });
}

} // namespace vashtralen::detail::gpu
