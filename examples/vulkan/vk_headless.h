/* A headless Vulkan device for the examples: the first physical device, one
 * queue, the extensions the library asks for where the device has them, and
 * the validation layers when VEMO_VK_VALIDATION=1 (every message is printed
 * and makes the program exit 3). VEMO_VK_NO_EXTERNAL_MEMORY=1 leaves the
 * extensions out, as an engine that does not know of them would. */
#ifndef VK_HEADLESS_H
#define VK_HEADLESS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "spout_vulkan.h"

typedef struct vk_headless {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    VkDebugUtilsMessengerEXT messenger;
    const char* extensions[4];
    uint32_t extension_count;
    VkCommandPool pool;
    VkCommandBuffer commands;
    VkFence fence;
} vk_headless;

/* An image with its own memory, and a host-visible buffer of the same bytes. */
typedef struct vk_picture {
    VkImage image;
    VkDeviceMemory memory;
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    void* pixels; /* the buffer, mapped: top row first, rows packed */
    uint32_t width;
    uint32_t height;
    VkFormat format;
    size_t bytes;
} vk_picture;

/* False, with a reason on stderr, when there is no usable Vulkan device. */
bool vk_headless_open(vk_headless* vk);
void vk_headless_close(vk_headless* vk);
/* What the library needs to know of the device. */
spout_vk_device vk_headless_describe(const vk_headless* vk);
/* The number of validation messages so far. */
unsigned vk_headless_messages(void);

/* An image of `format`, usable as copy source and destination, left in
 * VK_IMAGE_LAYOUT_GENERAL. */
bool vk_picture_create(vk_headless* vk, vk_picture* picture, uint32_t width, uint32_t height, VkFormat format,
                       uint32_t bytes_per_pixel);
void vk_picture_destroy(vk_headless* vk, vk_picture* picture);
/* The buffer's pixels into the image, or the image's into the buffer; the
 * image stays in VK_IMAGE_LAYOUT_GENERAL. */
bool vk_picture_upload(vk_headless* vk, vk_picture* picture);
bool vk_picture_download(vk_headless* vk, vk_picture* picture);

#endif
