#include "gl/publish_texture.h"

#include <span>
#include <string>

#include "gl/pixel_formats.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "gl/texture_transfer.h"
#include "shm/frame_geometry.h"

namespace spout::gl {

bool publish_texture(shm::SenderChannel& channel, const PublishRequest& request, const Capabilities& capabilities,
                     std::vector<std::byte>& row_scratch, shm::Outcome& outcome) {
    StateGuard guard;
    const auto level = bind_texture_2d_level0(request.texture, capabilities, guard);
    if (!level) {
        outcome.set(SpoutStatus::NotATexture);
        return false;
    }
    if (!level->has_storage() || static_cast<unsigned int>(level->width) != request.width ||
        static_cast<unsigned int>(level->height) != request.height) {
        outcome.set(SpoutStatus::TextureSizeMismatch,
                    "level 0 is " + std::to_string(level->width) + "x" + std::to_string(level->height) + ", not " +
                        std::to_string(request.width) + "x" + std::to_string(request.height));
        return false;
    }
    const PixelFormat* format = find_pixel_format(level->internal_format);
    if (!format) {
        outcome.set(SpoutStatus::UnsupportedFormat);
        return false;
    }

    const shm::FrameGeometry geometry{request.width, request.height, format->internal_format, format->bytes_per_pixel};
    const auto size_bytes = shm::frame_bytes(geometry);
    if (!size_bytes) {
        outcome.set(SpoutStatus::UnusableFrame, "the frame is too large to share");
        return false;
    }
    // Grown before a slot is taken, so that nothing can throw while a frame
    // is begun and not yet committed.
    if (request.invert && !capabilities.pack_invert &&
        row_scratch.size() < row_bytes(*format, {level->width, level->height})) {
        row_scratch.resize(row_bytes(*format, {level->width, level->height}));
    }
    std::byte* slot = channel.begin_frame(geometry, &outcome);
    if (!slot) return false;
    read_bound_texture(*format, {level->width, level->height}, request.invert, capabilities, guard,
                       std::span<std::byte>(slot, static_cast<std::size_t>(*size_bytes)), row_scratch);
    channel.commit_frame();
    outcome.set(SpoutStatus::Ok);
    return true;
}

}  // namespace spout::gl
