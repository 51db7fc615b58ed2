/*
 * Sets up a windowless Vulkan instance with one device, one queue, one resettable command buffer
 * and one fence, and offers pictures: an image of a given format paired with a mapped host staging
 * buffer, copied between with upload and download. vk_headless_open must succeed before the other
 * calls. vk_picture_create, upload and download all record into the single command buffer and wait
 * on the single fence, so they run one at a time on the calling thread and block until the GPU is
 * done. Pictures rest in GENERAL layout between calls. vk_headless_describe hands the same handles
 * and enabled extensions to the sharing library, and vk_headless_close tears everything down in
 * reverse order.
 */
#include "vk_headless.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts messages from the validation layers; it can only grow when VEMO_VK_VALIDATION is 1, since
   the callback is registered only then. */
static unsigned validation_messages;

/* Counts and prints each warning or error the layers report; returning VK_FALSE lets the Vulkan
   call that raised it carry on as usual. */
static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    (void)severity;
    (void)types;
    (void)user;
    ++validation_messages;
    fprintf(stderr, "vulkan validation: %s\n", data->pMessage);
    return VK_FALSE;
}

/* The running count, 0 when validation is off, so a caller can check that its work raised no
   messages. */
unsigned vk_headless_messages(void) { return validation_messages; }

/* True only for an exact match: unset, empty or any other value is false. */
static bool env_is(const char* name, const char* value) {
    const char* set = getenv(name);
    return set && strcmp(set, value) == 0;
}

/* Two-call enumeration, count first and then the list; calloc asks for at least one entry so a
   device with no extensions still gets a buffer. */
static bool device_has(VkPhysicalDevice physical, const char* extension) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(physical, NULL, &count, NULL);
    VkExtensionProperties* all = calloc(count ? count : 1, sizeof *all);
    if (!all) return false;
    vkEnumerateDeviceExtensionProperties(physical, NULL, &count, all);
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) found = found || strcmp(all[i].extensionName, extension) == 0;
    free(all);
    return found;
}

bool vk_headless_open(vk_headless* vk) {
    /* Every handle starts null, so vk_headless_close can skip whatever a failed open never
       created. */
    memset(vk, 0, sizeof *vk);
    const bool validate = env_is("VEMO_VK_VALIDATION", "1");
    VkApplicationInfo app = {.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                             .pApplicationName = "vemo vulkan example",
                             .apiVersion = VK_API_VERSION_1_1};
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* instance_extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    /* Chained into pNext below as well, which also reports problems during vkCreateInstance
       itself, before the messenger made from it exists; only warnings and errors are asked for. */
    VkDebugUtilsMessengerCreateInfoEXT messenger = {.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
                                                    .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                                                       VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                                    .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                                                   VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                                                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
                                                    .pfnUserCallback = on_message};
    /* Without validation both counts are 0, so the layer and extension lists are ignored. */
    VkInstanceCreateInfo instance = {.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                     .pNext = validate ? &messenger : NULL,
                                     .pApplicationInfo = &app,
                                     .enabledLayerCount = validate ? 1 : 0,
                                     .ppEnabledLayerNames = layers,
                                     .enabledExtensionCount = validate ? 1 : 0,
                                     .ppEnabledExtensionNames = instance_extensions};
    if (vkCreateInstance(&instance, NULL, &vk->instance) != VK_SUCCESS) {
        fprintf(stderr, "no Vulkan instance%s\n", validate ? " with the validation layers" : "");
        return false;
    }
    if (validate) {
        /* The messenger functions belong to an extension, not the core, so they are looked up on
           the instance. */
        PFN_vkCreateDebugUtilsMessengerEXT create =
            (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(vk->instance, "vkCreateDebugUtilsMessengerEXT");
        if (!create || create(vk->instance, &messenger, NULL, &vk->messenger) != VK_SUCCESS) {
            fprintf(stderr, "no debug messenger for the validation layers\n");
            return false;
        }
    }
    /* A count of 1 asks for at most one device, the first listed; VK_INCOMPLETE only says more
       exist, and a count of 0 means none. */
    uint32_t count = 1;
    VkResult listed = vkEnumeratePhysicalDevices(vk->instance, &count, &vk->physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        fprintf(stderr, "no Vulkan device\n");
        return false;
    }
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vk->physical, &families, NULL);
    VkQueueFamilyProperties family[16];
    /* At most 16 families are read; the clamp keeps the second call within the array. */
    if (families > 16) families = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(vk->physical, &families, family);
    vk->queue_family = UINT32_MAX;
    /* The first family with graphics, compute or transfer is taken; each of these can run the copy
       commands used here. */
    for (uint32_t i = 0; i < families && vk->queue_family == UINT32_MAX; ++i) {
        if (family[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT)) {
            vk->queue_family = i;
        }
    }
    if (vk->queue_family == UINT32_MAX) {
        fprintf(stderr, "no queue that copies\n");
        return false;
    }
    /* What the library asks for, where the device has it. */
    uint32_t required = 0;
    const char* const* wanted = spout_vk_required_device_extensions(&required);
    /* Extensions the library names are enabled only where the device lists them, and none at all
       when VEMO_VK_NO_EXTERNAL_MEMORY is 1; at most four are kept, and the library's own string
       pointers are stored. */
    for (uint32_t i = 0; i < required && !env_is("VEMO_VK_NO_EXTERNAL_MEMORY", "1"); ++i) {
        if (device_has(vk->physical, wanted[i]) && vk->extension_count < 4) {
            vk->extensions[vk->extension_count++] = wanted[i];
        }
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue = {.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                     .queueFamilyIndex = vk->queue_family,
                                     .queueCount = 1,
                                     .pQueuePriorities = &priority};
    VkDeviceCreateInfo device = {.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                 .queueCreateInfoCount = 1,
                                 .pQueueCreateInfos = &queue,
                                 .enabledExtensionCount = vk->extension_count,
                                 .ppEnabledExtensionNames = vk->extensions};
    if (vkCreateDevice(vk->physical, &device, NULL, &vk->device) != VK_SUCCESS) {
        fprintf(stderr, "no Vulkan device could be created\n");
        return false;
    }
    vkGetDeviceQueue(vk->device, vk->queue_family, 0, &vk->queue);
    /* RESET_COMMAND_BUFFER lets the single buffer be reset on its own, as transfer does before
       each recording. */
    VkCommandPoolCreateInfo pool = {.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                    .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                    .queueFamilyIndex = vk->queue_family};
    /* Created unsignalled; each submit resets it anyway before use. */
    VkFenceCreateInfo fence = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkCommandBufferAllocateInfo commands = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                            .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                            .commandBufferCount = 1};
    if (vkCreateCommandPool(vk->device, &pool, NULL, &vk->pool) != VK_SUCCESS) return false;
    commands.commandPool = vk->pool;
    if (vkAllocateCommandBuffers(vk->device, &commands, &vk->commands) != VK_SUCCESS) return false;
    /* A failure at any step leaves the handles made so far in vk for vk_headless_close to release. */
    return vkCreateFence(vk->device, &fence, NULL, &vk->fence) == VK_SUCCESS;
}

/* Waits for the device to go idle so no submitted work still uses the fence or pool, then destroys
   in reverse order of creation, the messenger before its instance; zeroing at the end makes a
   second close do nothing. */
void vk_headless_close(vk_headless* vk) {
    if (vk->device) {
        vkDeviceWaitIdle(vk->device);
        if (vk->fence) vkDestroyFence(vk->device, vk->fence, NULL);
        if (vk->pool) vkDestroyCommandPool(vk->device, vk->pool, NULL);
        vkDestroyDevice(vk->device, NULL);
    }
    if (vk->messenger) {
        PFN_vkDestroyDebugUtilsMessengerEXT destroy =
            (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(vk->instance, "vkDestroyDebugUtilsMessengerEXT");
        if (destroy) destroy(vk->instance, vk->messenger, NULL);
    }
    if (vk->instance) vkDestroyInstance(vk->instance, NULL);
    memset(vk, 0, sizeof *vk);
}

/* Hands the library the very handles in use; enabled_extensions points into vk itself, so vk must
   outlive the description, and api_version matches the 1.1 asked for at instance creation. */
spout_vk_device vk_headless_describe(const vk_headless* vk) {
    spout_vk_device described = {.instance = vk->instance,
                                 .physical_device = vk->physical,
                                 .device = vk->device,
                                 .queue_family_index = vk->queue_family,
                                 .queue = vk->queue,
                                 .get_instance_proc_addr = vkGetInstanceProcAddr,
                                 .api_version = VK_API_VERSION_1_1,
                                 .enabled_extension_count = vk->extension_count,
                                 .enabled_extensions = vk->extensions};
    return described;
}

/* Index of the first memory type allowed by bits that has every wanted flag, or -1: bits 0b0110
   lets only types 1 and 2 through, and wanted 0 matches any allowed type. */
static int memory_type(vk_headless* vk, uint32_t bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(vk->physical, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return (int)i;
    }
    return -1;
}

/* Makes an optimal-tiling image for transfers and sampling, plus a host-visible, coherent staging
   buffer of width*height*bytes_per_pixel bytes kept mapped at pixels (640 x 360 at 4 bytes is
   921,600). On failure it returns false with whatever it made still in picture, for
   vk_picture_destroy to free. */
bool vk_picture_create(vk_headless* vk, vk_picture* picture, uint32_t width, uint32_t height, VkFormat format,
                       uint32_t bytes_per_pixel) {
    memset(picture, 0, sizeof *picture);
    picture->width = width;
    picture->height = height;
    picture->format = format;
    picture->bytes = (size_t)width * height * bytes_per_pixel;
    VkImageCreateInfo image = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (vkCreateImage(vk->device, &image, NULL, &picture->image) != VK_SUCCESS) return false;
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk->device, picture->image, &needs);
    /* Device-local memory is preferred; any type the image allows is the fallback. */
    int type = memory_type(vk, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) type = memory_type(vk, needs.memoryTypeBits, 0);
    VkMemoryAllocateInfo allocate = {.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                     .allocationSize = needs.size,
                                     .memoryTypeIndex = (uint32_t)type};
    if (type < 0 || vkAllocateMemory(vk->device, &allocate, NULL, &picture->memory) != VK_SUCCESS ||
        vkBindImageMemory(vk->device, picture->image, picture->memory, 0) != VK_SUCCESS) {
        return false;
    }
    VkBufferCreateInfo buffer = {.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                 .size = picture->bytes,
                                 .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    if (vkCreateBuffer(vk->device, &buffer, NULL, &picture->buffer) != VK_SUCCESS) return false;
    vkGetBufferMemoryRequirements(vk->device, picture->buffer, &needs);
    type = memory_type(vk, needs.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = (uint32_t)type;
    if (type < 0 || vkAllocateMemory(vk->device, &allocate, NULL, &picture->buffer_memory) != VK_SUCCESS ||
        vkBindBufferMemory(vk->device, picture->buffer, picture->buffer_memory, 0) != VK_SUCCESS ||
        vkMapMemory(vk->device, picture->buffer_memory, 0, VK_WHOLE_SIZE, 0, &picture->pixels) != VK_SUCCESS) {
        return false;
    }
    /* The zeroed staging data is uploaded so the image holds defined pixels and ends in GENERAL,
       the layout the other paths start from. */
    memset(picture->pixels, 0, picture->bytes);
    return vk_picture_upload(vk, picture);
}

void vk_picture_destroy(vk_headless* vk, vk_picture* picture) {
    /* Unmapped before its memory is freed, and each handle is checked, so a half-made picture can
       be destroyed too. */
    if (picture->pixels) vkUnmapMemory(vk->device, picture->buffer_memory);
    if (picture->buffer) vkDestroyBuffer(vk->device, picture->buffer, NULL);
    if (picture->buffer_memory) vkFreeMemory(vk->device, picture->buffer_memory, NULL);
    if (picture->image) vkDestroyImage(vk->device, picture->image, NULL);
    if (picture->memory) vkFreeMemory(vk->device, picture->memory, NULL);
    memset(picture, 0, sizeof *picture);
}

/* Changes the layout of the whole single-level image, between every stage and all memory reads and
   writes on both sides, so it orders against whatever work came before or after. */
static void barrier(vk_headless* vk, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                              .srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                              .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                              .oldLayout = from,
                              .newLayout = to,
                              .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                              .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                              .image = image,
                              .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    vkCmdPipelineBarrier(vk->commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         NULL, 0, NULL, 1, &b);
}

/* Copies between the staging buffer and the image in one submission and waits for it: upload fills
   the image from pixels, otherwise pixels receive the image; either way the image ends in GENERAL. */
static bool transfer(vk_headless* vk, vk_picture* picture, bool upload) {
    VkCommandBufferBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                      .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    if (vkResetCommandBuffer(vk->commands, 0) != VK_SUCCESS ||
        vkBeginCommandBuffer(vk->commands, &begin) != VK_SUCCESS) {
        return false;
    }
    /* Row length and image height left at 0 mean the buffer is tightly packed to the image extent:
       rows of width*bytes_per_pixel bytes with no padding. */
    VkBufferImageCopy region = {.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                .imageExtent = {picture->width, picture->height, 1}};
    if (upload) {
        /* The whole image is written: what it held before does not matter. */
        barrier(vk, picture->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(vk->commands, picture->buffer, picture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        barrier(vk, picture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    } else {
        /* A download expects the image in GENERAL, as upload leaves it. */
        barrier(vk, picture->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdCopyImageToBuffer(vk->commands, picture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, picture->buffer, 1,
                               &region);
        barrier(vk, picture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    }
    /* Makes transfer writes visible to host reads, which a download needs before pixels is read
       after the fence wait. */
    VkMemoryBarrier host = {.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                            .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                            .dstAccessMask = VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(vk->commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL,
                         0, NULL);
    if (vkEndCommandBuffer(vk->commands) != VK_SUCCESS) return false;
    VkSubmitInfo submit = {
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &vk->commands};
    if (vkResetFences(vk->device, 1, &vk->fence) != VK_SUCCESS ||
        vkQueueSubmit(vk->queue, 1, &submit, vk->fence) != VK_SUCCESS) {
        return false;
    }
    /* No timeout: the call blocks until the GPU has finished. */
    return vkWaitForFences(vk->device, 1, &vk->fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

/* upload sends pixels to the image; download brings the image back into pixels. */
bool vk_picture_upload(vk_headless* vk, vk_picture* picture) { return transfer(vk, picture, true); }
bool vk_picture_download(vk_headless* vk, vk_picture* picture) { return transfer(vk, picture, false); }
