// The Vulkan entry points the runtime calls, as a table filled at run time from the loader found
// by dlopen: the program carries no link-time dependency on a Vulkan library, so it starts (and
// runs on the processor) on a machine without one.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

// Entry points taken before an instance exists (vkGetInstanceProcAddr(nullptr, ...)).
#define VASHTRALEN_VK_GLOBAL_FUNCTIONS(X)                                                          \
    X(vkEnumerateInstanceExtensionProperties)                                                      \
    X(vkCreateInstance)

// Everything else, taken through the instance (device entry points go through the loader's
// dispatch, so one table serves every device).
#define VASHTRALEN_VK_INSTANCE_FUNCTIONS(X)                                                        \
    X(vkEnumeratePhysicalDevices)                                                                  \
    X(vkGetPhysicalDeviceProperties)                                                               \
    X(vkGetPhysicalDeviceFeatures2)                                                                \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                    \
    X(vkGetPhysicalDeviceMemoryProperties)                                                         \
    X(vkCreateDevice)                                                                              \
    X(vkGetDeviceQueue)                                                                            \
    X(vkCreateSemaphore)                                                                           \
    X(vkGetSemaphoreCounterValue)                                                                  \
    X(vkWaitSemaphores)                                                                            \
    X(vkCreateBuffer)                                                                              \
    X(vkDestroyBuffer)                                                                             \
    X(vkGetBufferMemoryRequirements)                                                               \
    X(vkAllocateMemory)                                                                            \
    X(vkFreeMemory)                                                                                \
    X(vkBindBufferMemory)                                                                          \
    X(vkMapMemory)                                                                                 \
    X(vkCreateShaderModule)                                                                        \
    X(vkDestroyShaderModule)                                                                       \
    X(vkCreateDescriptorSetLayout)                                                                 \
    X(vkCreatePipelineLayout)                                                                      \
    X(vkCreateComputePipelines)                                                                    \
    X(vkCreateDescriptorPool)                                                                      \
    X(vkResetDescriptorPool)                                                                       \
    X(vkAllocateDescriptorSets)                                                                    \
    X(vkUpdateDescriptorSets)                                                                      \
    X(vkCreateCommandPool)                                                                         \
    X(vkAllocateCommandBuffers)                                                                    \
    X(vkResetCommandBuffer)                                                                        \
    X(vkBeginCommandBuffer)                                                                        \
    X(vkEndCommandBuffer)                                                                          \
    X(vkQueueSubmit)                                                                               \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdBindPipeline)                                                                           \
    X(vkCmdBindDescriptorSets)                                                                     \
    X(vkCmdPushConstants)                                                                          \
    X(vkCmdDispatch)                                                                               \
    X(vkCmdFillBuffer)                                                                             \
    X(vkCmdCopyBuffer)

namespace vashtralen::detail::gpu {

#define VASHTRALEN_VK_DECLARE(name) extern PFN_##name name;
extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
VASHTRALEN_VK_GLOBAL_FUNCTIONS(VASHTRALEN_VK_DECLARE)
VASHTRALEN_VK_INSTANCE_FUNCTIONS(VASHTRALEN_VK_DECLARE)
#undef VASHTRALEN_VK_DECLARE

// Opens the Vulkan loader (libvulkan.so.1, or the file VASHTRALEN_VULKAN_LOADER names, read once)
// and fills the global entry points; panics, as a missing adapter does, when the loader or one of
// them is not found. The next call after a failure tries again.
void load_vulkan();
// Fills the instance's entry points; panics naming the first one missing.
void load_instance_functions(VkInstance instance);

} // namespace vashtralen::detail::gpu
