/*
 * Tells what the caller's texture is before it is used. bind_texture_2d_level0 turns away names
 * that are not 2D textures, binds the rest through the guard and reads level 0's size and stored
 * format. describe_sent_texture builds on it, checking size, table format and frame size, and
 * records in the outcome why it refuses. On success GL_TEXTURE_2D stays bound to the texture, so
 * the caller's later transfer calls act on it.
 */
#include "gl/texture_level.h"

#include <epoxy/gl.h>

#include <string>

namespace spout::gl {
namespace {

// glTexImage2D with an unsized internal format (GL_RGBA and the like, the
// usual way of older code) lets the driver pick the storage, and the level
// then reports the unsized format. When the driver picked 8-bit normalized
// channels, the texels are exactly those of the sized format, which is what
// travels.
GLenum sized_equivalent(GLenum internal_format) {
    GLenum sized = 0;
    switch (internal_format) {
        case GL_RGBA:
            sized = GL_RGBA8;
            break;
        case GL_RGB:
            sized = GL_RGB8;
            break;
        case GL_RG:
            sized = GL_RG8;
            break;
        case GL_RED:
            sized = GL_R8;
            break;
        default:
            return internal_format;
    }
    // Reads from whatever is bound to GL_TEXTURE_2D, so the caller binds first. Only red is
    // checked: GL_RGBA kept as 8-bit normalized channels reports 8 and GL_UNSIGNED_NORMALIZED and
    // becomes GL_RGBA8, while 16-bit channels keep GL_RGBA.
    GLint red_bits = 0, red_type = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &red_bits);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, &red_type);
    return red_bits == 8 && red_type == GL_UNSIGNED_NORMALIZED ? sized : internal_format;
}

}  // namespace

std::optional<TextureLevel> bind_texture_2d_level0(unsigned int texture, const Capabilities& capabilities,
                                                   StateGuard& guard) {
    // Checked before any binding, so these names fail without changing the caller's state.
    if (texture == 0 || !glIsTexture(texture)) return std::nullopt;
    if (capabilities.direct_state_access) {
        GLint target = 0;
        glGetTextureParameteriv(texture, GL_TEXTURE_TARGET, &target);
        if (target != GL_TEXTURE_2D) return std::nullopt;
    }
    if (!guard.bind_texture_2d(texture)) {
        glGetError();  // ours, from binding a texture of another target
        return std::nullopt;
    }
    TextureLevel level;
    GLint internal_format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &level.width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &level.height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal_format);
    // Only a level with storage has its unsized format mapped; an empty level keeps what the
    // driver reported.
    level.internal_format = level.has_storage() ? sized_equivalent(static_cast<GLenum>(internal_format))
                                                : static_cast<unsigned int>(internal_format);
    return level;
}

std::optional<SentTexture> describe_sent_texture(unsigned int texture, unsigned int width, unsigned int height,
                                                 const Capabilities& capabilities, StateGuard& guard,
                                                 shm::Outcome& outcome) {
    const auto level = bind_texture_2d_level0(texture, capabilities, guard);
    if (!level) {
        outcome.set(SpoutStatus::NotATexture);
        return std::nullopt;
    }
    // The size check comes first, so the casts to unsigned only see positive sizes. Example: a
    // 1280x720 level asked for as 1920x1080 gives "level 0 is 1280x720, not 1920x1080".
    if (!level->has_storage() || static_cast<unsigned int>(level->width) != width ||
        static_cast<unsigned int>(level->height) != height) {
        outcome.set(SpoutStatus::TextureSizeMismatch, "level 0 is " + std::to_string(level->width) + "x" +
                                                          std::to_string(level->height) + ", not " +
                                                          std::to_string(width) + "x" + std::to_string(height));
        return std::nullopt;
    }
    // Looked up after the sized mapping, so an 8-bit GL_RGBA texture is looked up as GL_RGBA8.
    const PixelFormat* format = find_pixel_format(level->internal_format);
    if (!format) {
        outcome.set(SpoutStatus::UnsupportedFormat);
        return std::nullopt;
    }
    // The geometry takes the table entry's format and bytes per pixel, not the level's;
    // frame_bytes is filled in only once the byte count is known.
    SentTexture sent{*level, format, {width, height, format->internal_format, format->bytes_per_pixel}, 0};
    const auto bytes = shm::frame_bytes(sent.geometry);
    if (!bytes) {
        outcome.set(SpoutStatus::UnusableFrame, "the frame is too large to share");
        return std::nullopt;
    }
    sent.frame_bytes = *bytes;
    return sent;
}

}  // namespace spout::gl
