/*
 * Turns a width, height and pixel size that shm::frame_bytes rejects into one sentence naming the
 * first limit broken, checked in order: pixel size, then width, then height, and only when all
 * three are in range, the total bytes against the frame limit. An acceptable geometry yields
 * nothing.
 */
#include "image/size_refusal.h"

#include <cstdio>

#include "shm/frame_geometry.h"
#include "shm/layout.h"

namespace spout::image {
namespace {

// "4 GiB", "2.5 GiB", "768 MiB": enough to see how far over the limit it is.
std::string amount(std::uint64_t bytes) {
    // At or above 2^30 bytes the amount is given in GiB, below it in MiB.
    const bool gibibytes = bytes >= (std::uint64_t{1} << 30);
    const double value = static_cast<double>(bytes) / static_cast<double>(gibibytes ? 1 << 30 : 1 << 20);
    char text[32];
    // With three significant digits, 2684354560 bytes prints as "2.5 GiB" and 805306368 as "768
    // MiB".
    std::snprintf(text, sizeof text, "%.3g %s", value, gibibytes ? "GiB" : "MiB");
    return text;
}

}  // namespace

std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                                        const char* what) {
    // frame_bytes does not read the format, so 0 stands in the format field here.
    if (shm::frame_bytes({width, height, 0, bytes_per_pixel})) return std::nullopt;
    if (bytes_per_pixel == 0 || bytes_per_pixel > shm::layout::kMaxBytesPerPixel)
        return "a pixel of " + std::to_string(bytes_per_pixel) + " bytes";
    const std::string limit = "1.." + std::to_string(shm::layout::kMaxDimension);
    if (width == 0 || width > shm::layout::kMaxDimension)
        return "width " + std::to_string(width) + " is outside " + limit;
    if (height == 0 || height > shm::layout::kMaxDimension)
        return "height " + std::to_string(height) + " is outside " + limit;
    // Both sides below 2^15 and at most 16 bytes a pixel: no overflow.
    const std::uint64_t bytes = std::uint64_t{width} * height * bytes_per_pixel;
    // Every side and the pixel size passed, so the byte limit is what frame_bytes refused.
    return "a " + std::to_string(width) + "x" + std::to_string(height) + " " + what + " of " +
           std::to_string(bytes_per_pixel) + " bytes a pixel takes " + amount(bytes) + ", more than the " +
           amount(shm::layout::kMaxFrameBytes) + " a frame may take";
}

}  // namespace spout::image
