#include "shm/frame_geometry.h"

#include "shm/layout.h"

namespace spout::shm {

std::optional<std::uint64_t> frame_bytes(const FrameGeometry& geometry) {
    if (geometry.width == 0 || geometry.height == 0 || geometry.bytes_per_pixel == 0) return std::nullopt;
    if (geometry.width > layout::kMaxDimension || geometry.height > layout::kMaxDimension) return std::nullopt;
    if (geometry.bytes_per_pixel > layout::kMaxBytesPerPixel) return std::nullopt;
    // Each factor is below 2^15 (2^5 for bytes per pixel), so the product
    // stays below 2^35 and cannot overflow 64 bits.
    const std::uint64_t bytes = std::uint64_t{geometry.width} * geometry.height * geometry.bytes_per_pixel;
    if (bytes > layout::kMaxFrameBytes) return std::nullopt;
    return bytes;
}

}  // namespace spout::shm
