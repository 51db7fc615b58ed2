#include "gl/pixel_formats.h"

#include <epoxy/gl.h>

#include <array>

namespace spout::gl {
namespace {

// Only colour formats that take non-integer client data: a frame of any of
// them can then be uploaded into a texture of any other (OpenGL converts),
// and each one reads back in a client format that holds its texels exactly.
constexpr std::array kPixelFormats{
    PixelFormat{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, "rgba8"},
    PixelFormat{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, "srgb8_alpha8"},
    PixelFormat{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8, "rgba16f"},
    PixelFormat{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16, "rgba32f"},
    PixelFormat{GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4, "rgb10_a2"},
    PixelFormat{GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 8, "rgba16"},
    PixelFormat{GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3, "rgb8"},
    PixelFormat{GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3, "srgb8"},
    PixelFormat{GL_RGB16F, GL_RGB, GL_HALF_FLOAT, 6, "rgb16f"},
    PixelFormat{GL_RGB32F, GL_RGB, GL_FLOAT, 12, "rgb32f"},
    PixelFormat{GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2, "rg8"},
    PixelFormat{GL_RG16F, GL_RG, GL_HALF_FLOAT, 4, "rg16f"},
    PixelFormat{GL_RG32F, GL_RG, GL_FLOAT, 8, "rg32f"},
    PixelFormat{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1, "r8"},
    PixelFormat{GL_R16F, GL_RED, GL_HALF_FLOAT, 2, "r16f"},
    PixelFormat{GL_R32F, GL_RED, GL_FLOAT, 4, "r32f"},
};

}  // namespace

const PixelFormat* find_pixel_format(std::uint32_t internal_format) {
    for (const PixelFormat& entry : kPixelFormats) {
        if (entry.internal_format == internal_format) return &entry;
    }
    return nullptr;
}

}  // namespace spout::gl
