// One image of the GPU ring, described in one place for every side that
// makes one: the sender's exported images (the library's own device for
// OpenGL senders, the caller's for Vulkan senders) and the images a Vulkan
// receiver binds to memory it imports. Memory can only be shared between
// images made alike, so these parameters are part of the ring's protocol.
#pragma once

#include <cstdint>
#include <optional>

#include "base/unique_fd.h"
#include "gpu/ring/vk_functions.h"

namespace spout::gpu::vulkan {

inline constexpr VkImageUsageFlags kRingImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
inline constexpr VkImageTiling kRingImageTiling = VK_IMAGE_TILING_OPTIMAL;
inline constexpr VkExternalMemoryHandleTypeFlagBits kRingMemoryHandle = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

// What the device says of exporting such an image: nothing when it cannot.
struct ExportSupport {
    bool dedicated_only = false;
};
std::optional<ExportSupport> export_support(const Functions& vk, VkPhysicalDevice physical, VkFormat format,
                                            std::uint32_t width, std::uint32_t height);

// An image with its own memory, which the owner frees (release()).
struct RingImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t memory_size = 0;
    bool dedicated = false;
    void release(const Functions& vk, VkDevice device);
};

// An exportable ring image and its memory's descriptor (close-on-exec).
struct ExportedRingImage {
    RingImage image;
    base::UniqueFd fd;
};
std::optional<ExportedRingImage> export_ring_image(const Functions& vk, VkPhysicalDevice physical, VkDevice device,
                                                   VkFormat format, std::uint32_t width, std::uint32_t height);

// A ring image bound to memory imported from `fd` (a sender's, untrusted:
// the size must cover the image and not exceed what the descriptor holds).
// The caller keeps `fd`; Vulkan is handed a duplicate.
std::optional<RingImage> import_ring_image(const Functions& vk, VkPhysicalDevice physical, VkDevice device, int fd,
                                           std::uint64_t memory_size, bool dedicated, VkFormat format,
                                           std::uint32_t width, std::uint32_t height);

}  // namespace spout::gpu::vulkan
