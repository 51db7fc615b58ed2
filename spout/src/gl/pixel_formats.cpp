#include "gl/pixel_formats.h"

#include <epoxy/gl.h>

#include <array>

namespace spout::gl {
namespace {

// Only colour formats that take non-integer client data: a frame of any of
// them can then be uploaded into a texture of any other (OpenGL converts),
// and each one reads back in a client format that holds its texels exactly.
constexpr std::array kPixelFormats{
    PixelFormat{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    PixelFormat{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    PixelFormat{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8},
    PixelFormat{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16},
    PixelFormat{GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4},
    PixelFormat{GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 8},
    PixelFormat{GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
    PixelFormat{GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
    PixelFormat{GL_RGB16F, GL_RGB, GL_HALF_FLOAT, 6},
    PixelFormat{GL_RGB32F, GL_RGB, GL_FLOAT, 12},
    PixelFormat{GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2},
    PixelFormat{GL_RG16F, GL_RG, GL_HALF_FLOAT, 4},
    PixelFormat{GL_RG32F, GL_RG, GL_FLOAT, 8},
    PixelFormat{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1},
    PixelFormat{GL_R16F, GL_RED, GL_HALF_FLOAT, 2},
    PixelFormat{GL_R32F, GL_RED, GL_FLOAT, 4},
};

}  // namespace

const PixelFormat* find_pixel_format(std::uint32_t internal_format) {
    for (const PixelFormat& entry : kPixelFormats) {
        if (entry.internal_format == internal_format) return &entry;
    }
    return nullptr;
}

}  // namespace spout::gl
