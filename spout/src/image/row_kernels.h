// Converting one row of pixels between the layouts of images in memory and
// the formats frames travel in. Each kernel reads `pixels` pixels from
// `source` and writes them to `destination`; the two never overlap. The
// loops are plain so that the compiler vectorises them; a null kernel means
// the row is copied as it is.
#pragma once

#include <cstddef>

namespace spout::image {

using RowKernel = void (*)(const std::byte* source, std::byte* destination, std::size_t pixels);

// Sending: from 8-bit layouts into GL_RGBA8 frames (alpha 255 where the
// source has none or ignores it).
RowKernel bgra8_to_rgba8();  // also RGBA8 -> BGRA8: the same swap
RowKernel rgbx8_to_rgba8();  // also RGBA8 -> RGBX8
RowKernel bgrx8_to_rgba8();  // also RGBA8 -> BGRX8
RowKernel rgb8_to_rgba8();
RowKernel bgr8_to_rgba8();
RowKernel gray8_to_rgba8();

// Receiving from GL_RGBA8 frames into 3-byte layouts.
RowKernel rgba8_to_rgb8();
RowKernel rgba8_to_bgr8();
// Receiving from GL_RGB8 frames into BGR8 (also BGR8 -> RGB8: the same swap).
RowKernel rgb8_to_bgr8();

// Receiving from float frames into 8-bit layouts: each channel clamped to
// 0..1, scaled by 255 and rounded to nearest even, as OpenGL converts (NaN
// gives 0).
enum class EightBitLayout { rgba, bgra, rgbx, bgrx, rgb, bgr };
RowKernel rgba32f_to(EightBitLayout layout);
RowKernel rgba16f_to(EightBitLayout layout);

}  // namespace spout::image
