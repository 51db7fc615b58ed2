// Finding out what the caller's texture is before touching it, so that a
// wrong texture fails cleanly instead of raising GL errors.
#pragma once

#include <cstdint>
#include <optional>

#include "gl/capabilities.h"
#include "gl/pixel_formats.h"
#include "gl/state_guard.h"
#include "gl/texture_transfer.h"
#include "shm/frame_geometry.h"
#include "shm/outcome.h"

namespace spout::gl {

struct TextureLevel {
    int width = 0;
    int height = 0;
    // As stored: an unsized format the driver keeps in 8-bit normalized
    // channels (GL_RGBA, GL_RGB, GL_RG, GL_RED) reads as its sized format.
    unsigned int internal_format = 0;

    bool has_storage() const { return width > 0 && height > 0; }
};

// When `texture` names a GL_TEXTURE_2D texture: binds it to GL_TEXTURE_2D
// of the active unit (through the guard) and describes its level 0.
// Otherwise nothing: 0, names never bound (glIsTexture is false for them)
// and textures of any other target. Raises no GL error in a context with
// direct state access; without it a wrong target can only be found by
// binding, and the GL_INVALID_OPERATION that raises is taken back with
// glGetError.
std::optional<TextureLevel> bind_texture_2d_level0(unsigned int texture, const Capabilities& capabilities,
                                                   StateGuard& guard);

// A texture to be sent, described once for both ways of sending it: into
// memory (gl/publish_texture.h) and into the GPU ring (gpu/gl/gpu_sender.h).
struct SentTexture {
    TextureLevel level;                   // level 0, as stored
    const PixelFormat* format = nullptr;  // its entry in the format table
    shm::FrameGeometry geometry;          // of the frames it is sent as
    std::uint64_t frame_bytes = 0;        // of one such frame

    ImageSize size() const { return {level.width, level.height}; }
};

// Binds `texture` (as bind_texture_2d_level0) and describes it when its
// level 0 is exactly width x height, in a format frames carry, and not too
// large to share; otherwise nothing, and `outcome` says why.
std::optional<SentTexture> describe_sent_texture(unsigned int texture, unsigned int width, unsigned int height,
                                                 const Capabilities& capabilities, StateGuard& guard,
                                                 shm::Outcome& outcome);

}  // namespace spout::gl
