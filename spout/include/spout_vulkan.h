/* Vulkan interface of the texture-sharing library, in C (spout_vk_*) and, at
 * the end, a small C++ class over it.
 *
 * The caller brings its own Vulkan objects (instance, physical device,
 * device, queue family, queue); the library records its copies on that
 * queue, waits for them on a fence of its own, and leaves every object of
 * the caller's as it found it: images go back in the layout they were
 * given, no semaphore is left to signal and no queue is left waiting.
 * Frames travel as they do for OpenGL: through the GPU ring of exported
 * memory where both sides share a device, through shared memory otherwise,
 * and a Vulkan sender's frames reach OpenGL and memory receivers (and the
 * other way round) unchanged.
 *
 * For the GPU path the device must be created with the extensions that
 * spout_vk_required_device_extensions lists, and the caller says which ones
 * it enabled (spout_vk_device.enabled_extensions); without them frames go
 * through shared memory, with the same pixels.
 *
 * Row order: row 0 of an image is the top row of the picture, as Vulkan
 * programs draw it. (OpenGL receivers get it bottom row first, as OpenGL
 * keeps its rows.)
 *
 * A handle is for one thread at a time, and the caller's queue must not be
 * used by another thread during a call (Vulkan asks the same of every
 * vkQueueSubmit). */
#ifndef SPOUT_VULKAN_H
#define SPOUT_VULKAN_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "spout_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device extensions to enable at vkCreateDevice for frames to stay on
 * the GPU (VK_KHR_external_memory_fd); `count` receives their number. The
 * strings are static. */
const char* const* spout_vk_required_device_extensions(uint32_t* count);

typedef struct spout_vk_device {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    uint32_t queue_family_index;
    VkQueue queue;
    /* The instance's vkGetInstanceProcAddr; NULL: that of libvulkan.so.1. */
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    /* The apiVersion the instance was created with: at least 1.1. */
    uint32_t api_version;
    /* The extensions given to vkCreateDevice (may be NULL with count 0). */
    uint32_t enabled_extension_count;
    const char* const* enabled_extensions;
} spout_vk_device;

typedef struct spout_vk_handle spout_vk_handle;

/* NULL when the device cannot be used (no loader, a Vulkan older than 1.1,
 * a missing function, a bad queue family, out of memory). The objects in
 * `device` must outlive the handle. */
spout_vk_handle* spout_vk_create(const spout_vk_device* device);
/* Releases both sides and every Vulkan object the library made; the
 * caller's device must still exist. NULL is fine. */
void spout_vk_destroy(spout_vk_handle* handle);

/* ---- sending ---- */
void spout_vk_set_sender_name(spout_vk_handle* handle, const char* name);
/* Publishes the image's level 0, layer 0 as the next frame. `image` is in
 * `layout` (not UNDEFINED or PREINITIALIZED), was made with
 * VK_IMAGE_USAGE_TRANSFER_SRC_BIT, optimal tiling and exclusive sharing on
 * this queue family, and is `width` x `height` of `format`. With
 * `wait_semaphore` (a binary semaphore, or VK_NULL_HANDLE) the copy waits
 * for it, as any submission waiting on it would. The frame is announced only
 * once the copy is complete; the image is back in `layout` when this
 * returns. Formats: those with an OpenGL twin (R8G8B8A8 UNORM and SRGB,
 * R16G16B16A16 SFLOAT and UNORM, R32G32B32A32 SFLOAT, A2B10G10R10 UNORM,
 * R8G8/R16G16/R32G32 and R8/R16/R32 UNORM or SFLOAT as OpenGL has them),
 * which can travel on the GPU ring; B8G8R8A8 UNORM and SRGB, which go as
 * R8G8B8A8 frames through memory (and can be received into from those);
 * others fail with SPOUT_STATUS_UNSUPPORTED_FORMAT. Frame sync and the
 * reasons for false are those of spout_send_texture_synced. */
bool spout_vk_send_image(spout_vk_handle* handle, VkImage image, VkImageLayout layout, VkFormat format, uint32_t width,
                         uint32_t height, VkSemaphore wait_semaphore, unsigned int sync_timeout_ms);
void spout_vk_release_sender(spout_vk_handle* handle);
/* Receivers that take this sender's frames from its GPU ring now. */
unsigned int spout_vk_gpu_receivers(spout_vk_handle* handle);

/* ---- receiving ---- */
typedef struct spout_vk_frame_info {
    uint32_t width;
    uint32_t height;
    VkFormat format; /* VK_FORMAT_UNDEFINED for a frame no VkFormat holds (RGB8, ...) */
    uint64_t frame_number;
    int64_t publish_time_ns; /* CLOCK_MONOTONIC */
} spout_vk_frame_info;

void spout_vk_set_receiver_name(spout_vk_handle* handle, const char* name);
/* Copies the newest frame into level 0, layer 0 of `image` (in `layout`,
 * not UNDEFINED or PREINITIALIZED, made with VK_IMAGE_USAGE_TRANSFER_DST_BIT,
 * optimal tiling, exclusive on this queue family), which is back in `layout`
 * when this returns. *info (when not NULL) describes the frame. A frame of
 * another size or format copies nothing and returns false
 * (SPOUT_STATUS_TEXTURE_SIZE_MISMATCH, SPOUT_STATUS_UNSUPPORTED_FORMAT) with
 * *info describing it, so that the caller makes an image to match and
 * receives again; a NULL image fails with SPOUT_STATUS_NULL_ARGUMENT after
 * filling *info in the same way. A frame is copied whole or not at all, except after a
 * sender overtook every copy from its GPU ring (SPOUT_STATUS_FRAME_OVERTAKEN),
 * when the image may hold parts of two frames. */
bool spout_vk_receive_image(spout_vk_handle* handle, VkImage image, VkImageLayout layout, VkFormat format,
                            uint32_t width, uint32_t height, spout_vk_frame_info* info);
/* As spout_wait_for_frame, for frames newer than the last one received. */
spout_wait_result spout_vk_wait_for_frame(spout_vk_handle* handle, unsigned int timeout_ms);
void spout_vk_set_frame_sync(spout_vk_handle* handle, bool enabled);
void spout_vk_release_receiver(spout_vk_handle* handle);

/* Whether the latest send or receive of this handle kept the frame on the
 * GPU (the ring) rather than shared memory. */
bool spout_vk_gpu_sharing(spout_vk_handle* handle);
/* Why the latest call returned false, as spout_last_status; a NULL handle
 * gives SPOUT_STATUS_NULL_ARGUMENT. */
spout_status spout_vk_last_status(const spout_vk_handle* handle);
const char* spout_vk_last_status_detail(const spout_vk_handle* handle);

#ifdef __cplusplus
}

#include <memory>

namespace spout_vulkan {

// The C interface as an object that releases its handle.
class Share {
public:
    explicit Share(const spout_vk_device& device) : handle_(spout_vk_create(&device)) {}
    bool valid() const { return handle_ != nullptr; }
    void SetSenderName(const char* name) { spout_vk_set_sender_name(handle_.get(), name); }
    bool SendImage(VkImage image, VkImageLayout layout, VkFormat format, uint32_t width, uint32_t height,
                   VkSemaphore wait = VK_NULL_HANDLE,
                   unsigned int sync_timeout_ms = SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS) {
        return spout_vk_send_image(handle_.get(), image, layout, format, width, height, wait, sync_timeout_ms);
    }
    void ReleaseSender() { spout_vk_release_sender(handle_.get()); }
    void SetReceiverName(const char* name) { spout_vk_set_receiver_name(handle_.get(), name); }
    bool ReceiveImage(VkImage image, VkImageLayout layout, VkFormat format, uint32_t width, uint32_t height,
                      spout_vk_frame_info* info = nullptr) {
        return spout_vk_receive_image(handle_.get(), image, layout, format, width, height, info);
    }
    spout_wait_result WaitForFrame(unsigned int timeout_ms) {
        return spout_vk_wait_for_frame(handle_.get(), timeout_ms);
    }
    void SetFrameSync(bool enabled) { spout_vk_set_frame_sync(handle_.get(), enabled); }
    void ReleaseReceiver() { spout_vk_release_receiver(handle_.get()); }
    bool GetGpuSharing() { return spout_vk_gpu_sharing(handle_.get()); }
    spout_status GetLastStatus() const { return spout_vk_last_status(handle_.get()); }
    const char* GetLastStatusDetail() const { return spout_vk_last_status_detail(handle_.get()); }

private:
    struct Destroy {
        void operator()(spout_vk_handle* handle) const { spout_vk_destroy(handle); }
    };
    std::unique_ptr<spout_vk_handle, Destroy> handle_;
};

}  // namespace spout_vulkan
#endif

#endif
