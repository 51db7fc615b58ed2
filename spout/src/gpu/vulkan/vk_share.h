// The two sides of the Vulkan interface (spout_vulkan.h) on the shared-memory
// channels and the GPU ring that OpenGL senders and receivers use too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/ring/descriptor_socket.h"
#include "gpu/ring/ring_handover.h"
#include "gpu/ring/ring_image.h"
#include "gpu/ring/vulkan_device.h"
#include "gpu/vulkan/vk_transfer.h"
#include "shm/frame_wait.h"
#include "shm/outcome.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"

namespace spout::gpu::vulkan {

// A caller's device as the interface uses it.
struct CallerDevice : Device {
    bool external_memory = false;  // VK_KHR_external_memory_fd enabled
    DeviceIds ids;
};

struct ImageArgs {
    VkImage image = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class VulkanSender {
public:
    VulkanSender(const CallerDevice& device, Transfer& transfer) : device_(device), transfer_(transfer) {}
    ~VulkanSender() { release(); }
    VulkanSender(const VulkanSender&) = delete;
    VulkanSender& operator=(const VulkanSender&) = delete;

    void set_name(std::string name) { name_ = std::move(name); }
    bool send(const ImageArgs& args, VkSemaphore wait, unsigned int sync_timeout_ms, shm::Outcome& outcome);
    void release();
    bool gpu_sharing() const { return gpu_sharing_; }
    unsigned int gpu_receivers() const;

private:
    struct Ring {
        std::vector<ExportedRingImage> images;
        RingHandover handover;  // of `images`
    };
    bool make_ring(const shm::FrameGeometry& geometry, VkFormat format);
    void drop_ring();

    const CallerDevice& device_;
    Transfer& transfer_;
    std::string name_;
    std::unique_ptr<shm::SenderChannel> channel_;
    std::unique_ptr<shm::SenderChannel> renamed_;  // a new name, until its first frame is out
    std::optional<Ring> ring_;
    std::optional<shm::FrameGeometry> refused_geometry_;  // not exportable: not tried every frame
    // The segment whose offer names this sender's socket: its slots say
    // whether they are in the ring, also once the ring is gone.
    std::uint64_t offered_segment_ = 0;
    bool gpu_sharing_ = false;
};

class VulkanReceiver {
public:
    VulkanReceiver(const CallerDevice& device, Transfer& transfer) : device_(device), transfer_(transfer) {}
    ~VulkanReceiver() { release(); }
    VulkanReceiver(const VulkanReceiver&) = delete;
    VulkanReceiver& operator=(const VulkanReceiver&) = delete;

    struct Frame {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        VkFormat format = VK_FORMAT_UNDEFINED;
        std::uint64_t frame_number = 0;
        std::int64_t publish_time_ns = 0;
    };
    void set_name(std::string name);
    bool receive(const ImageArgs& args, Frame& frame, shm::Outcome& outcome);
    FrameWait wait(unsigned int timeout_ms, shm::WaitCancel& cancel);
    void set_frame_sync(bool enabled);
    void release();
    bool gpu_sharing() const { return gpu_sharing_; }

private:
    enum class Link { none, pixels, wanted, ready };
    shm::ReceiverChannel& channel();
    void drop_link();
    void tell(ReceiverNeed need, Link now);
    // Whether the ring is imported for the current segment (asking for it,
    // or taking the answer, on the way).
    bool ring_ready(const shm::FrameGeometry& geometry, VkFormat format);
    bool take_ring(const RingClient::Ring& answer, VkFormat format);
    // Tells a sender that offers the ring that this receiver reads pixels.
    void need_pixels();
    enum class RingCopy {
        delivered,
        failed,       // no frame, or overtaken every time: `outcome` says which
        not_in_ring,  // this frame was published without the ring: from its pixels
        broken,       // the ring cannot be used: pixels from now on
    };
    RingCopy copy_from_ring(const ImageArgs& args, Frame& frame, shm::Outcome& outcome);
    bool copy_from_pixels(const ImageArgs& args, Frame& frame, shm::Outcome& outcome);

    const CallerDevice& device_;
    Transfer& transfer_;
    std::string name_;
    bool frame_sync_ = false;
    std::unique_ptr<shm::ReceiverChannel> channel_;
    shm::FrameStamp copied_;

    std::uint64_t segment_id_ = 0;
    std::optional<RingClient> client_;
    Link link_ = Link::none;
    bool ring_refused_ = false;
    std::vector<RingImage> ring_;
    std::vector<bool> ring_in_general_;
    bool ring_rows_top_first_ = false;
    bool gpu_sharing_ = false;
};

}  // namespace spout::gpu::vulkan
