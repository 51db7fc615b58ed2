/*
 * Creates a private Vulkan instance and device on the physical device whose device and driver
 * UUIDs match the given ids, and makes exportable ring images on it. matching goes through
 * instance creation, device selection, the extension check and device creation, returning null at
 * the first failure. On each early return the unique_ptr destroys the partly built Impl, whose
 * destructor undoes only what was made. export_image records every image in Impl::images, and
 * free_images or destruction releases them while the device still exists.
 */
#include "gpu/ring/vulkan_device.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/ring/ring_formats.h"
#include "gpu/ring/ring_image.h"
#include "gpu/ring/vk_functions.h"

namespace spout::gpu {

struct VulkanDevice::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroy_instance = nullptr;
    PFN_vkDestroyDevice destroy_device = nullptr;
    // The ring's images are made as every side makes them (ring_image.h).
    vulkan::Functions vk;
    std::vector<vulkan::RingImage> images;

    // The teardown order is the reverse of creation: images before the device they were made on,
    // the device before its instance.
    ~Impl() {
        release_images();
        // The null checks let a partly built Impl from a failed matching be destroyed, for example
        // one with an instance but no resolved vkDestroyDevice.
        if (device && destroy_device) destroy_device(device, nullptr);
        if (instance && destroy_instance) destroy_instance(instance, nullptr);
    }
    void release_images() {
        // release needs the function table and the device, so images must go before either does;
        // clearing the list keeps the destructor from releasing them a second time.
        for (vulkan::RingImage& image : images) image.release(vk, device);
        images.clear();
    }
};

VulkanDevice::VulkanDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VulkanDevice::~VulkanDevice() = default;

void VulkanDevice::free_images() { impl_->release_images(); }

std::shared_ptr<VulkanDevice> VulkanDevice::matching(const DeviceIds& ids) {
    const PFN_vkGetInstanceProcAddr gipa = vulkan::system_loader();
    if (!gipa) return nullptr;
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create_instance) return nullptr;

    auto impl = std::make_unique<Impl>();
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "vemo";
    // Version 1.1 is requested because vkGetPhysicalDeviceProperties2 and the device ID properties
    // chained below are core there.
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    // On failure impl->instance stays VK_NULL_HANDLE, so ~Impl destroys nothing.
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
    // destroy_instance is checked here with the rest; from this point every early return destroys
    // the instance.
    if (!impl->destroy_instance || !enumerate || !properties2 || !device_extensions || !queue_families ||
        !create_device || !device_proc) {
        return nullptr;
    }

    std::uint32_t count = 0;
    if (enumerate(instance, &count, nullptr) != VK_SUCCESS || count == 0) return nullptr;
    std::vector<VkPhysicalDevice> physicals(count);
    // VK_INCOMPLETE is positive and accepted here; only negative error codes fail, and the resize
    // trims the list to the count actually written.
    if (enumerate(instance, &count, physicals.data()) < 0) return nullptr;
    physicals.resize(count);
    for (VkPhysicalDevice physical : physicals) {
        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &id;
        properties2(physical, &props);
        // Devices below 1.1 are skipped before their ID properties are read.
        if (props.properties.apiVersion < VK_API_VERSION_1_1) continue;
        // Both UUIDs must match byte for byte; the first device that matches is taken.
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
    // Without this extension the memory cannot be exported as a descriptor, so there is no device
    // at all.
    if (!has_fd) return nullptr;

    // No commands are ever recorded, but a device needs one queue.
    std::uint32_t family_count = 0;
    queue_families(impl->physical, &family_count, nullptr);
    if (family_count == 0) return nullptr;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    // Family 0 exists because the count was checked to be nonzero.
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
    impl->destroy_device = reinterpret_cast<PFN_vkDestroyDevice>(device_proc(impl->device, "vkDestroyDevice"));
    // load is asked for get_memory_fd because the extension was enabled; a null get_memory_fd
    // still fails the match even when load returned true.
    if (!impl->destroy_device || !impl->vk.load(gipa, instance, impl->device, true) || !impl->vk.get_memory_fd) {
        return nullptr;
    }
    // The constructor is private, so the object is made with new inside this member instead of
    // with make_shared.
    return std::shared_ptr<VulkanDevice>(new VulkanDevice(std::move(impl)));
}

std::optional<ExportedImage> VulkanDevice::export_image(std::uint32_t format_code, unsigned int width,
                                                        unsigned int height) {
    Impl& v = *impl_;
    // A format code with no Vulkan equivalent maps to VK_FORMAT_UNDEFINED and yields nothing.
    const auto format = static_cast<VkFormat>(vulkan_format_for(format_code));
    if (format == VK_FORMAT_UNDEFINED) return std::nullopt;
    auto made = vulkan::export_ring_image(v.vk, v.physical, v.device, format, width, height);
    if (!made) return std::nullopt;
    // A copy of the RingImage stays in images for later release; the descriptor moves out to the
    // caller.
    v.images.push_back(made->image);
    return ExportedImage{std::move(made->fd), made->image.memory_size, made->image.dedicated};
}

}  // namespace spout::gpu
