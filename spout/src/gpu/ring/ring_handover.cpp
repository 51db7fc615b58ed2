/*
 * Builds the sender's hand-over in a fixed order. listen() opens the socket and fills the
 * message's fixed fields, and add_image() appends each slot's descriptor and size. offer()
 * publishes the socket's name into the segment and stamps the segment id into the message. serve()
 * then answers receivers with that message and the borrowed descriptors.
 */
#include "gpu/ring/ring_handover.h"

#include <utility>

#include "shm/gpu_area.h"
#include "shm/layout.h"

namespace spout::gpu {

std::optional<RingHandover> RingHandover::listen(const shm::FrameGeometry& geometry, bool rows_top_first) {
    auto server = RingServer::listen();
    if (!server) return std::nullopt;
    RingHandover handover(geometry, std::move(*server));
    RingMessage& m = handover.message_;
    m.type = kRingMessage;
    m.width = geometry.width;
    m.height = geometry.height;
    // The frames' format field holds the library's format code.
    m.format = geometry.gl_internal_format;
    m.rows_top_first = rows_top_first ? 1 : 0;
    return handover;
}

void RingHandover::add_image(int memory_fd, std::uint64_t memory_size, bool dedicated) {
    // Past kMaxSlotCount the image is dropped: memory_size has no room for it, and slot_count
    // stays at the maximum.
    if (fds_.size() >= shm::layout::kMaxSlotCount) return;  // no slot can have it
    message_.memory_size[fds_.size()] = memory_size;
    // The message has a single dedicated flag, so the last image added decides it for the whole
    // ring.
    message_.dedicated = dedicated ? 1 : 0;
    fds_.push_back(memory_fd);
    message_.slot_count = static_cast<std::uint32_t>(fds_.size());
}

bool RingHandover::offer(std::byte* segment_image, const shm::SegmentLayout& layout, std::uint32_t vk_format,
                         const DeviceIds& ids) {
    // Without one image per slot, nothing is offered. Receivers refuse a ring whose slot count
    // differs from their layout's (refuse_ring_message).
    if (layout.slot_count != fds_.size()) return false;
    // Repeated calls for the segment already offered publish nothing again.
    if (offered_segment_ == layout.segment_id) return true;
    shm::GpuOffer offer;
    offer.ring_slots = static_cast<std::uint32_t>(fds_.size());
    offer.vk_format = vk_format;
    offer.device_uuid = ids.device;
    offer.driver_uuid = ids.driver;
    offer.socket_name = server_.name();
    shm::publish_gpu_offer(segment_image, offer);
    offered_segment_ = layout.segment_id;
    // Receivers compare this id with their own layout's, so a ring message is only accepted for
    // the segment it was offered in.
    message_.segment_id = layout.segment_id;
    return true;
}

void RingHandover::serve() { server_.serve(message_, fds_); }

}  // namespace spout::gpu
