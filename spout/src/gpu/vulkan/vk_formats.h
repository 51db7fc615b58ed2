// Vulkan formats that frames carry only through memory: those whose texels
// are a carried format's with red and blue swapped (the usual swapchain
// formats), converted while the pixels are copied anyway. No OpenGL texture
// shares their memory layout, so they never go on the GPU ring.
#pragma once

#include <cstddef>
#include <utility>

#include "gpu/ring/vk_functions.h"

namespace spout::gpu::vulkan {

// The carried format whose red and blue are this one's blue and red;
// VK_FORMAT_UNDEFINED for any other format.
inline VkFormat swapped_twin(VkFormat format) {
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_SRGB:
            return VK_FORMAT_R8G8B8A8_SRGB;
        default:
            return VK_FORMAT_UNDEFINED;
    }
}

// Swaps the first and third byte of each 4-byte pixel of a row.
inline void swap_red_blue(std::byte* row, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) std::swap(row[i * 4], row[i * 4 + 2]);
}

}  // namespace spout::gpu::vulkan
