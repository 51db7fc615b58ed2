// What a frame looks like in shared memory: size, the OpenGL internal format
// it was read in, and how many bytes one pixel takes. Rows are tightly
// packed, top row of the texture's level 0 first (OpenGL's row order).
#pragma once

#include <cstdint>
#include <optional>

namespace spout::shm {

struct FrameGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t gl_internal_format = 0;  // opaque to the shared-memory layer
    std::uint32_t bytes_per_pixel = 0;

    friend bool operator==(const FrameGeometry&, const FrameGeometry&) = default;
};

// Bytes of one frame of this geometry, or nothing when the geometry is not
// acceptable (zero or oversized dimensions, bytes_per_pixel outside 1..16,
// or a product that overflows). Safe on untrusted values.
std::optional<std::uint64_t> frame_bytes(const FrameGeometry& geometry);

}  // namespace spout::shm
