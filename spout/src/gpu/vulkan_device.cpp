/*
 * Finds the Vulkan physical device whose device and driver UUIDs equal the caller's, opens a
 * logical device on it, and makes images whose memory is exported as opaque file descriptors. The
 * Vulkan loader is opened at run time and every entry point is resolved by name. matching() builds
 * the instance and device and resolves what export_image() later calls. Each exported image and
 * its memory stay with the VulkanDevice until free_images() or destruction, and both release them
 * before the device and instance go. A small table converts between sized OpenGL internal formats
 * and Vulkan formats in both directions.
 */
#include "gpu/vulkan_device.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <dlfcn.h>
#include <epoxy/gl.h>
#include <fcntl.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace spout::gpu {
namespace {

struct FormatPair {
    unsigned int gl;
    VkFormat vk;
};
// Only formats whose texel bytes are the same in both APIs.
constexpr FormatPair kFormats[] = {
    {GL_RGBA8, VK_FORMAT_R8G8B8A8_UNORM},
    {GL_SRGB8_ALPHA8, VK_FORMAT_R8G8B8A8_SRGB},
    {GL_RGBA16F, VK_FORMAT_R16G16B16A16_SFLOAT},
    {GL_RGBA32F, VK_FORMAT_R32G32B32A32_SFLOAT},
    {GL_RGB10_A2, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {GL_RGBA16, VK_FORMAT_R16G16B16A16_UNORM},
    {GL_RG8, VK_FORMAT_R8G8_UNORM},
    {GL_RG16F, VK_FORMAT_R16G16_SFLOAT},
    {GL_RG32F, VK_FORMAT_R32G32_SFLOAT},
    {GL_R8, VK_FORMAT_R8_UNORM},
    {GL_R16F, VK_FORMAT_R16_SFLOAT},
    {GL_R32F, VK_FORMAT_R32_SFLOAT},
};

// The loader stays loaded for the life of the process once found: unloading
// it under a live instance of another Spout object would be fatal.
PFN_vkGetInstanceProcAddr loader() {
    // The lambda runs once per process, thread-safely as a function-local static. A failed dlopen
    // or dlsym is cached as a null pointer as well, so later calls return null without trying
    // again.
    static PFN_vkGetInstanceProcAddr resolved = [] {
        void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return PFN_vkGetInstanceProcAddr{};
        return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
    }();
    return resolved;
}

}  // namespace

// A linear scan of kFormats: GL_RGBA16F gives VK_FORMAT_R16G16B16A16_SFLOAT, and any format
// missing from the table gives VK_FORMAT_UNDEFINED, which export_image treats as unsupported.
std::uint32_t vulkan_format_for(unsigned int gl_internal_format) {
    for (const FormatPair& pair : kFormats) {
        if (pair.gl == gl_internal_format) return static_cast<std::uint32_t>(pair.vk);
    }
    return VK_FORMAT_UNDEFINED;
}

unsigned int gl_format_for_vulkan(std::uint32_t vk_format) {
    for (const FormatPair& pair : kFormats) {
        // VK_FORMAT_UNDEFINED is refused explicitly, so it maps to 0 whatever the table holds.
        if (static_cast<std::uint32_t>(pair.vk) == vk_format && vk_format != VK_FORMAT_UNDEFINED) return pair.gl;
    }
    return 0;
}

// Holds everything matching() made or resolved: the instance, the chosen physical device, the
// logical device, and the entry points that export_image() and the destructor call. Each pointer
// stays null until it is resolved.
struct VulkanDevice::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroy_instance = nullptr;
    PFN_vkGetPhysicalDeviceImageFormatProperties2 image_format_properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory_properties = nullptr;
    PFN_vkDestroyDevice destroy_device = nullptr;
    PFN_vkCreateImage create_image = nullptr;
    PFN_vkDestroyImage destroy_image = nullptr;
    PFN_vkGetImageMemoryRequirements2 image_memory_requirements = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkBindImageMemory bind_image_memory = nullptr;
    PFN_vkGetMemoryFdKHR get_memory_fd = nullptr;

    struct Owned {
        VkImage image;
        VkDeviceMemory memory;
    };
    // Every image export_image() handed out, with its bound memory, kept so that release_images()
    // can destroy them; the descriptor given to the caller is not tracked here.
    std::vector<Owned> images;

    // Images and their memory belong to the device, and the device to the instance, so the
    // children go first. Each handle is checked because matching() may fail partway and leave the
    // later ones null.
    ~Impl() {
        release_images();
        if (device && destroy_device) destroy_device(device, nullptr);
        if (instance && destroy_instance) destroy_instance(instance, nullptr);
    }
    // Each image is destroyed before the memory bound to it is freed, and clearing the list makes
    // a second call do nothing. Entries exist only after matching() succeeded, so every pointer
    // called here is set.
    void release_images() {
        for (const Owned& owned : images) {
            destroy_image(device, owned.image, nullptr);
            free_memory(device, owned.memory, nullptr);
        }
        images.clear();
    }
};

VulkanDevice::VulkanDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VulkanDevice::~VulkanDevice() = default;

// Releases every image exported so far, while the device itself stays open for more exports.
void VulkanDevice::free_images() { impl_->release_images(); }

// Every early return destroys impl, whose destructor removes any instance or device already
// created. Instance-level functions come through vkGetInstanceProcAddr, and device-level ones
// through vkGetDeviceProcAddr once the device exists.
std::shared_ptr<VulkanDevice> VulkanDevice::matching(const DeviceIds& ids) {
    const PFN_vkGetInstanceProcAddr gipa = loader();
    if (!gipa) return nullptr;
    // vkCreateInstance is a global command, so it is looked up with a null instance.
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create_instance) return nullptr;

    auto impl = std::make_unique<Impl>();
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "vemo";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    if (create_instance(&instance_info, nullptr, &impl->instance) != VK_SUCCESS) return nullptr;
    const VkInstance instance = impl->instance;
    auto get = [&](const char* name) { return gipa(instance, name); };
    impl->destroy_instance = reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get("vkEnumeratePhysicalDevices"));
    auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(get("vkGetPhysicalDeviceProperties2"));
    auto device_extensions =
        reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(get("vkEnumerateDeviceExtensionProperties"));
    auto queue_families =
        reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(get("vkGetPhysicalDeviceQueueFamilyProperties"));
    auto create_device = reinterpret_cast<PFN_vkCreateDevice>(get("vkCreateDevice"));
    auto device_proc = reinterpret_cast<PFN_vkGetDeviceProcAddr>(get("vkGetDeviceProcAddr"));
    impl->image_format_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
        get("vkGetPhysicalDeviceImageFormatProperties2"));
    impl->memory_properties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(get("vkGetPhysicalDeviceMemoryProperties"));
    // The instance-level entry points are checked together, so a loader lacking any one of them
    // yields no device rather than a null call later.
    if (!impl->destroy_instance || !enumerate || !properties2 || !device_extensions || !queue_families ||
        !create_device || !device_proc || !impl->image_format_properties || !impl->memory_properties) {
        return nullptr;
    }

    std::uint32_t count = 0;
    if (enumerate(instance, &count, nullptr) != VK_SUCCESS || count == 0) return nullptr;
    std::vector<VkPhysicalDevice> physicals(count);
    // Negative results are errors. VK_INCOMPLETE is positive and so is accepted, and the vector is
    // trimmed to the count actually written.
    if (enumerate(instance, &count, physicals.data()) < 0) return nullptr;
    physicals.resize(count);
    for (VkPhysicalDevice physical : physicals) {
        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &id;
        properties2(physical, &props);
        // The UUIDs come from VkPhysicalDeviceIDProperties, read through
        // vkGetPhysicalDeviceProperties2; both are Vulkan 1.1, so older devices are skipped.
        if (props.properties.apiVersion < VK_API_VERSION_1_1) continue;
        // Both UUIDs, VK_UUID_SIZE bytes each, must equal the caller's ids, and the first device
        // that matches is taken.
        if (std::memcmp(id.deviceUUID, ids.device.data(), VK_UUID_SIZE) != 0 ||
            std::memcmp(id.driverUUID, ids.driver.data(), VK_UUID_SIZE) != 0) {
            continue;
        }
        impl->physical = physical;
        break;
    }
    if (!impl->physical) return nullptr;

    std::uint32_t extension_count = 0;
    device_extensions(impl->physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    device_extensions(impl->physical, nullptr, &extension_count, extensions.data());
    bool has_fd = false;
    for (const auto& extension : extensions) {
        if (std::strcmp(extension.extensionName, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME) == 0) has_fd = true;
    }
    // Without VK_KHR_external_memory_fd no image memory could be handed out as a descriptor.
    if (!has_fd) return nullptr;

    // No commands are ever recorded, but a device needs one queue.
    std::uint32_t family_count = 0;
    queue_families(impl->physical, &family_count, nullptr);
    if (family_count == 0) return nullptr;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    // Family 0 is requested without checking its flags, since only its existence matters.
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char* enabled[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = enabled;
    if (create_device(impl->physical, &device_info, nullptr, &impl->device) != VK_SUCCESS) return nullptr;
    auto dget = [&](const char* name) { return device_proc(impl->device, name); };
    impl->destroy_device = reinterpret_cast<PFN_vkDestroyDevice>(dget("vkDestroyDevice"));
    impl->create_image = reinterpret_cast<PFN_vkCreateImage>(dget("vkCreateImage"));
    impl->destroy_image = reinterpret_cast<PFN_vkDestroyImage>(dget("vkDestroyImage"));
    impl->image_memory_requirements =
        reinterpret_cast<PFN_vkGetImageMemoryRequirements2>(dget("vkGetImageMemoryRequirements2"));
    impl->allocate_memory = reinterpret_cast<PFN_vkAllocateMemory>(dget("vkAllocateMemory"));
    impl->free_memory = reinterpret_cast<PFN_vkFreeMemory>(dget("vkFreeMemory"));
    impl->bind_image_memory = reinterpret_cast<PFN_vkBindImageMemory>(dget("vkBindImageMemory"));
    impl->get_memory_fd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(dget("vkGetMemoryFdKHR"));
    if (!impl->destroy_device || !impl->create_image || !impl->destroy_image || !impl->image_memory_requirements ||
        !impl->allocate_memory || !impl->free_memory || !impl->bind_image_memory || !impl->get_memory_fd) {
        return nullptr;
    }
    // The constructor takes impl over; from here on its destructor frees everything.
    return std::shared_ptr<VulkanDevice>(new VulkanDevice(std::move(impl)));
}

// Makes a 2D, single-level, optimally tiled image and backs it with exportable memory. It returns
// an opaque fd for that memory, with the memory's size and whether it was a dedicated allocation.
// Any failure returns nothing and frees what this call made.
std::optional<ExportedImage> VulkanDevice::export_image(unsigned int gl_internal_format, unsigned int width,
                                                        unsigned int height) {
    Impl& v = *impl_;
    const auto format = static_cast<VkFormat>(vulkan_format_for(gl_internal_format));
    if (format == VK_FORMAT_UNDEFINED) return std::nullopt;
    // The same usage flags go into the support query and into the image itself, so the query
    // answers for the image that is actually made.
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr auto handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

    // Exportable at all, and whether the export must be a dedicated allocation.
    VkPhysicalDeviceExternalImageFormatInfo external_query{};
    external_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
    external_query.handleType = handle_type;
    VkPhysicalDeviceImageFormatInfo2 format_query{};
    format_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    format_query.pNext = &external_query;
    format_query.format = format;
    format_query.type = VK_IMAGE_TYPE_2D;
    format_query.tiling = VK_IMAGE_TILING_OPTIMAL;
    format_query.usage = usage;
    VkExternalImageFormatProperties external_props{};
    external_props.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 format_props{};
    format_props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    format_props.pNext = &external_props;
    // Fails when the driver cannot make this format with this usage, tiling and handle type.
    if (v.image_format_properties(v.physical, &format_query, &format_props) != VK_SUCCESS) return std::nullopt;
    const auto features = external_props.externalMemoryProperties.externalMemoryFeatures;
    if (!(features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT)) return std::nullopt;
    if (width > format_props.imageFormatProperties.maxExtent.width ||
        height > format_props.imageFormatProperties.maxExtent.height) {
        return std::nullopt;
    }
    // When set, the export only works with memory dedicated to one image, and this forces a
    // dedicated allocation below.
    const bool dedicated_only = features & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;

    VkExternalMemoryImageCreateInfo external_image{};
    external_image.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external_image.handleTypes = handle_type;
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.pNext = &external_image;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = usage;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    if (v.create_image(v.device, &image_info, nullptr, &image) != VK_SUCCESS) return std::nullopt;

    VkMemoryDedicatedRequirements dedicated_req{};
    dedicated_req.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkMemoryRequirements2 requirements{};
    requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    requirements.pNext = &dedicated_req;
    VkImageMemoryRequirementsInfo2 requirements_info{};
    requirements_info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
    requirements_info.image = image;
    v.image_memory_requirements(v.device, &requirements_info, &requirements);
    // A dedicated allocation is made when the export demands one, or when the driver requires or
    // prefers one for this image.
    const bool dedicated =
        dedicated_only || dedicated_req.requiresDedicatedAllocation || dedicated_req.prefersDedicatedAllocation;

    // Device-local memory first: on a real GPU that is what keeps the frame
    // off the bus.
    VkPhysicalDeviceMemoryProperties memory{};
    v.memory_properties(v.physical, &memory);
    std::optional<std::uint32_t> type_index;
    // Pass 0 accepts only device-local types the image allows, and pass 1 accepts any allowed
    // type. With memoryTypeBits 0b0110, type 1 host-visible only and type 2 device-local, pass 0
    // skips type 1 and takes type 2. Had type 2 not been device-local, pass 1 would take type 1.
    for (int pass = 0; pass < 2 && !type_index; ++pass) {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if (!(requirements.memoryRequirements.memoryTypeBits & (1u << i))) continue;
            if (pass == 0 && !(memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) continue;
            type_index = i;
            break;
        }
    }
    if (!type_index) {
        v.destroy_image(v.device, image, nullptr);
        return std::nullopt;
    }

    VkMemoryDedicatedAllocateInfo dedicated_info{};
    dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated_info.image = image;
    VkExportMemoryAllocateInfo export_info{};
    export_info.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    // The dedicated struct, naming this image, is chained only when dedicated is set.
    export_info.pNext = dedicated ? &dedicated_info : nullptr;
    export_info.handleTypes = handle_type;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &export_info;
    // The allocation is exactly the required size, which is also the size reported to the caller.
    allocate.allocationSize = requirements.memoryRequirements.size;
    allocate.memoryTypeIndex = *type_index;
    VkDeviceMemory device_memory = VK_NULL_HANDLE;
    if (v.allocate_memory(v.device, &allocate, nullptr, &device_memory) != VK_SUCCESS) {
        v.destroy_image(v.device, image, nullptr);
        return std::nullopt;
    }
    if (v.bind_image_memory(v.device, image, device_memory, 0) != VK_SUCCESS) {
        v.destroy_image(v.device, image, nullptr);
        v.free_memory(v.device, device_memory, nullptr);
        return std::nullopt;
    }
    VkMemoryGetFdInfoKHR fd_info{};
    fd_info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    fd_info.memory = device_memory;
    fd_info.handleType = handle_type;
    int fd = -1;
    // A negative fd counts as failure even when the call reports success.
    if (v.get_memory_fd(v.device, &fd_info, &fd) != VK_SUCCESS || fd < 0) {
        v.destroy_image(v.device, image, nullptr);
        v.free_memory(v.device, device_memory, nullptr);
        return std::nullopt;
    }
    // Never inherited by a child the application starts.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The pair is recorded only now, so each failure path above cleans up by hand and images holds
    // only complete exports. UniqueFd takes the descriptor, and the size and dedicated flag go
    // with it for the side that imports the memory.
    v.images.push_back({image, device_memory});
    return ExportedImage{shm::UniqueFd(fd), requirements.memoryRequirements.size, dedicated};
}

}  // namespace spout::gpu
