// Receiving into memory: the newest frame of a connected sender converted
// into the caller's image in one pass, under the slot's sequence check, so
// that a success never hands over a torn frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Spout.h"
#include "shm/frame_geometry.h"
#include "shm/receiver_channel.h"

namespace spout::image {

// The caller's image, already checked: pixels not null, the layout known
// and the stride valid for width and height.
struct ImageRequest {
    std::byte* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::RGBA8;
    std::ptrdiff_t row_stride = 0;
    RowOrder order = RowOrder::TopFirst;
};

enum class ImageOutcome {
    copied,              // the caller's image holds the frame
    size_differs,        // nothing written: the frame has another size
    layout_unavailable,  // nothing written: the frame's format cannot be given in that layout
    no_frame,            // the sender has published nothing yet
    unusable_frame,      // the frame's description does not hold up; nothing written
    torn,                // the sender overwrote every attempt; nothing written
};

struct ImageResult {
    ImageOutcome outcome = ImageOutcome::no_frame;
    std::uint64_t frame_number = 0;  // of the frame found (copied or not)
    std::int64_t publish_time_ns = 0;
    shm::FrameGeometry geometry;
};

// `private_copy` is kept by the caller across calls: every frame is copied
// there and checked before it is converted into the caller's image.
ImageResult receive_newest_image(const shm::ReceiverChannel& channel, const ImageRequest& request,
                                 std::vector<std::byte>& private_copy);

}  // namespace spout::image
