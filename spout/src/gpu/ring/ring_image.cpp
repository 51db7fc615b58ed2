/*
 * Creates the ring's Vulkan images on both sides from one create-info (image_info), so that sender
 * and receiver images match. export_ring_image checks export_support, creates the image, then
 * allocates exportable memory of the driver's required size. It binds that memory and takes an
 * opaque descriptor for it. import_ring_image runs the same support check and screens the received
 * descriptor with fstat. It then imports a duplicate of that descriptor as the image's memory.
 * Both paths undo partial work through RingImage::release when any step fails.
 */
#include "gpu/ring/ring_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spout::gpu::vulkan {
namespace {

// Every ring image is a single-level, single-layer 2D image with the shared tiling and usage.
// Export and import both pass the external-memory chain, because memory is only shared between
// images created alike.
VkImageCreateInfo image_info(VkFormat format, std::uint32_t width, std::uint32_t height,
                             const VkExternalMemoryImageCreateInfo* external) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.pNext = external;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = kRingImageTiling;
    info.usage = kRingImageUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

struct Requirements {
    VkMemoryRequirements memory;
    bool dedicated;
};
// Chains the dedicated-requirements struct into one query, which gives size, allowed memory types
// and the driver's wish for its own allocation. Both "requires" and "prefers" count as dedicated.
Requirements requirements_of(const Functions& vk, VkDevice device, VkImage image) {
    VkMemoryDedicatedRequirements dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkMemoryRequirements2 requirements{};
    requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    requirements.pNext = &dedicated;
    VkImageMemoryRequirementsInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
    info.image = image;
    vk.image_memory_requirements2(device, &info, &requirements);
    return {requirements.memoryRequirements,
            dedicated.requiresDedicatedAllocation == VK_TRUE || dedicated.prefersDedicatedAllocation == VK_TRUE};
}

}  // namespace

// The image is destroyed before its memory is freed. The handles are then reset, so a second
// release, or one on a default RingImage, frees nothing twice.
void RingImage::release(const Functions& vk, VkDevice device) {
    if (image) vk.destroy_image(device, image, nullptr);
    if (memory) vk.free_memory(device, memory, nullptr);
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
}

// Asks whether an image with the ring's format, tiling and usage can live in opaque-fd memory. The
// same query gates both sender and receiver, so it demands both exportable and importable memory.
std::optional<ExportSupport> export_support(const Functions& vk, VkPhysicalDevice physical, VkFormat format,
                                            std::uint32_t width, std::uint32_t height) {
    VkPhysicalDeviceExternalImageFormatInfo external_query{};
    external_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
    external_query.handleType = kRingMemoryHandle;
    VkPhysicalDeviceImageFormatInfo2 query{};
    query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    query.pNext = &external_query;
    query.format = format;
    query.type = VK_IMAGE_TYPE_2D;
    query.tiling = kRingImageTiling;
    query.usage = kRingImageUsage;
    VkExternalImageFormatProperties external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    properties.pNext = &external;
    if (vk.image_format_properties2(physical, &query, &properties) != VK_SUCCESS) return std::nullopt;
    const auto features = external.externalMemoryProperties.externalMemoryFeatures;
    if (!(features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) ||
        !(features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT)) {
        return std::nullopt;
    }
    // A frame wider or taller than the driver's maximum extent for these parameters is refused
    // here, before any image is created.
    if (width > properties.imageFormatProperties.maxExtent.width ||
        height > properties.imageFormatProperties.maxExtent.height) {
        return std::nullopt;
    }
    // dedicated_only means memory of this kind exports only as a dedicated allocation;
    // export_ring_image then forces the flag.
    return ExportSupport{(features & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT) != 0};
}

std::optional<ExportedRingImage> export_ring_image(const Functions& vk, VkPhysicalDevice physical, VkDevice device,
                                                   VkFormat format, std::uint32_t width, std::uint32_t height) {
    // Without the function that yields a descriptor nothing could be handed over, so no image is
    // made at all.
    if (!vk.get_memory_fd) return std::nullopt;
    const auto support = export_support(vk, physical, format, width, height);
    if (!support) return std::nullopt;
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = kRingMemoryHandle;
    const VkImageCreateInfo info = image_info(format, width, height, &external);
    ExportedRingImage made;
    if (vk.create_image(device, &info, nullptr, &made.image.image) != VK_SUCCESS) return std::nullopt;
    const Requirements requirements = requirements_of(vk, device, made.image.image);
    // The image is dedicated when the export rules demand it or its own requirements ask for it.
    // import_ring_image takes the same flag and chains the dedicated struct the same way.
    made.image.dedicated = support->dedicated_only || requirements.dedicated;
    VkPhysicalDeviceMemoryProperties memory{};
    vk.memory_properties(physical, &memory);
    // No required property flags (0), so any memory type the image allows will do. A negative
    // result means none fits and is caught below.
    const int type = find_memory_type(memory, requirements.memory.memoryTypeBits, 0);
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.image = made.image.image;
    VkExportMemoryAllocateInfo export_info{};
    export_info.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    // The dedicated struct is chained only for a dedicated image; otherwise the memory is a plain
    // exportable allocation.
    export_info.pNext = made.image.dedicated ? &dedicated : nullptr;
    export_info.handleTypes = kRingMemoryHandle;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &export_info;
    // The allocation is the driver's required size, which tiling and alignment can make larger
    // than the packed pixel bytes.
    allocate.allocationSize = requirements.memory.size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(type);
    // A negative type stops the check before allocate_memory, so the cast index is never used. On
    // any failure, release frees whichever of image and memory exists.
    if (type < 0 || vk.allocate_memory(device, &allocate, nullptr, &made.image.memory) != VK_SUCCESS ||
        vk.bind_image_memory(device, made.image.image, made.image.memory, 0) != VK_SUCCESS) {
        made.image.release(vk, device);
        return std::nullopt;
    }
    // Recorded only after a successful bind; this is the size a receiver will be told and will
    // import.
    made.image.memory_size = requirements.memory.size;
    VkMemoryGetFdInfoKHR fd_info{};
    fd_info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    fd_info.memory = made.image.memory;
    fd_info.handleType = kRingMemoryHandle;
    int fd = -1;
    // Without a descriptor the image cannot be shared, so image and memory are released.
    if (vk.get_memory_fd(device, &fd_info, &fd) != VK_SUCCESS || fd < 0) {
        made.image.release(vk, device);
        return std::nullopt;
    }
    // Never inherited by a program the application starts.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // From here the UniqueFd owns the descriptor, while the Vulkan image and memory stay with
    // made.image until its owner calls release().
    made.fd = base::UniqueFd(fd);
    return made;
}

std::optional<RingImage> import_ring_image(const Functions& vk, VkPhysicalDevice physical, VkDevice device, int fd,
                                           std::uint64_t memory_size, bool dedicated, VkFormat format,
                                           std::uint32_t width, std::uint32_t height) {
    // A zero size is refused, and the sender's support query is repeated, so no image is created
    // that this device cannot import.
    if (fd < 0 || memory_size == 0 || !export_support(vk, physical, format, width, height)) return std::nullopt;
    // A descriptor of a file (the memfd of a software driver) must hold all
    // the memory it is said to: mapping beyond its end would fault later.
    struct stat status {};
    // fstat only inspects the descriptor; nothing here reads or maps it, so a FIFO or socket
    // cannot make this step wait.
    if (fstat(fd, &status) != 0) return std::nullopt;
    // Drivers hand memory out as memfds or as special files of their own;
    // a pipe, socket or directory is never memory, and is not Vulkan's to judge.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return std::nullopt;
    }
    // Only a regular file reports a meaningful size; a driver's special file is left to Vulkan.
    // For example, a memfd of 4 MiB declared as 8 MiB is refused.
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) < memory_size) return std::nullopt;
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = kRingMemoryHandle;
    const VkImageCreateInfo info = image_info(format, width, height, &external);
    RingImage made;
    if (vk.create_image(device, &info, nullptr, &made.image) != VK_SUCCESS) return std::nullopt;
    const Requirements requirements = requirements_of(vk, device, made.image);
    VkPhysicalDeviceMemoryProperties memory{};
    vk.memory_properties(physical, &memory);
    // The memory type is chosen as on the sender's side, from the bits this device reports for the
    // locally created image.
    const int type = find_memory_type(memory, requirements.memory.memoryTypeBits, 0);
    // Vulkan takes over an imported descriptor on success, so it gets a close-on-exec duplicate
    // and the caller's fd stays open.
    const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Memory smaller than this device's requirement for the image is refused, as are a missing
    // type and a failed dup. The duplicate is closed here because Vulkan never received it.
    if (type < 0 || memory_size < requirements.memory.size || duplicate < 0) {
        if (duplicate >= 0) close(duplicate);
        made.release(vk, device);
        return std::nullopt;
    }
    VkMemoryDedicatedAllocateInfo dedicated_info{};
    dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated_info.image = made.image;
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    import.pNext = dedicated ? &dedicated_info : nullptr;
    import.handleType = kRingMemoryHandle;
    import.fd = duplicate;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &import;
    // The declared size is imported, not the local requirement. It was checked above to cover the
    // requirement and, for a regular file, to fit within the file.
    allocate.allocationSize = memory_size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(type);
    // On success Vulkan owns the duplicate; on failure it is still ours.
    if (vk.allocate_memory(device, &allocate, nullptr, &made.memory) != VK_SUCCESS) {
        // The allocation failed, so the duplicate still belongs to this process and is closed
        // here.
        close(duplicate);
        made.release(vk, device);
        return std::nullopt;
    }
    // The duplicate now belongs to the imported memory, so release() ends it with the memory and
    // no close() follows.
    if (vk.bind_image_memory(device, made.image, made.memory, 0) != VK_SUCCESS) {
        made.release(vk, device);
        return std::nullopt;
    }
    // The size and dedicated flag recorded are the ones the import used.
    made.memory_size = memory_size;
    made.dedicated = dedicated;
    return made;
}

}  // namespace spout::gpu::vulkan
