// Device memory: working buffers from per-size pools, persistent buffers each in a block of its
// own.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

namespace vashtralen::detail::gpu {

namespace {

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

std::uint32_t choose_memory_type(VkPhysicalDevice adapter, std::uint32_t allowed, MemoryUse use) {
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
    std::uint32_t fallback = UINT32_MAX;
    for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
        if (!(allowed & (1u << i))) continue;
        const auto f = mp.memoryTypes[i].propertyFlags;
        if ((f & need) != need) continue;
        if ((f & prefer) == prefer) return i;
        if (fallback == UINT32_MAX) fallback = i;
    }
    return fallback;
}

void destroy(Buffer* b) {
    if (b->buffer) vkDestroyBuffer(b->state->device, b->buffer, nullptr);
    if (b->memory) {
        vkFreeMemory(b->state->device, b->memory, nullptr);
        b->state->memory_allocated -= b->allocated;
    }
    b->buffer = VK_NULL_HANDLE;
    b->memory = VK_NULL_HANDLE;
}

// Frees every pooled buffer (when memory runs out).
void trim_pool(DeviceState& st) {
    std::multimap<VkDeviceSize, Buffer*> pool;
    {
        std::lock_guard lock(st.pool_mutex);
        pool.swap(st.pool);
    }
    for (auto& [size, b] : pool) {
        st.memory_pooled -= b->allocated;
        delete b;
    }
}

Buffer* create(DeviceState& st, VkDeviceSize size, MemoryUse use, bool persistent) {
    auto b = std::make_unique<Buffer>();
    b->state = &st;
    b->size = size;
    b->persistent = persistent;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
               VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_check(vkCreateBuffer(st.device, &bi, nullptr, &b->buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(st.device, b->buffer, &req);
    const std::uint32_t type = choose_memory_type(st.adapter, req.memoryTypeBits, use);
    if (type == UINT32_MAX)
        panic("GPU: no memory type for a buffer of " + std::to_string(size) + " bytes on " +
              st.adapter_name);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    VkResult r = vkAllocateMemory(st.device, &ai, nullptr, &b->memory);
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
        trim_pool(st);
        r = vkAllocateMemory(st.device, &ai, nullptr, &b->memory);
    }
    if (r != VK_SUCCESS) {
        b->memory = VK_NULL_HANDLE;
        vk_fail(("vkAllocateMemory (" + std::to_string(req.size) + " bytes)").c_str(), r);
    }
    b->allocated = req.size;
    st.memory_allocated += req.size;
    vk_check(vkBindBufferMemory(st.device, b->buffer, b->memory, 0), "vkBindBufferMemory");
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(st.adapter, &mp);
    const auto flags = mp.memoryTypes[type].propertyFlags;
    if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
        (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) &&
        (use != MemoryUse::Device || tensors_host_visible()))
        vk_check(vkMapMemory(st.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped), "vkMapMemory");
    return b.release();
}

} // namespace

Buffer::~Buffer() {
    destroy(this);
}

std::shared_ptr<Buffer> allocate_buffer(DeviceState& st, std::size_t bytes, MemoryUse use,
                                        bool persistent) {
    std::lock_guard device_lock(st.lock);
    const VkDeviceSize want = bytes < 16 ? 16 : (bytes + 15) / 16 * 16;
    if (persistent)
        return std::shared_ptr<Buffer>(create(st, want, use, true), [](Buffer* b) { delete b; });
    // Pool keys combine the use with the size class.
    const VkDeviceSize cls = size_class(want);
    const VkDeviceSize key = cls * 4 + static_cast<VkDeviceSize>(use);
    Buffer* b = nullptr;
    {
        std::lock_guard lock(st.pool_mutex);
        auto it = st.pool.find(key);
        if (it != st.pool.end()) {
            b = it->second;
            st.pool.erase(it);
            st.memory_pooled -= b->allocated;
        }
    }
    if (!b) b = create(st, cls, use, false);
    return std::shared_ptr<Buffer>(b, [key](Buffer* p) {
        {
            std::lock_guard upload(p->upload_mutex);
            p->pending_owner.reset();
            p->pending_data = nullptr;
            p->pending_bytes = 0;
        }
        DeviceState& s = *p->state;
        std::lock_guard lock(s.pool_mutex);
        s.pool.emplace(key, p);
        s.memory_pooled += p->allocated;
    });
}

} // namespace vashtralen::detail::gpu
