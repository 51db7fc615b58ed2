// Vulkan, loaded at run time (libvulkan.so.1), only for what the sender
// needs: a device matched to its OpenGL context by UUID, images whose memory
// can be exported as a descriptor. Nothing here links against Vulkan, so the
// library runs where no Vulkan loader is installed (and then never shares
// frames on the GPU).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/unique_fd.h"

namespace spout::gpu {

using Uuid = std::array<std::uint8_t, 16>;

struct DeviceIds {
    Uuid device{};
    Uuid driver{};
    friend bool operator==(const DeviceIds&, const DeviceIds&) = default;
};

// One exported image: its memory as a descriptor that OpenGL (here or in
// another process) imports, and what the import must be told.
struct ExportedImage {
    base::UniqueFd memory_fd;
    std::uint64_t memory_size = 0;
    bool dedicated = false;
};

class VulkanDevice {
public:
    // The device whose UUIDs are `ids`; nothing when the loader, a matching
    // device or VK_KHR_external_memory_fd is missing.
    static std::shared_ptr<VulkanDevice> matching(const DeviceIds& ids);
    ~VulkanDevice();
    VulkanDevice(const VulkanDevice&) = delete;
    VulkanDevice& operator=(const VulkanDevice&) = delete;

    // A 2D image of this format code, optimal tiling, one level,
    // with exportable memory; nothing when the format has no Vulkan
    // equivalent the device can export. The image and its memory live as
    // long as this device (the descriptor keeps the memory alive for
    // importers independently).
    std::optional<ExportedImage> export_image(std::uint32_t format_code, unsigned int width, unsigned int height);
    // Frees every image made by export_image (descriptors already handed
    // out keep their memory alive).
    void free_images();

    struct Impl;

private:
    explicit VulkanDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace spout::gpu
