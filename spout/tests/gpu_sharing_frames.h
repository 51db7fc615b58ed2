// Frame contents shared by the GPU-sharing tests and their peer process.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gl_test_context.h"

namespace gpu_test {

inline constexpr spout_test::ClientFormat kGpuFormats[] = {
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16},
};

inline const spout_test::ClientFormat* client_format(unsigned internal_format) {
    for (const auto& format : kGpuFormats) {
        if (format.internal_format == internal_format) return &format;
    }
    return nullptr;
}

inline std::vector<std::byte> format_noise(const spout_test::ClientFormat& format, int width, int height,
                                           unsigned seed) {
    return spout_test::noise_bytes(static_cast<std::size_t>(width) * height * format.bytes_per_pixel, seed);
}

// RGBA8: the first pixel is the frame number, the rest noise seeded by it.
inline std::vector<std::byte> numbered_frame(std::uint32_t frame, int width, int height) {
    auto image = spout_test::noise_bytes(static_cast<std::size_t>(width) * height * 4, frame);
    std::memcpy(image.data(), &frame, sizeof frame);
    return image;
}

// The ways an application makes an RGBA8 texture, as far as a copy into or
// out of it cares: glCopyImageSubData takes only a complete texture of a
// sized format, a blit every one of these, and a framebuffer may see the
// format or the parameters differently.
struct TextureKind {
    const char* name;
    bool immutable;
    GLenum internal_format;  // as the application asks for it
    GLint max_level;         // -1: OpenGL's default (1000)
    GLint min_filter;        // 0: OpenGL's default (mipmapped)
};

inline constexpr TextureKind kTextureKinds[] = {
    {"immutable", true, GL_RGBA8, -1, 0},
    {"mutable, default parameters", false, GL_RGBA8, -1, 0},
    {"mutable, max level 0", false, GL_RGBA8, 0, 0},
    {"mutable, linear filter", false, GL_RGBA8, -1, GL_LINEAR},
    {"mutable, unsized format", false, GL_RGBA, 0, 0},
};

// Level 0 of `texture` as `kind` makes it, with `pixels` (RGBA8, tight) or
// undefined contents.
inline void make_texture(const spout_test::Texture& texture, const TextureKind& kind, int width, int height,
                         const void* pixels) {
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (kind.immutable) {
        glTexStorage2D(GL_TEXTURE_2D, 1, kind.internal_format, width, height);
        if (pixels) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(kind.internal_format), width, height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
    }
    if (kind.max_level >= 0) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, kind.max_level);
    if (kind.min_filter) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, kind.min_filter);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
}

inline std::uint32_t frame_number_of(const std::vector<std::byte>& image) {
    std::uint32_t frame = 0;
    std::memcpy(&frame, image.data(), sizeof frame);
    return frame;
}

}  // namespace gpu_test
