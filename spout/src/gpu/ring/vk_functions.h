// The Vulkan commands the library calls on a caller's device, resolved
// through the caller's vkGetInstanceProcAddr (or the loader's, found at run
// time): the library links against no Vulkan library.
#pragma once

#include <cstdint>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace spout::gpu::vulkan {

struct Functions {
    // Instance level.
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 physical_device_properties2 = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory_properties = nullptr;
    PFN_vkGetPhysicalDeviceImageFormatProperties2 image_format_properties2 = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties queue_family_properties = nullptr;
    // Device level.
    PFN_vkCreateCommandPool create_command_pool = nullptr;
    PFN_vkDestroyCommandPool destroy_command_pool = nullptr;
    PFN_vkAllocateCommandBuffers allocate_command_buffers = nullptr;
    PFN_vkResetCommandBuffer reset_command_buffer = nullptr;
    PFN_vkBeginCommandBuffer begin_command_buffer = nullptr;
    PFN_vkEndCommandBuffer end_command_buffer = nullptr;
    PFN_vkCmdPipelineBarrier cmd_pipeline_barrier = nullptr;
    PFN_vkCmdCopyImage cmd_copy_image = nullptr;
    PFN_vkCmdCopyImageToBuffer cmd_copy_image_to_buffer = nullptr;
    PFN_vkCmdCopyBufferToImage cmd_copy_buffer_to_image = nullptr;
    PFN_vkQueueSubmit queue_submit = nullptr;
    PFN_vkCreateFence create_fence = nullptr;
    PFN_vkDestroyFence destroy_fence = nullptr;
    PFN_vkWaitForFences wait_for_fences = nullptr;
    PFN_vkResetFences reset_fences = nullptr;
    PFN_vkCreateBuffer create_buffer = nullptr;
    PFN_vkDestroyBuffer destroy_buffer = nullptr;
    PFN_vkGetBufferMemoryRequirements buffer_memory_requirements = nullptr;
    PFN_vkBindBufferMemory bind_buffer_memory = nullptr;
    PFN_vkCreateImage create_image = nullptr;
    PFN_vkDestroyImage destroy_image = nullptr;
    PFN_vkGetImageMemoryRequirements2 image_memory_requirements2 = nullptr;
    PFN_vkBindImageMemory bind_image_memory = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkMapMemory map_memory = nullptr;
    PFN_vkUnmapMemory unmap_memory = nullptr;
    // Only with VK_KHR_external_memory_fd enabled; null otherwise.
    PFN_vkGetMemoryFdKHR get_memory_fd = nullptr;

    // False when any command but the optional ones is missing.
    bool load(PFN_vkGetInstanceProcAddr gipa, VkInstance instance, VkDevice device, bool external_memory_fd);
};

// vkGetInstanceProcAddr of libvulkan.so.1, loaded once for the process; null
// where there is no loader.
PFN_vkGetInstanceProcAddr system_loader();

// The index of a memory type among `type_bits` with all of `wanted`, those
// that are also device-local first; -1 when none.
int find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t type_bits,
                     VkMemoryPropertyFlags wanted);

}  // namespace spout::gpu::vulkan
