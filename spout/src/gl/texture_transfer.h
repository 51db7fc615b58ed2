// Moving level 0 of the texture bound to GL_TEXTURE_2D to and from client
// memory, tightly packed, rows in OpenGL's order (the first row of the
// texture first) unless inverted.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "gl/capabilities.h"
#include "gl/pixel_formats.h"
#include "gl/state_guard.h"

namespace spout::gl {

struct ImageSize {
    int width = 0;
    int height = 0;
};

// Bytes of one tightly packed row; the caller has checked that the whole
// image's size fits (shm::frame_bytes).
inline std::size_t row_bytes(const PixelFormat& format, ImageSize size) {
    return static_cast<std::size_t>(size.width) * format.bytes_per_pixel;
}

// Reads the bound texture's level 0, which is `size` and stored in
// `format`, into `destination` (exactly the image's size). Inverted, the
// last row comes first. `row_scratch` is kept by the caller across calls.
void read_bound_texture(const PixelFormat& format, ImageSize size, bool invert, const Capabilities& capabilities,
                        StateGuard& guard, std::span<std::byte> destination, std::vector<std::byte>& row_scratch);

// Replaces the bound texture's level 0, which is `size`, with `pixels`
// laid out in `pixels_format` (OpenGL converts when the texture's own
// format differs).
void upload_bound_texture(const PixelFormat& pixels_format, ImageSize size, const std::byte* pixels, StateGuard& guard);

// Gives the bound texture's level 0 storage of `format` and `size`, filled
// with `pixels` (laid out in that same format).
void allocate_bound_texture(const PixelFormat& format, ImageSize size, const std::byte* pixels, StateGuard& guard);

}  // namespace spout::gl
