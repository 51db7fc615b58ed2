// How the layouts of images in memory map onto the formats frames travel
// in: what a sent image is published as, and what a frame of a given format
// can be received as, each with the one row kernel that converts.
#pragma once

#include <cstdint>
#include <optional>

#include "Spout.h"
#include "image/row_kernels.h"

namespace spout::image {

// Bytes of one pixel of a caller's image; nothing for an unknown layout
// (the value came from a caller, possibly through C).
std::optional<std::uint32_t> layout_bytes_per_pixel(PixelLayout layout);

struct Conversion {
    RowKernel kernel = nullptr;  // null: rows are copied as they are
    std::uint32_t source_bytes_per_pixel = 0;
    std::uint32_t destination_bytes_per_pixel = 0;
};

struct FrameFormat {
    std::uint32_t gl_internal_format = 0;
    std::uint32_t bytes_per_pixel = 0;
};

// 8-bit layouts publish GL_RGBA8 frames; RGBA16F and RGBA32F frames of
// their own format.
struct SendPlan {
    FrameFormat frame;
    Conversion conversion;
};
std::optional<SendPlan> plan_send(PixelLayout layout);

// The layouts whose bytes are a frame's bytes, handed out in place.
bool is_frame_layout(PixelLayout layout);

// Nothing when the frame's format cannot be given in that layout, or the
// format and pixel size a sender wrote do not belong together.
std::optional<Conversion> plan_receive(FrameFormat frame, PixelLayout layout);

}  // namespace spout::image
