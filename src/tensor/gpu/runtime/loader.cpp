// The Vulkan loader, found at run time.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/vulkan_api.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace vashtralen::detail::gpu {

PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define VASHTRALEN_VK_DEFINE(name) PFN_##name name = nullptr;
VASHTRALEN_VK_GLOBAL_FUNCTIONS(VASHTRALEN_VK_DEFINE)
VASHTRALEN_VK_INSTANCE_FUNCTIONS(VASHTRALEN_VK_DEFINE)
#undef VASHTRALEN_VK_DEFINE

namespace {

// The loader's file: the system's unless the environment names another (tests hide it so).
const std::string& loader_file() {
    static const std::string kFile = [] {
        const char* named = std::getenv("VASHTRALEN_VULKAN_LOADER");
        return std::string(named && *named ? named : "libvulkan.so.1");
    }();
    return kFile;
}

template <class F>
F resolve(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
    auto f = reinterpret_cast<F>(get(instance, name));
    if (!f) panic(std::string("GPU: the Vulkan loader has no ") + name);
    return f;
}

} // namespace

void load_vulkan() {
    static std::mutex m;
    std::lock_guard lock(m);
    if (vkGetInstanceProcAddr) return;
    // Kept open for the life of the process, like the instance made through it.
    void* lib = ::dlopen(loader_file().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        panic("GPU: no Vulkan loader (" + loader_file() + ": " + (why ? why : "not found") + ")");
    }
    auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
    if (!get) {
        ::dlclose(lib);
        panic("GPU: " + loader_file() + " has no vkGetInstanceProcAddr");
    }
#define VASHTRALEN_VK_GLOBAL(name) name = resolve<PFN_##name>(get, VK_NULL_HANDLE, #name);
    VASHTRALEN_VK_GLOBAL_FUNCTIONS(VASHTRALEN_VK_GLOBAL)
#undef VASHTRALEN_VK_GLOBAL
    vkGetInstanceProcAddr = get; // last: set only when the table's globals are complete
}

void load_instance_functions(VkInstance instance) {
#define VASHTRALEN_VK_INSTANCE(name)                                                               \
    name = resolve<PFN_##name>(vkGetInstanceProcAddr, instance, #name);
    VASHTRALEN_VK_INSTANCE_FUNCTIONS(VASHTRALEN_VK_INSTANCE)
#undef VASHTRALEN_VK_INSTANCE
}

} // namespace vashtralen::detail::gpu
