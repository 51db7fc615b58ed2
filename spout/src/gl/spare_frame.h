// A whole frame kept by a texture receiver: the last one a checked copy
// vouched for. A receive uploads straight from the sender's slot into the
// caller's texture and checks the slot only afterwards, one copy; when the
// sender overtook that upload and every checked copy after it, this frame
// goes into the texture, so that a failed receive never leaves parts of two
// frames there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl/receive_frame.h"
#include "shm/frame_geometry.h"
#include "shm/receiver_channel.h"

namespace spout::gl {

class SpareFrame {
public:
    // Whether this frame can stand in for `read` in a texture of the read's
    // size: the same sender (process and segment), the same geometry, and
    // not newer (frame numbers restart with a new sender).
    bool covers(const shm::ReceiverChannel& channel, const shm::ReceiverChannel::FrameRead& read) const;

    // Keeps `pixels` (a checked copy of `read`, rows in the slot's order)
    // by swapping buffers with it: no copy; `pixels` gets the old buffer.
    void keep(const shm::ReceiverChannel& channel, const shm::ReceiverChannel::FrameRead& read,
              std::vector<std::byte>& pixels);

    const std::byte* pixels() const { return pixels_.data(); }
    FrameIdentity frame() const { return frame_; }

    void clear();

private:
    std::vector<std::byte> pixels_;
    shm::FrameGeometry geometry_;
    FrameIdentity frame_;
    std::int32_t sender_pid_ = 0;
    const std::byte* segment_ = nullptr;
    bool held_ = false;
};

}  // namespace spout::gl
