// The copies the Vulkan interface makes on a caller's queue: one command
// buffer and one fence of the library's own, recorded, submitted and waited
// for within a call, so that nothing the library submitted is still running
// when a call returns; and a host-visible buffer for frames that travel
// through shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "gpu/ring/vk_functions.h"

namespace spout::gpu::vulkan {

struct Device {
    Functions vk;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
};

class Transfer {
public:
    explicit Transfer(const Device& device) : device_(device) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Makes the pool, command buffer and fence; false when Vulkan refuses.
    bool create();
    // Records `record` into the command buffer, submits it on the caller's
    // queue (waiting for `wait`, when given, at the transfer stage) and waits
    // until the GPU has done it.
    bool run(const std::function<void(VkCommandBuffer)>& record, VkSemaphore wait = VK_NULL_HANDLE);

    // The staging buffer, at least `bytes` large; null when it cannot be had.
    VkBuffer staging(std::size_t bytes);
    std::byte* staging_memory() const { return mapped_; }
    void drop_staging();

private:
    const Device& device_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory_ = VK_NULL_HANDLE;
    std::size_t buffer_bytes_ = 0;
    std::byte* mapped_ = nullptr;
};

// Pipeline barriers for colour images, level 0 and layer 0: one command for
// all of them, since a software driver may wait for idle at each.
struct ImageBarrier {
    VkImage image;
    VkImageLayout from;
    VkImageLayout to;
    VkAccessFlags src_access;
    VkAccessFlags dst_access;
};
void image_barriers(const Functions& vk, VkCommandBuffer commands, VkPipelineStageFlags src_stage,
                    VkPipelineStageFlags dst_stage, std::initializer_list<ImageBarrier> barriers);
void image_barrier(const Functions& vk, VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                   VkAccessFlags dst_access);

// Copies a whole image of `width` x `height` into another; with `flip` the
// rows land in the opposite order (one region per row: a bit-exact copy,
// which a blit would not promise for every format).
void copy_image(const Functions& vk, VkCommandBuffer commands, VkImage from, VkImageLayout from_layout, VkImage to,
                VkImageLayout to_layout, std::uint32_t width, std::uint32_t height, bool flip);

}  // namespace spout::gpu::vulkan
