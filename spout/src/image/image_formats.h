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

// The library's format codes, for code that includes no OpenGL header (the
// GPU ring, the Vulkan side). Frames and the ring's messages carry these
// values, which are those of OpenGL's sized internal formats (spout_c.h's
// SPOUT_GL_*); image_formats.cpp checks each one against OpenGL's own.
namespace format_code {
inline constexpr std::uint32_t rgba8 = 0x8058;
inline constexpr std::uint32_t srgb8_alpha8 = 0x8C43;
inline constexpr std::uint32_t rgba16f = 0x881A;
inline constexpr std::uint32_t rgba32f = 0x8814;
inline constexpr std::uint32_t rgb10_a2 = 0x8059;
inline constexpr std::uint32_t rgba16 = 0x805B;
inline constexpr std::uint32_t rg8 = 0x822B;
inline constexpr std::uint32_t rg16f = 0x822F;
inline constexpr std::uint32_t rg32f = 0x8230;
inline constexpr std::uint32_t r8 = 0x8229;
inline constexpr std::uint32_t r16f = 0x822D;
inline constexpr std::uint32_t r32f = 0x822E;
}  // namespace format_code

// The format table's entry for a format code (gl/pixel_formats.cpp holds
// it: which codes frames carry, and the size of each one's pixel); nothing
// for any other value, such as one another process wrote.
std::optional<FrameFormat> find_frame_format(std::uint32_t code);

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
