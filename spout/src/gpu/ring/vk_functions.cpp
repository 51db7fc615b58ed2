/*
 * Resolves the Vulkan commands the library calls at run time, and picks memory types for
 * allocations. system_loader opens the system loader once per process and returns its
 * vkGetInstanceProcAddr. Functions::load takes that resolver or a caller's and fills the
 * instance-level slots first. It then fills the device-level slots through the vkGetDeviceProcAddr
 * it just resolved, so the device group is only tried once the instance group is complete.
 * find_memory_type turns an allowed-type mask and the required property flags into one memory type
 * index.
 */
#include "gpu/ring/vk_functions.h"

#include <dlfcn.h>

#include <cstdint>

namespace spout::gpu::vulkan {

// The lambda runs once, under thread-safe static initialization, so every call returns the same
// pointer, or null on every call when dlopen failed.
PFN_vkGetInstanceProcAddr system_loader() {
    // Never unloaded: another object of the library may hold an instance.
    static const PFN_vkGetInstanceProcAddr resolved = [] {
        // RTLD_NOW binds all symbols at open time; RTLD_LOCAL keeps the loader's symbols from
        // resolving symbols of libraries loaded later.
        void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        // A failed open is cached as a null pointer and is not retried.
        if (!handle) return PFN_vkGetInstanceProcAddr{};
        return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
    }();
    return resolved;
}

bool Functions::load(PFN_vkGetInstanceProcAddr gipa, VkInstance instance, VkDevice device, bool external_memory_fd) {
    if (!gipa || !instance || !device) return false;
    // complete is only combined with each result, so every slot in a group is filled, some
    // possibly with null, before a failure is reported.
    bool complete = true;
    auto instance_level = [&]<typename F>(F& slot, const char* name) {
        slot = reinterpret_cast<F>(gipa(instance, name));
        complete = complete && slot;
    };
    instance_level(get_device_proc_addr, "vkGetDeviceProcAddr");
    instance_level(physical_device_properties2, "vkGetPhysicalDeviceProperties2");
    instance_level(memory_properties, "vkGetPhysicalDeviceMemoryProperties");
    instance_level(image_format_properties2, "vkGetPhysicalDeviceImageFormatProperties2");
    instance_level(queue_family_properties, "vkGetPhysicalDeviceQueueFamilyProperties");
    // The device group goes through get_device_proc_addr, which may be null at this point unless
    // the instance group succeeded.
    if (!complete) return false;
    auto device_level = [&]<typename F>(F& slot, const char* name) {
        slot = reinterpret_cast<F>(get_device_proc_addr(device, name));
        complete = complete && slot;
    };
    device_level(create_command_pool, "vkCreateCommandPool");
    device_level(destroy_command_pool, "vkDestroyCommandPool");
    device_level(allocate_command_buffers, "vkAllocateCommandBuffers");
    device_level(reset_command_buffer, "vkResetCommandBuffer");
    device_level(begin_command_buffer, "vkBeginCommandBuffer");
    device_level(end_command_buffer, "vkEndCommandBuffer");
    device_level(cmd_pipeline_barrier, "vkCmdPipelineBarrier");
    device_level(cmd_copy_image, "vkCmdCopyImage");
    device_level(cmd_copy_image_to_buffer, "vkCmdCopyImageToBuffer");
    device_level(cmd_copy_buffer_to_image, "vkCmdCopyBufferToImage");
    device_level(queue_submit, "vkQueueSubmit");
    device_level(create_fence, "vkCreateFence");
    device_level(destroy_fence, "vkDestroyFence");
    device_level(wait_for_fences, "vkWaitForFences");
    device_level(reset_fences, "vkResetFences");
    device_level(create_buffer, "vkCreateBuffer");
    device_level(destroy_buffer, "vkDestroyBuffer");
    device_level(buffer_memory_requirements, "vkGetBufferMemoryRequirements");
    device_level(bind_buffer_memory, "vkBindBufferMemory");
    device_level(create_image, "vkCreateImage");
    device_level(destroy_image, "vkDestroyImage");
    device_level(image_memory_requirements2, "vkGetImageMemoryRequirements2");
    device_level(bind_image_memory, "vkBindImageMemory");
    device_level(allocate_memory, "vkAllocateMemory");
    device_level(free_memory, "vkFreeMemory");
    device_level(map_memory, "vkMapMemory");
    device_level(unmap_memory, "vkUnmapMemory");
    if (!complete) return false;
    // Asked for only when enabled: the device's own answer for a command of
    // an extension it was not created with is not to be relied on.
    get_memory_fd = external_memory_fd
                        ? reinterpret_cast<PFN_vkGetMemoryFdKHR>(get_device_proc_addr(device, "vkGetMemoryFdKHR"))
                        : nullptr;
    // True does not promise get_memory_fd: it can be null even when it was requested, so callers
    // test it themselves.
    return true;
}

int find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t type_bits,
                     VkMemoryPropertyFlags wanted) {
    for (int pass = 0; pass < 2; ++pass) {
        // The i < 32 bound keeps the shift below the width of type_bits.
        for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
            if (!(type_bits & (1u << i))) continue;
            const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
            if ((flags & wanted) != wanted) continue;
            // Pass 0 accepts device-local types only, pass 1 accepts any type. Example: type_bits
            // 0b0110, wanted HOST_VISIBLE, type 1 host-visible, type 2 host-visible and
            // device-local: pass 0 returns 2. Without the device-local bit on type 2, pass 0 finds
            // nothing and pass 1 returns 1.
            if (pass == 0 && !(flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) continue;
            return static_cast<int>(i);
        }
    }
    // Reached when no type in the mask has every wanted flag, including when type_bits is 0 or
    // memoryTypeCount is 0.
    return -1;
}

}  // namespace spout::gpu::vulkan
