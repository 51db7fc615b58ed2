/*
 * Holds one checked frame together with the sender process, segment and geometry it came from;
 * keep swaps a buffer in, covers matches a later read against it, and clear drops it.
 */
#include "gl/spare_frame.h"

#include <utility>

namespace spout::gl {

bool SpareFrame::covers(const shm::ReceiverChannel& channel, const shm::ReceiverChannel::FrameRead& read) const {
    // The segment is compared by address, so a segment mapped at another address no longer
    // matches.
    return held_ && geometry_ == read.geometry && pixels_.size() >= read.size_bytes &&
           sender_pid_ == channel.sender_pid() && segment_ == channel.segment_image() &&
           frame_.number <= read.frame_number;
}

void SpareFrame::keep(const shm::ReceiverChannel& channel, const shm::ReceiverChannel::FrameRead& read,
                      std::vector<std::byte>& pixels) {
    std::swap(pixels_, pixels);
    geometry_ = read.geometry;
    frame_ = {read.frame_number, read.publish_time_ns};
    sender_pid_ = channel.sender_pid();
    segment_ = channel.segment_image();
    // A swapped-in buffer shorter than the frame leaves nothing held.
    held_ = pixels_.size() >= read.size_bytes;
}

void SpareFrame::clear() {
    pixels_ = {};
    held_ = false;
    segment_ = nullptr;
}

}  // namespace spout::gl
