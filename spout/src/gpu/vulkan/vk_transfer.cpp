/*
 * Runs one-shot transfer work on the caller's queue with a single command buffer, a fence and a
 * growable host-visible staging buffer. create must succeed before run; run records through a
 * callback, submits with an optional semaphore wait and blocks on the fence, so the staging memory
 * is ready to read once run returns true. Successive runs reuse the same buffer and fence, so they
 * cannot overlap. Free helpers record image layout barriers and whole or row-flipped image copies.
 */
#include "gpu/vulkan/vk_transfer.h"

#include <cstdint>
#include <iterator>
#include <vector>

namespace spout::gpu::vulkan {

// Every handle is checked, so a Transfer whose create stopped partway is still torn down
// correctly.
Transfer::~Transfer() {
    const Functions& vk = device_.vk;
    drop_staging();
    if (fence_) vk.destroy_fence(device_.device, fence_, nullptr);
    // Freeing the pool frees its command buffer.
    if (pool_) vk.destroy_command_pool(device_.device, pool_, nullptr);
}

// Returns false at the first failure, leaving the objects made so far for the destructor;
// RESET_COMMAND_BUFFER lets run reset the single buffer before each recording.
bool Transfer::create() {
    const Functions& vk = device_.vk;
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT | VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = device_.queue_family;
    if (vk.create_command_pool(device_.device, &pool, nullptr, &pool_) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (vk.allocate_command_buffers(device_.device, &allocate, &commands_) != VK_SUCCESS) return false;
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created unsignalled; run resets it before each submit anyway.
    return vk.create_fence(device_.device, &fence, nullptr, &fence_) == VK_SUCCESS;
}

bool Transfer::run(const std::function<void(VkCommandBuffer)>& record, VkSemaphore wait) {
    const Functions& vk = device_.vk;
    // Returns the buffer to its initial state whatever the previous run left it in, including a
    // recording aborted by a failure.
    if (vk.reset_command_buffer(commands_, 0) != VK_SUCCESS) return false;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vk.begin_command_buffer(commands_, &begin) != VK_SUCCESS) return false;
    // Recording cannot report errors itself; any problem shows up at end_command_buffer.
    record(commands_);
    if (vk.end_command_buffer(commands_) != VK_SUCCESS) return false;
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    // A null semaphore means no wait; otherwise the copies wait for it at the transfer stage.
    submit.waitSemaphoreCount = wait ? 1 : 0;
    submit.pWaitSemaphores = wait ? &wait : nullptr;
    submit.pWaitDstStageMask = wait ? &wait_stage : nullptr;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    // The previous run left the fence signalled; without a reset the wait below would return at
    // once.
    if (vk.reset_fences(device_.device, 1, &fence_) != VK_SUCCESS) return false;
    if (vk.queue_submit(device_.queue, 1, &submit, fence_) != VK_SUCCESS) return false;
    // Our own copy only: what another process does cannot hold it up. Without
    // a bound a device that is lost still answers (VK_ERROR_DEVICE_LOST).
    return vk.wait_for_fences(device_.device, 1, &fence_, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

// Grows only: a buffer that is big enough is reused, e.g. after a 1920x1080 frame at 4 bytes
// (8,294,400 bytes) a 1280x720 frame reuses it, while a larger frame replaces it; null on any
// failure.
VkBuffer Transfer::staging(std::size_t bytes) {
    if (buffer_ && buffer_bytes_ >= bytes) return buffer_;
    drop_staging();
    const Functions& vk = device_.vk;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vk.create_buffer(device_.device, &info, nullptr, &buffer_) != VK_SUCCESS) {
        buffer_ = VK_NULL_HANDLE;
        return VK_NULL_HANDLE;
    }
    VkMemoryRequirements requirements{};
    vk.buffer_memory_requirements(device_.device, buffer_, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    vk.memory_properties(device_.physical, &memory);
    // Coherent, so that no flush or invalidate is ever forgotten; cached
    // where offered, since the CPU reads frames out of it.
    int type = find_memory_type(memory, requirements.memoryTypeBits,
                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    // Falls back to uncached coherent memory when no cached type fits.
    if (type < 0) {
        type = find_memory_type(memory, requirements.memoryTypeBits,
                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(type);
    void* mapped = nullptr;
    // type is tested first, so a negative index never reaches allocate_memory; any failure tears
    // the partly made buffer down.
    if (type < 0 || vk.allocate_memory(device_.device, &allocate, nullptr, &buffer_memory_) != VK_SUCCESS ||
        vk.bind_buffer_memory(device_.device, buffer_, buffer_memory_, 0) != VK_SUCCESS ||
        vk.map_memory(device_.device, buffer_memory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        drop_staging();
        return VK_NULL_HANDLE;
    }
    mapped_ = static_cast<std::byte*>(mapped);
    buffer_bytes_ = bytes;
    return buffer_;
}

// Safe to call on an empty or partly built state; memory is unmapped before it is freed, and
// buffer_bytes_ 0 forces the next staging call to rebuild.
void Transfer::drop_staging() {
    const Functions& vk = device_.vk;
    if (mapped_) vk.unmap_memory(device_.device, buffer_memory_);
    if (buffer_) vk.destroy_buffer(device_.device, buffer_, nullptr);
    if (buffer_memory_) vk.free_memory(device_.device, buffer_memory_, nullptr);
    mapped_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    buffer_memory_ = VK_NULL_HANDLE;
    buffer_bytes_ = 0;
}

// Records up to four barriers in one pipeline barrier, each on mip 0, layer 0 of the colour
// aspect; further ones are ignored.
void image_barriers(const Functions& vk, VkCommandBuffer commands, VkPipelineStageFlags src_stage,
                    VkPipelineStageFlags dst_stage, std::initializer_list<ImageBarrier> barriers) {
    VkImageMemoryBarrier recorded[4];
    std::uint32_t count = 0;
    for (const ImageBarrier& b : barriers) {
        if (count == std::size(recorded)) break;
        VkImageMemoryBarrier& barrier = recorded[count++];
        barrier = VkImageMemoryBarrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = b.src_access;
        barrier.dstAccessMask = b.dst_access;
        barrier.oldLayout = b.from;
        barrier.newLayout = b.to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = b.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    vk.cmd_pipeline_barrier(commands, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, count, recorded);
}

// Note the argument order: stages and access masks alternate here, unlike ImageBarrier's fields.
void image_barrier(const Functions& vk, VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                   VkAccessFlags dst_access) {
    image_barriers(vk, commands, src_stage, dst_stage, {{image, from, to, src_access, dst_access}});
}

// With flip, one region per row maps source row y to destination row height-1-y, e.g. height 3
// gives 0 to 2, 1 to 1, 2 to 0, all in one copy command.
void copy_image(const Functions& vk, VkCommandBuffer commands, VkImage from, VkImageLayout from_layout, VkImage to,
                VkImageLayout to_layout, std::uint32_t width, std::uint32_t height, bool flip) {
    const VkImageSubresourceLayers layer{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    if (!flip) {
        const VkImageCopy whole{layer, {0, 0, 0}, layer, {0, 0, 0}, {width, height, 1}};
        vk.cmd_copy_image(commands, from, from_layout, to, to_layout, 1, &whole);
        return;
    }
    std::vector<VkImageCopy> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows[y] = VkImageCopy{layer,
                              {0, static_cast<std::int32_t>(y), 0},
                              layer,
                              {0, static_cast<std::int32_t>(height - 1 - y), 0},
                              {width, 1, 1}};
    }
    vk.cmd_copy_image(commands, from, from_layout, to, to_layout, height, rows.data());
}

}  // namespace spout::gpu::vulkan
