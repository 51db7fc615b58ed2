/*
 * Maps the library's format codes to Vulkan formats and back through the single table below,
 * searched from its start in both directions. A code or format that is not in the table yields 0,
 * which on the Vulkan side is VK_FORMAT_UNDEFINED.
 */
#include "gpu/ring/ring_formats.h"

#include "gpu/ring/vk_functions.h"
#include "image/image_formats.h"

namespace spout::gpu {
namespace {

struct FormatPair {
    std::uint32_t code;
    VkFormat vk;
};
// Only formats whose texel bytes are the same in both APIs.
constexpr FormatPair kFormats[] = {
    {image::format_code::rgba8, VK_FORMAT_R8G8B8A8_UNORM},
    {image::format_code::srgb8_alpha8, VK_FORMAT_R8G8B8A8_SRGB},
    {image::format_code::rgba16f, VK_FORMAT_R16G16B16A16_SFLOAT},
    {image::format_code::rgba32f, VK_FORMAT_R32G32B32A32_SFLOAT},
    {image::format_code::rgb10_a2, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {image::format_code::rgba16, VK_FORMAT_R16G16B16A16_UNORM},
    {image::format_code::rg8, VK_FORMAT_R8G8_UNORM},
    {image::format_code::rg16f, VK_FORMAT_R16G16_SFLOAT},
    {image::format_code::rg32f, VK_FORMAT_R32G32_SFLOAT},
    {image::format_code::r8, VK_FORMAT_R8_UNORM},
    {image::format_code::r16f, VK_FORMAT_R16_SFLOAT},
    {image::format_code::r32f, VK_FORMAT_R32_SFLOAT},
};

}  // namespace

std::uint32_t vulkan_format_for(std::uint32_t format_code) {
    for (const FormatPair& pair : kFormats) {
        if (pair.code == format_code) return static_cast<std::uint32_t>(pair.vk);
    }
    // Any code not in the table ends here, with 0 as the answer.
    return VK_FORMAT_UNDEFINED;
}

std::uint32_t format_code_for_vulkan(std::uint32_t vk_format) {
    for (const FormatPair& pair : kFormats) {
        // The first matching entry wins, and each Vulkan format appears once, so the two lookups
        // invert each other. For example, VK_FORMAT_R8G8B8A8_SRGB gives srgb8_alpha8 and back.
        if (static_cast<std::uint32_t>(pair.vk) == vk_format && vk_format != VK_FORMAT_UNDEFINED) return pair.code;
    }
    return 0;
}

}  // namespace spout::gpu
