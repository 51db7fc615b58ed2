// A receiver's link to a sender's GPU ring. A texture receiver on the
// sender's device imports the ring once per segment (geometry) and copies
// the newest slot on the GPU; every other receiver of a sender that offers
// the ring tells it that it reads pixels, so that the sender keeps writing
// them. Whatever fails, the receiver falls back to the slots' pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
    // With `queue` (and direct) the copy is only submitted: the outcome is
    // `queued`, and finish_queued later says whether it holds the frame.
    // Any call but finish_queued drops a copy still queued.
    std::optional<gl::ReceiveResult> receive_texture(const shm::ReceiverChannel& channel, unsigned int texture,
                                                     const gl::TextureLevel& level, bool invert, bool direct,
                                                     bool queue, gl::StateGuard& guard);

    enum class Queued {
        none,       // no copy is queued
        pending,    // the GPU has not done it within the timeout; still queued
        whole,      // done, and the sender left the slot alone meanwhile
        overtaken,  // done, but the sender rewrote the slot meanwhile (or
                    // the segment went): the texture may hold two frames
        failed,     // another context is current (still queued), or the
                    // wait failed (dropped)
    };
    // Waits up to `timeout_ns` for the queued copy; in the context it was
    // queued in, with `channel` the one it was read from.
    Queued finish_queued(const shm::ReceiverChannel& channel, std::uint64_t timeout_ns);
    bool has_queued() const;
    // ReceiveImage (and any other reader of pixels): tells a sender that
    // offers the ring that this receiver needs pixels.
    void need_pixels(const shm::ReceiverChannel& channel);
    // Forgets a queued copy (its fence goes when its context is current).
    void drop_queued();

    // Whether the latest receive_texture copied from the ring.
    bool active() const;
    // Why this receiver reads the current sender's pixels although the
    // sender offers its ring (what it handed over was refused, or the ring
    // is out of reach); empty when nothing was refused.
    const std::string& refusal() const;
    // Drops the link and the imported ring (GL objects only when their
    // context is current; otherwise they go with the context).
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace spout::gpu
