/*
 * Maps the pixel layouts callers use onto the formats frames travel in. plan_send picks one frame
 * format and row kernel for each layout, and plan_receive picks the kernel that turns a frame of a
 * given format into a requested layout. find_frame_format and layout_bytes_per_pixel vet values
 * that came from outside, and static asserts tie the library's format codes to OpenGL's at compile
 * time.
 */
#include "image/image_formats.h"

#include <epoxy/gl.h>

#include "gl/pixel_formats.h"

namespace spout::image {

static_assert(format_code::rgba8 == GL_RGBA8 && format_code::srgb8_alpha8 == GL_SRGB8_ALPHA8);
static_assert(format_code::rgba16f == GL_RGBA16F && format_code::rgba32f == GL_RGBA32F);
static_assert(format_code::rgb10_a2 == GL_RGB10_A2 && format_code::rgba16 == GL_RGBA16);
static_assert(format_code::rg8 == GL_RG8 && format_code::rg16f == GL_RG16F && format_code::rg32f == GL_RG32F);
static_assert(format_code::r8 == GL_R8 && format_code::r16f == GL_R16F && format_code::r32f == GL_R32F);

namespace {

constexpr FrameFormat kRgba8{GL_RGBA8, 4};
constexpr FrameFormat kRgba16f{GL_RGBA16F, 8};
constexpr FrameFormat kRgba32f{GL_RGBA32F, 16};

// GRAY8 and the float layouts give nothing here, so a float frame cannot be received as gray.
std::optional<EightBitLayout> eight_bit(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGBA8:
            return EightBitLayout::rgba;
        case PixelLayout::BGRA8:
            return EightBitLayout::bgra;
        case PixelLayout::RGBX8:
            return EightBitLayout::rgbx;
        case PixelLayout::BGRX8:
            return EightBitLayout::bgrx;
        case PixelLayout::RGB8:
            return EightBitLayout::rgb;
        case PixelLayout::BGR8:
            return EightBitLayout::bgr;
        default:
            return std::nullopt;
    }
}

// A 4-byte frame is copied as it is into RGBA8; RGB8 and BGR8 shrink each pixel from 4 bytes to 3,
// and GRAY8 gives nothing.
std::optional<Conversion> from_rgba8_frame(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGBA8:
            return Conversion{nullptr, 4, 4};
        case PixelLayout::BGRA8:
            return Conversion{bgra8_to_rgba8(), 4, 4};
        case PixelLayout::RGBX8:
            return Conversion{rgbx8_to_rgba8(), 4, 4};
        case PixelLayout::BGRX8:
            return Conversion{bgrx8_to_rgba8(), 4, 4};
        case PixelLayout::RGB8:
            return Conversion{rgba8_to_rgb8(), 4, 3};
        case PixelLayout::BGR8:
            return Conversion{rgba8_to_bgr8(), 4, 3};
        default:
            return std::nullopt;
    }
}

// Texture senders of RGB textures publish 3-byte frames; images want an
// alpha channel as often as not, which is opaque.
std::optional<Conversion> from_rgb8_frame(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGBA8:
        case PixelLayout::RGBX8:
            return Conversion{rgb8_to_rgba8(), 3, 4};
        case PixelLayout::BGRA8:
        case PixelLayout::BGRX8:
            return Conversion{bgr8_to_rgba8(), 3, 4};
        case PixelLayout::RGB8:
            return Conversion{nullptr, 3, 3};
        case PixelLayout::BGR8:
            return Conversion{rgb8_to_bgr8(), 3, 3};
        default:
            return std::nullopt;
    }
}

}  // namespace

// The pixel size comes from the table, never from a size a sender claimed.
std::optional<FrameFormat> find_frame_format(std::uint32_t code) {
    const gl::PixelFormat* format = gl::find_pixel_format(code);
    if (!format) return std::nullopt;
    return FrameFormat{format->internal_format, format->bytes_per_pixel};
}

std::optional<std::uint32_t> layout_bytes_per_pixel(PixelLayout layout) {
    // With no default case, a value outside the enum, which C can pass, falls out of the switch to
    // nothing.
    switch (layout) {
        case PixelLayout::RGBA8:
        case PixelLayout::BGRA8:
        case PixelLayout::RGBX8:
        case PixelLayout::BGRX8:
            return 4;
        case PixelLayout::RGB8:
        case PixelLayout::BGR8:
            return 3;
        case PixelLayout::GRAY8:
            return 1;
        case PixelLayout::RGBA16F:
            return 8;
        case PixelLayout::RGBA32F:
            return 16;
    }
    return std::nullopt;
}

std::optional<SendPlan> plan_send(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGBA8:
            return SendPlan{kRgba8, {nullptr, 4, 4}};
        case PixelLayout::BGRA8:
            return SendPlan{kRgba8, {bgra8_to_rgba8(), 4, 4}};
        case PixelLayout::RGBX8:
            return SendPlan{kRgba8, {rgbx8_to_rgba8(), 4, 4}};
        case PixelLayout::BGRX8:
            return SendPlan{kRgba8, {bgrx8_to_rgba8(), 4, 4}};
        case PixelLayout::RGB8:
            return SendPlan{kRgba8, {rgb8_to_rgba8(), 3, 4}};
        case PixelLayout::BGR8:
            return SendPlan{kRgba8, {bgr8_to_rgba8(), 3, 4}};
        case PixelLayout::GRAY8:
            return SendPlan{kRgba8, {gray8_to_rgba8(), 1, 4}};
        case PixelLayout::RGBA16F:
            return SendPlan{kRgba16f, {nullptr, 8, 8}};
        case PixelLayout::RGBA32F:
            return SendPlan{kRgba32f, {nullptr, 16, 16}};
    }
    return std::nullopt;
}

// These are exactly the layouts for which plan_send has no kernel and equal pixel sizes.
bool is_frame_layout(PixelLayout layout) {
    return layout == PixelLayout::RGBA8 || layout == PixelLayout::RGBA16F || layout == PixelLayout::RGBA32F;
}

std::optional<Conversion> plan_receive(FrameFormat frame, PixelLayout layout) {
    // Code and pixel size must both agree, so a frame claiming GL_RGBA8 at 3 bytes a pixel matches
    // nothing.
    const auto matches = [&](FrameFormat format) {
        return frame.gl_internal_format == format.gl_internal_format && frame.bytes_per_pixel == format.bytes_per_pixel;
    };
    // sRGB frames keep their stored bytes: the caller gets what the sender had.
    if (matches(kRgba8) || matches(FrameFormat{GL_SRGB8_ALPHA8, 4})) return from_rgba8_frame(layout);
    if (matches(FrameFormat{GL_RGB8, 3}) || matches(FrameFormat{GL_SRGB8, 3})) return from_rgb8_frame(layout);
    if (matches(kRgba16f)) {
        if (layout == PixelLayout::RGBA16F) return Conversion{nullptr, 8, 8};
        // eight_bit answers only for layouts that layout_bytes_per_pixel knows, so the dereference
        // holds. An RGBA16F frame received as BGR8 gives {kernel, 8, 3}.
        if (const auto to = eight_bit(layout)) return Conversion{rgba16f_to(*to), 8, *layout_bytes_per_pixel(layout)};
        return std::nullopt;
    }
    if (matches(kRgba32f)) {
        if (layout == PixelLayout::RGBA32F) return Conversion{nullptr, 16, 16};
        if (const auto to = eight_bit(layout)) return Conversion{rgba32f_to(*to), 16, *layout_bytes_per_pixel(layout)};
        return std::nullopt;
    }
    // Formats not matched above, such as GL_RGB10_A2 or the two-channel ones, cannot be received
    // in any layout.
    return std::nullopt;
}

}  // namespace spout::image
