// The library's pixel layouts as the package names them, and what one pixel
// of each occupies in the caller's memory.
#pragma once

#include <cstddef>
#include <optional>

#include "Spout.h"

namespace vemo_native {

struct LayoutShape {
    std::size_t channels;
    std::size_t channel_bytes;
    std::size_t pixel_bytes() const { return channels * channel_bytes; }
};

// Nothing for a number that names no layout: the Python layer passes plain
// integers, and a wrong one must be refused rather than cast.
std::optional<PixelLayout> layout_from_int(unsigned int value);
LayoutShape shape_of(PixelLayout layout);

}  // namespace vemo_native
