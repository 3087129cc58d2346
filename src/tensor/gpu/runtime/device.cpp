// Device values, the choice of adapter and the registry of compute states.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vashtralen {

// Turns a Device value into the compute state that serves it. device_state looks the value up in a
// registry under one mutex. On a miss it either resolves an identifier of a state already open or
// has open_device choose an adapter, check what it supports, create the logical device, its
// compute queue and its timeline semaphore, and settle the limits. States are registered by value
// and by id and are not freed here, so references to them stay valid. completed and wait_for then
// read or await the timeline's counter, and name supplies the text for the panics.
std::string Device<Gpu>::name() const {
    const std::string n = std::to_string(payload_);
    switch (kind_) {
    case Kind::DiscreteGpu:
        return "DiscreteGpu(" + n + ")";
    case Kind::IntegratedGpu:
        return "IntegratedGpu(" + n + ")";
    case Kind::VirtualGpu:
        return "VirtualGpu(" + n + ")";
    case Kind::Cpu:
        return "Cpu(" + n + ")";
    case Kind::DefaultDevice:
        return "DefaultDevice";
    case Kind::BestAvailable:
        return "BestAvailable";
    case Kind::Existing:
        return "Existing(" + n + ")";
    }
    return "Unknown";
}

namespace detail::gpu {

namespace {

const char* type_name(VkPhysicalDeviceType t) {
    switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return "virtual";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return "cpu";
    // No Kind selects these types in choose_adapter, so such an adapter can be listed by
    // no_adapter but not chosen.
    default:
        return "other";
    }
}

VkPhysicalDeviceType type_of(VkPhysicalDevice d) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    return p.deviceType;
}

// The index-th adapter of the given type, in the loader's order.
VkPhysicalDevice nth_of_type(const Instance& inst, VkPhysicalDeviceType type, std::uint64_t index) {
    std::uint64_t seen = 0;
    // The short circuit makes seen count only adapters of the wanted type: with integrated,
    // discrete, discrete and index 1 for discrete, the third adapter is returned.
    for (auto d : inst.adapters)
        if (type_of(d) == type && seen++ == index) return d;
    return VK_NULL_HANDLE;
}

[[noreturn]] void no_adapter(const Device<Gpu>& device, const Instance& inst) {
    std::string found;
    for (auto d : inst.adapters) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        found += std::string(found.empty() ? "" : ", ") + p.deviceName + " (" +
                 type_name(p.deviceType) + ")";
    }
    panic("GPU: no Vulkan adapter matches " + device.name() +
          " (adapters found: " + (found.empty() ? "none" : found) + ")");
}

// The payload is an index within one type, not within the whole adapter list. A null handle means
// no match up to the end, where it becomes a panic, so callers get a usable adapter.
VkPhysicalDevice choose_adapter(const Device<Gpu>& device) {
    const Instance& inst = instance();
    using K = Device<Gpu>::Kind;
    VkPhysicalDevice d = VK_NULL_HANDLE;
    // The order is the preference: the loop below takes the first adapter of the earliest type
    // that has one.
    const VkPhysicalDeviceType hardware[] = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                             VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                                             VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU};
    switch (device.kind()) {
    case K::DiscreteGpu:
        d = nth_of_type(inst, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, device.payload());
        break;
    case K::IntegratedGpu:
        d = nth_of_type(inst, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, device.payload());
        break;
    case K::VirtualGpu:
        d = nth_of_type(inst, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, device.payload());
        break;
    case K::Cpu:
        d = nth_of_type(inst, VK_PHYSICAL_DEVICE_TYPE_CPU, device.payload());
        break;
    case K::DefaultDevice:
    case K::BestAvailable:
        // A software adapter is never the default: the CPU backend is much faster than one.
        for (auto t : hardware)
            if (!d) d = nth_of_type(inst, t, 0);
        // This is the only difference between the two kinds: with just a CPU adapter present,
        // BestAvailable takes it and DefaultDevice panics.
        if (!d && device.kind() == K::BestAvailable)
            d = nth_of_type(inst, VK_PHYSICAL_DEVICE_TYPE_CPU, 0);
        break;
    // device_state resolves this kind from its registry before open_device is reached; here it
    // would end in no_adapter.
    case K::Existing:
        break;
    }
    if (!d) no_adapter(device, inst);
    return d;
}

// A limit lowered for tests from an environment variable read once: a positive count in `unit`s,
// or none (0).
std::uint64_t test_limit(const char* name, std::uint64_t unit) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // The end pointer must reach the terminator, so "12k" panics instead of being read as 12; an
    // explicit 0 panics too, since 0 is the result for "not set".
    if (*end || n == 0) panic(std::string("GPU: ") + name + " must be a positive number, not " + v);
    return n * unit;
}

// The limits the backend works within: the device's, lowered where a test asks, and the group
// size chosen from them.
void settle_limits(Limits& l) {
    static const std::uint64_t storage = test_limit("VASHTRALEN_GPU_MAX_STORAGE_KB", 1024);
    static const std::uint64_t invocations = test_limit("VASHTRALEN_GPU_MAX_INVOCATIONS", 1);
    // The override can lower the range but not raise it, and it keeps room for four alignment
    // steps: a value of 1 with 256-byte alignment gives max(1024, 4 * 256) = 1024 bytes.
    if (storage && storage < l.max_storage_range)
        l.max_storage_range = std::max<VkDeviceSize>(storage, 4 * l.storage_alignment);
    if (invocations && invocations < l.max_invocations) {
        l.max_invocations = static_cast<std::uint32_t>(invocations);
        // A single axis may not exceed the total either, and the group size below is chosen from
        // the x axis.
        for (auto& size : l.max_group_size)
            size = std::min(size, l.max_invocations);
    }
    const std::uint32_t allowed = std::min(l.max_invocations, l.max_group_size[0]);
    l.group_size = GPU_GROUP_SIZE;
    // Halving keeps a power of two a power of two: a start of 256 with 100 allowed would go to
    // 128, then 64. The first test stops it at 1.
    while (l.group_size > 1 && l.group_size > allowed)
        l.group_size /= 2;
}

std::unique_ptr<DeviceState> open_device(const Device<Gpu>& device, std::uint32_t id) {
    auto st = std::make_unique<DeviceState>();
    st->id = id;
    st->adapter = choose_adapter(device);

    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(st->adapter, &p);
    st->adapter_name = p.deviceName;
    // The packed version holds major above minor, so a plain comparison orders versions. It comes
    // before the query of the 1.2 feature structure below, which an older adapter would not know.
    if (p.apiVersion < VK_API_VERSION_1_2)
        panic("GPU: adapter " + st->adapter_name + " for " + device.name() +
              " supports only Vulkan " + std::to_string(VK_API_VERSION_MAJOR(p.apiVersion)) + "." +
              std::to_string(VK_API_VERSION_MINOR(p.apiVersion)) + " (1.2 is required)");
    Limits& l = st->limits;
    l.max_storage_range = p.limits.maxStorageBufferRange;
    l.storage_alignment = p.limits.minStorageBufferOffsetAlignment;
    l.max_shared_memory = p.limits.maxComputeSharedMemorySize;
    l.max_invocations = p.limits.maxComputeWorkGroupInvocations;
    for (int i = 0; i < 3; ++i) {
        l.max_group_size[i] = p.limits.maxComputeWorkGroupSize[i];
        l.max_group_count[i] = p.limits.maxComputeWorkGroupCount[i];
    }
    l.type = p.deviceType;
    st->max_allocations = p.limits.maxMemoryAllocationCount;

    VkPhysicalDeviceVulkan12Features have12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 have{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The 1.2 structure is filled only because it is chained here before the query.
    have.pNext = &have12;
    vkGetPhysicalDeviceFeatures2(st->adapter, &have);
    if (!have12.timelineSemaphore)
        panic("GPU: adapter " + st->adapter_name + " for " + device.name() +
              " has no timeline semaphores");

    std::uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(st->adapter, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> families(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(st->adapter, &nq, families.data());
    // UINT32_MAX stands for "none found"; the loop stops at the first family that can compute.
    std::uint32_t family = UINT32_MAX;
    for (std::uint32_t i = 0; i < nq && family == UINT32_MAX; ++i)
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) family = i;
    if (family == UINT32_MAX)
        panic("GPU: adapter " + st->adapter_name + " for " + device.name() +
              " has no compute queue");
    st->queue_family = family;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan12Features want12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    // Finding the feature supported does not enable it; without this request the timeline
    // semaphore below could not be used.
    want12.timelineSemaphore = VK_TRUE;
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.pNext = &want12;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    vk_check(vkCreateDevice(st->adapter, &di, nullptr, &st->device), "vkCreateDevice");
    vkGetDeviceQueue(st->device, family, 0, &st->queue);

    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // Submission k signals k, so a counter of 0 means that nothing has completed yet.
    ti.initialValue = 0;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &ti;
    vk_check(vkCreateSemaphore(st->device, &si, nullptr, &st->timeline), "vkCreateSemaphore");
    settle_limits(st->limits);
    // Limits and timeline are set before the state is handed on. It lives on the heap, so its
    // address survives the move out of this function.
    start_retiring(*st);
    return st;
}

// by_id has one entry per opened state, at the index equal to its id. by_value may have more,
// since an Existing value is recorded as another key to the same state.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<Device<Gpu>, DeviceState*>> by_value;
    std::vector<DeviceState*> by_id;
};

Registry& registry() {
    static Registry* r = new Registry; // lives as long as the process, like the states
    return *r;
}

} // namespace

DeviceState& device_state(const Device<Gpu>& device) {
    Registry& r = registry();
    // Held while a device opens, so two threads asking for the same new value cannot open it
    // twice; other lookups wait meanwhile.
    std::lock_guard lock(r.mutex);
    for (const auto& [value, state] : r.by_value)
        if (value == device) return *state;
    DeviceState* state;
    if (device.kind() == Device<Gpu>::Kind::Existing) {
        // Ids run from 0 without gaps: with two states open, 0 and 1 are valid and 2 panics.
        if (device.payload() >= r.by_id.size())
            panic("GPU: no open device has the identifier of " + device.name() + " (" +
                  std::to_string(r.by_id.size()) + " open)");
        state = r.by_id[device.payload()];
    } else {
        // The id is the size before the push, so the third state gets id 2 and lands at by_id[2].
        // Ownership is released only once opening has succeeded.
        state = open_device(device, static_cast<std::uint32_t>(r.by_id.size())).release();
        r.by_id.push_back(state);
    }
    r.by_value.emplace_back(device, state);
    return *state;
}

// Reads the counter without blocking: the serial up to which submissions have finished.
std::uint64_t DeviceState::completed() const {
    std::uint64_t v = 0;
    vk_check(vkGetSemaphoreCounterValue(device, timeline, &v), "vkGetSemaphoreCounterValue");
    return v;
}

// Returns once the counter is at least serial, so waiting for 5 also covers 1 to 4.
void DeviceState::wait_for(std::uint64_t serial) {
    if (serial == 0) return;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &serial;
    // The timeout is in effect endless; a lost device, like any result but success, panics before
    // release_completed runs.
    vk_check(vkWaitSemaphores(device, &wi, UINT64_MAX), "vkWaitSemaphores");
    release_completed(*this);
}

} // namespace detail::gpu

} // namespace vashtralen
