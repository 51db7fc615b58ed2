// Receiving: the newest frame of a connected sender uploaded into the
// caller's texture, never leaving a torn frame behind a success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "shm/frame_geometry.h"
#include "shm/receiver_channel.h"

namespace spout::gl {

// Which frame a texture holds: frame numbers restart when a sender of the
// same name comes back, the publication time tells the two apart.
struct FrameIdentity {
    std::uint64_t number = 0;
    std::int64_t publish_time_ns = 0;
    friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
};

enum class ReceiveOutcome {
    copied,          // the texture holds the frame
    size_differs,    // the texture has another size: nothing copied
    no_frame,        // the sender has published nothing yet
    unusable_frame,  // the frame's description does not hold up, or the
                     // texture cannot be given its size
    torn,            // the sender overwrote every attempt; the texture is
                     // as it was or holds the spare (unless direct)
    queued,          // the copy into the texture is submitted to the GPU,
                     // not yet done nor vouched for (GpuReceiver::finish_queued)
};

struct ReceiveResult {
    ReceiveOutcome outcome = ReceiveOutcome::no_frame;
    FrameIdentity frame;          // of the frame found (copied or not)
    shm::FrameGeometry geometry;  // likewise
};

// How many straight copies (slot or ring into the caller's texture, checked
// afterwards) one receive tries before it copies the frame out and checks it
// first. A straight copy is overtaken when the sender publishes twice during
// it, and then it has just published: the newest frame has two sends' time
// before its slot comes round again, so a second straight copy nearly always
// holds, at one copy where the checked one costs two. Both paths, memory and
// GPU ring, use it.
inline constexpr int kStraightCopyAttempts = 2;

class SpareFrame;

// `texture` is bound to GL_TEXTURE_2D through `guard` and described by
// `level`; a level without storage is allocated at the frame's size and
// format. With `invert` the uploaded image is upside down. A successful
// receive leaves one whole frame in the texture, a failed one leaves it as
// it was or holding one whole frame (`spare`'s). It costs one copy while
// `spare`, kept by the caller across calls, holds a frame of the connected
// sender (a checked copy fills it: the first receive from a sender costs
// two; one overtaken costs a copy more per overtaken upload, and two more for
// the checked copy once both straight ones were), and two with `invert`. With `direct` the frame goes
// into the texture before the sender's sequence vouches for it, with no
// spare: one copy always, and a receive that ends torn may leave parts of
// two frames there. `private_copy` is kept by the caller across calls too.
ReceiveResult receive_newest_frame(const shm::ReceiverChannel& channel, const TextureLevel& level, bool invert,
                                   bool direct, StateGuard& guard, std::vector<std::byte>& private_copy,
                                   SpareFrame& spare);

}  // namespace spout::gl
