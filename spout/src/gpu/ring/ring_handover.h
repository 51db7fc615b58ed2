// The sender's side of one ring's hand-over: the socket its receivers
// connect to, the message that describes the ring's images with their
// memory's descriptors, and the offer in the segment that names the socket.
// OpenGL senders (gpu/gl/gpu_sender.h) and Vulkan senders
// (gpu/vulkan/vk_share.h) own their images and hand them over with this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/ring/descriptor_socket.h"
#include "gpu/ring/vulkan_device.h"
#include "shm/frame_geometry.h"
#include "shm/validation.h"

namespace spout::gpu {

class RingHandover {
public:
    // Listening, for a ring of images of `geometry` that hold each frame top
    // row first or not; nothing when no socket can be had.
    static std::optional<RingHandover> listen(const shm::FrameGeometry& geometry, bool rows_top_first);

    // The next slot's image: its memory's descriptor, borrowed (its owner
    // keeps it open while this hand-over lives), its size, and whether it is
    // a dedicated allocation.
    void add_image(int memory_fd, std::uint64_t memory_size, bool dedicated);

    const shm::FrameGeometry& geometry() const { return geometry_; }
    bool rows_top_first() const { return message_.rows_top_first != 0; }
    std::size_t images() const { return fds_.size(); }

    // Offers the ring in the segment `layout` describes (its image
    // `segment_image`), once per segment: its Vulkan format, the device's
    // UUIDs and the socket's name. False, offering nothing, when the segment
    // does not have one slot per image.
    bool offer(std::byte* segment_image, const shm::SegmentLayout& layout, std::uint32_t vk_format,
               const DeviceIds& ids);
    // After offer(), before each frame: hears receivers that connected or
    // changed their mind and answers their requests for the ring. Never
    // blocks.
    void serve();
    // After serve(): whether any receiver may read the slots' pixels.
    bool pixels_needed() const { return server_.pixels_needed(); }
    std::size_t gpu_receivers() const { return server_.gpu_receivers(); }

private:
    RingHandover(const shm::FrameGeometry& geometry, RingServer server)
        : geometry_(geometry), server_(std::move(server)) {}

    shm::FrameGeometry geometry_;
    RingServer server_;
    RingMessage message_{};
    std::vector<int> fds_;               // borrowed, for sendmsg
    std::uint64_t offered_segment_ = 0;  // the segment whose offer names this socket
};

}  // namespace spout::gpu
