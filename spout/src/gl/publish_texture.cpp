/*
 * Sends a texture in a fixed order: describe it, grow the inversion scratch, take the channel's
 * next frame slot, read level 0 straight into that slot, then commit. The StateGuard puts back the
 * texture binding, buffer bindings and pixel stores it changed when publish_texture returns, on
 * every path.
 */
#include "gl/publish_texture.h"

#include <span>

#include "gl/state_guard.h"
#include "gl/texture_transfer.h"

namespace spout::gl {

void reserve_row_scratch(const SentTexture& sent, bool invert, const Capabilities& capabilities,
                         std::vector<std::byte>& row_scratch) {
    // Scratch is needed only for a flip on the CPU; without invert, or when the driver inverts the
    // pack itself, nothing grows.
    if (!invert || capabilities.pack_invert) return;
    const std::size_t row = row_bytes(*sent.format, sent.size());
    if (row_scratch.size() < row) row_scratch.resize(row);
}

bool publish_texture(shm::SenderChannel& channel, const PublishRequest& request, const Capabilities& capabilities,
                     std::vector<std::byte>& row_scratch, shm::Outcome& outcome) {
    StateGuard guard;
    const auto sent =
        describe_sent_texture(request.texture, request.width, request.height, capabilities, guard, outcome);
    if (!sent) return false;
    reserve_row_scratch(*sent, request.invert, capabilities, row_scratch);
    // Describing and growing come first: once begin_frame hands out a slot, only the readback and
    // the commit follow, with no early return.
    std::byte* slot = channel.begin_frame(sent->geometry, &outcome);
    if (!slot) return false;
    read_bound_texture(*sent->format, sent->size(), request.invert, capabilities, guard,
                       std::span<std::byte>(slot, static_cast<std::size_t>(sent->frame_bytes)), row_scratch);
    channel.commit_frame();
    outcome.set(SpoutStatus::Ok);
    return true;
}

}  // namespace spout::gl
