// The internal formats whose texels travel between processes, and how each
// one is read back and uploaded without any conversion.
#pragma once

#include <cstdint>

namespace spout::gl {

struct PixelFormat {
    std::uint32_t internal_format;  // e.g. GL_RGBA8; goes with every frame
    std::uint32_t format;           // client-side format of readback and upload
    std::uint32_t type;             // client-side type of readback and upload
    std::uint32_t bytes_per_pixel;  // format and type packed tightly
    const char* name;               // the GL name, lower case, without GL_
};

// The entry for a supported internal format; null for any other value,
// including values read from shared memory that no sender should write.
const PixelFormat* find_pixel_format(std::uint32_t internal_format);

}  // namespace spout::gl
