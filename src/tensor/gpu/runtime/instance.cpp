// The process's Vulkan instance, its validation messages and the failure reports of Vulkan calls.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vashtralen {

namespace {
std::atomic<std::uint64_t> validation_count{0};
}

std::uint64_t gpu_validation_messages() {
    return validation_count.load();
}

} // namespace vashtralen

namespace vashtralen::detail::gpu {

const char* vk_result_name(VkResult r) {
    switch (r) {
#define NAME(x)                                                                                    \
    case x:                                                                                        \
        return #x;
        NAME(VK_SUCCESS)
        NAME(VK_NOT_READY)
        NAME(VK_TIMEOUT)
        NAME(VK_INCOMPLETE)
        NAME(VK_ERROR_OUT_OF_HOST_MEMORY)
        NAME(VK_ERROR_OUT_OF_DEVICE_MEMORY)
        NAME(VK_ERROR_INITIALIZATION_FAILED)
        NAME(VK_ERROR_DEVICE_LOST)
        NAME(VK_ERROR_MEMORY_MAP_FAILED)
        NAME(VK_ERROR_LAYER_NOT_PRESENT)
        NAME(VK_ERROR_EXTENSION_NOT_PRESENT)
        NAME(VK_ERROR_FEATURE_NOT_PRESENT)
        NAME(VK_ERROR_INCOMPATIBLE_DRIVER)
        NAME(VK_ERROR_TOO_MANY_OBJECTS)
        NAME(VK_ERROR_FORMAT_NOT_SUPPORTED)
        NAME(VK_ERROR_FRAGMENTED_POOL)
        NAME(VK_ERROR_UNKNOWN)
        NAME(VK_ERROR_OUT_OF_POOL_MEMORY)
        NAME(VK_ERROR_INVALID_EXTERNAL_HANDLE)
        NAME(VK_ERROR_FRAGMENTATION)
        NAME(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
        NAME(VK_PIPELINE_COMPILE_REQUIRED)
#undef NAME
    default:
        return "VK_ERROR_(unnamed)";
    }
}

void vk_fail(const char* op, VkResult r) {
    panic(std::string("GPU: ") + op + " failed with " + vk_result_name(r) + " (" +
          std::to_string(static_cast<int>(r)) + ")");
}

namespace {

// Where validation messages are written: the file VASHTRALEN_VULKAN_LOG names (read once; "-"
// is standard error, for tests), or nowhere. Never the terminal by default: the interface owns it
// while it is up.
std::FILE* validation_log() {
    static std::FILE* const kLog = []() -> std::FILE* {
        const char* path = std::getenv("VASHTRALEN_VULKAN_LOG");
        if (!path || !*path) return nullptr;
        if (std::strcmp(path, "-") == 0) return stderr;
        return std::fopen(path, "a");
    }();
    return kLog;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT types,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data,
                                             void*) {
    // The loader's general notes (which layers it enabled) are not findings.
    const bool finding = types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT);
    if (finding && (severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT))) {
        validation_count.fetch_add(1);
        if (std::FILE* log = validation_log()) {
            std::fprintf(log, "Vulkan validation: %s\n",
                         data && data->pMessage ? data->pMessage : "(no message)");
            std::fflush(log);
        }
    }
    return VK_FALSE;
}

bool has_instance_extension(const char* name) {
    std::uint32_t n = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> props(n);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, props.data()) != VK_SUCCESS)
        return false;
    for (const auto& p : props)
        if (std::strcmp(p.extensionName, name) == 0) return true;
    return false;
}

Instance create_instance() {
    load_vulkan();
    Instance inst;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vashtralen";
    app.pEngineName = "vashtralen-tensor";
    app.apiVersion = VK_API_VERSION_1_2;

    // Validation messages (when a layer is enabled, e.g. through VK_INSTANCE_LAYERS) are counted
    // and logged; without a layer the messenger never fires.
    const bool debug_utils = has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    std::vector<const char*> extensions;
    if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

    VkDebugUtilsMessengerCreateInfoEXT messenger{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = on_validation;

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    if (debug_utils) info.pNext = &messenger; // also covers instance creation itself
    vk_check(vkCreateInstance(&info, nullptr, &inst.instance), "vkCreateInstance");
    load_instance_functions(inst.instance);

    if (debug_utils) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst.instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerEXT handle = VK_NULL_HANDLE;
        if (create)
            vk_check(create(inst.instance, &messenger, nullptr, &handle),
                     "vkCreateDebugUtilsMessengerEXT");
    }

    std::uint32_t n = 0;
    vk_check(vkEnumeratePhysicalDevices(inst.instance, &n, nullptr), "vkEnumeratePhysicalDevices");
    inst.adapters.resize(n);
    vk_check(vkEnumeratePhysicalDevices(inst.instance, &n, inst.adapters.data()),
             "vkEnumeratePhysicalDevices");
    inst.adapters.resize(n);
    return inst;
}

} // namespace

const Instance& instance() {
    // The instance lives as long as the process (devices made from it are never destroyed).
    static std::mutex m;
    static Instance* made = nullptr;
    std::lock_guard lock(m);
    if (!made) made = new Instance(create_instance());
    return *made;
}

} // namespace vashtralen::detail::gpu

// Under LeakSanitizer: the Vulkan driver's and layers' own allocations, which live as long as the
// devices (never destroyed: they serve the whole process), are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\nleak:libvulkan.so\n";
}
