// The C interface of spout_vulkan.h over VulkanSender and VulkanReceiver.
#include "spout_vulkan.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "gpu/vulkan/vk_share.h"

namespace vk = spout::gpu::vulkan;

// Members are initialized in declaration order: device first, then the Transfer built on it, then
// the sender and receiver, which both share that device and transfer. last holds the outcome that
// the status queries report.
struct spout_vk_handle {
    explicit spout_vk_handle(const vk::CallerDevice& caller) : device(caller), transfer(device) {}
    vk::CallerDevice device;
    vk::Transfer transfer;
    vk::VulkanSender sender{device, transfer};
    vk::VulkanReceiver receiver{device, transfer};
    spout::shm::WaitCancel wait_cancel;
    spout::shm::Outcome last;
};

namespace {

// The list handed to callers to enable on their own device.
const char* const kRequiredExtensions[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};

// A null list gives false, and null entries inside the list are skipped.
bool enabled(const spout_vk_device& device, const char* extension) {
    if (!device.enabled_extensions) return false;
    for (std::uint32_t i = 0; i < device.enabled_extension_count; ++i) {
        if (device.enabled_extensions[i] && std::strcmp(device.enabled_extensions[i], extension) == 0) return true;
    }
    return false;
}

// Calls `body` with the handle, turning what it throws into a status.
template <typename Body>
bool guarded(spout_vk_handle* handle, Body body) {
    // A null handle gives false without recording any status, since there is no outcome to store
    // it in.
    if (!handle) return false;
    try {
        return body(*handle);
    } catch (const std::bad_alloc&) {
        // Both catch arms store SharedMemoryFailed in last, so spout_vk_last_status reports the
        // failure after the call returns false.
        handle->last.set(SpoutStatus::SharedMemoryFailed, "out of memory");
    } catch (const std::exception& error) {
        handle->last.set(SpoutStatus::SharedMemoryFailed, error.what());
    }
    return false;
}

}  // namespace

extern "C" {

const char* const* spout_vk_required_device_extensions(uint32_t* count) {
    // count is optional; the returned array is static and holds one name.
    if (count) *count = static_cast<uint32_t>(std::size(kRequiredExtensions));
    return kRequiredExtensions;
}

spout_vk_handle* spout_vk_create(const spout_vk_device* device) {
    // All four handles are required, and version 1.1 is required for the Properties2 and ID
    // queries below.
    if (!device || !device->instance || !device->physical_device || !device->device || !device->queue) return nullptr;
    if (device->api_version < VK_API_VERSION_1_1) return nullptr;
    try {
        vk::CallerDevice caller;
        const PFN_vkGetInstanceProcAddr gipa =
            device->get_instance_proc_addr ? device->get_instance_proc_addr : vk::system_loader();
        caller.external_memory = enabled(*device, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
        if (!caller.vk.load(gipa, device->instance, device->device, caller.external_memory)) return nullptr;
        // External memory is used only when the caller enabled the extension and its command
        // actually resolved.
        caller.external_memory = caller.external_memory && caller.vk.get_memory_fd;
        caller.physical = device->physical_device;
        caller.device = device->device;
        caller.queue = device->queue;
        caller.queue_family = device->queue_family_index;
        std::uint32_t families = 0;
        caller.vk.queue_family_properties(caller.physical, &families, nullptr);
        // The queue family index must be below the number of families the physical device reports.
        if (caller.queue_family >= families) return nullptr;
        VkPhysicalDeviceIDProperties id{};
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        VkPhysicalDeviceProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        properties.pNext = &id;
        caller.vk.physical_device_properties2(caller.physical, &properties);
        // The UUIDs are kept so that the receiver can compare them with those in a sender's GPU
        // offer.
        std::memcpy(caller.ids.device.data(), id.deviceUUID, VK_UUID_SIZE);
        std::memcpy(caller.ids.driver.data(), id.driverUUID, VK_UUID_SIZE);
        auto handle = std::make_unique<spout_vk_handle>(caller);
        // If the transfer cannot be created, the unique_ptr frees the handle on the way out.
        if (!handle->transfer.create()) return nullptr;
        return handle.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void spout_vk_destroy(spout_vk_handle* handle) {
    if (!handle) return;
    // Sides first: their images go before the transfer's pool and buffer.
    handle->sender.release();
    handle->receiver.release();
    // Deleting the handle destroys the remaining members in reverse order: receiver, sender,
    // transfer, device.
    delete handle;
}

void spout_vk_set_sender_name(spout_vk_handle* handle, const char* name) {
    guarded(handle, [&](spout_vk_handle& h) {
        // A null name becomes the empty string.
        h.sender.set_name(name ? std::string(name) : std::string());
        return true;
    });
}

bool spout_vk_send_image(spout_vk_handle* handle, VkImage image, VkImageLayout layout, VkFormat format, uint32_t width,
                         uint32_t height, VkSemaphore wait_semaphore, unsigned int sync_timeout_ms) {
    return guarded(handle, [&](spout_vk_handle& h) {
        return h.sender.send({image, layout, format, width, height}, wait_semaphore, sync_timeout_ms, h.last);
    });
}

void spout_vk_release_sender(spout_vk_handle* handle) {
    guarded(handle, [](spout_vk_handle& h) {
        h.sender.release();
        // Releasing resets the last status to Ok, replacing any earlier failure.
        h.last.set(SpoutStatus::Ok);
        return true;
    });
}

unsigned int spout_vk_gpu_receivers(spout_vk_handle* handle) { return handle ? handle->sender.gpu_receivers() : 0; }

void spout_vk_set_receiver_name(spout_vk_handle* handle, const char* name) {
    guarded(handle, [&](spout_vk_handle& h) {
        h.receiver.set_name(name ? std::string(name) : std::string());
        return true;
    });
}

bool spout_vk_receive_image(spout_vk_handle* handle, VkImage image, VkImageLayout layout, VkFormat format,
                            uint32_t width, uint32_t height, spout_vk_frame_info* info) {
    return guarded(handle, [&](spout_vk_handle& h) {
        vk::VulkanReceiver::Frame frame;
        const bool received = h.receiver.receive({image, layout, format, width, height}, frame, h.last);
        // Info is filled whenever the receiver described a sender frame, even when receive returns
        // false. A call with a null image is how a caller learns the size and format.
        if (info && frame.width != 0) {
            *info =
                spout_vk_frame_info{frame.width, frame.height, frame.format, frame.frame_number, frame.publish_time_ns};
        }
        return received;
    });
}

spout_wait_result spout_vk_wait_for_frame(spout_vk_handle* handle, unsigned int timeout_ms) {
    if (!handle) return SPOUT_WAIT_ERROR;
    try {
        // The cancel object belongs to the handle. An exception gives SPOUT_WAIT_ERROR without
        // updating last.
        return static_cast<spout_wait_result>(handle->receiver.wait(timeout_ms, handle->wait_cancel));
    } catch (const std::exception&) {
        return SPOUT_WAIT_ERROR;
    }
}

void spout_vk_set_frame_sync(spout_vk_handle* handle, bool enabled) {
    guarded(handle, [&](spout_vk_handle& h) {
        h.receiver.set_frame_sync(enabled);
        return true;
    });
}

void spout_vk_release_receiver(spout_vk_handle* handle) {
    guarded(handle, [](spout_vk_handle& h) {
        h.receiver.release();
        h.last.set(SpoutStatus::Ok);
        return true;
    });
}

bool spout_vk_gpu_sharing(spout_vk_handle* handle) {
    // True when either side is currently sharing on the GPU; a null handle gives false.
    return handle && (handle->sender.gpu_sharing() || handle->receiver.gpu_sharing());
}

spout_status spout_vk_last_status(const spout_vk_handle* handle) {
    return handle ? static_cast<spout_status>(handle->last.status) : SPOUT_STATUS_NULL_ARGUMENT;
}

const char* spout_vk_last_status_detail(const spout_vk_handle* handle) {
    // The pointer stays valid only until last is next modified, since it comes from the string's
    // c_str.
    return handle ? handle->last.detail.c_str() : "";
}

}  // extern "C"
