// A receiver's link to a sender's GPU ring. A texture receiver on the
// sender's device imports the ring once per segment (geometry) and copies
// the newest slot on the GPU; every other receiver of a sender that offers
// the ring tells it that it reads pixels, so that the sender keeps writing
// them. Whatever fails, the receiver falls back to the slots' pixels.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gl/capabilities.h"
#include "gl/receive_frame.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "shm/receiver_channel.h"

namespace spout::gpu {

class GpuReceiver {
public:
    GpuReceiver();
    ~GpuReceiver();
    GpuReceiver(const GpuReceiver&) = delete;
    GpuReceiver& operator=(const GpuReceiver&) = delete;

    // ReceiveTexture: the newest frame copied from the ring into the bound
    // texture `texture` (described by `level`), or nothing when this
    // receiver reads pixels instead (and has told the sender so). `direct`
    // as for gl::receive_newest_frame: one copy, straight into `texture`.
    std::optional<gl::ReceiveResult> receive_texture(const shm::ReceiverChannel& channel, unsigned int texture,
                                                     const gl::TextureLevel& level, bool invert, bool direct,
                                                     gl::StateGuard& guard);
    // ReceiveImage (and any other reader of pixels): tells a sender that
    // offers the ring that this receiver needs pixels.
    void need_pixels(const shm::ReceiverChannel& channel);

    // Whether the latest receive_texture copied from the ring.
    bool active() const;
    // Drops the link and the imported ring (GL objects only when their
    // context is current; otherwise they go with the context).
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace spout::gpu
