// The formats the GPU ring carries: those of the library's format codes
// (image/image_formats.h) whose texels have a Vulkan format with the same
// bytes, so that an OpenGL texture and a Vulkan image can share one ring
// image's memory. Every other format goes through memory.
#pragma once

#include <cstdint>

namespace spout::gpu {

// The Vulkan format whose texels are bit for bit those of this format code;
// 0 (VK_FORMAT_UNDEFINED) when there is none.
std::uint32_t vulkan_format_for(std::uint32_t format_code);
// The other way round: the format code of this VkFormat's texels; 0 when it
// has none (and so no frame can carry it).
std::uint32_t format_code_for_vulkan(std::uint32_t vk_format);

}  // namespace spout::gpu
