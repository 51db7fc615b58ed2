/*
 * Maps the plain integers the Python layer passes onto the library's pixel layouts, and gives each
 * layout's channel count and bytes per channel.
 */
#include "pixel_layouts.h"

namespace vemo_native {

using Layout = PixelLayout;

std::optional<Layout> layout_from_int(unsigned int value) {
    switch (static_cast<Layout>(value)) {
        case Layout::RGBA8:
        case Layout::BGRA8:
        case Layout::RGBX8:
        case Layout::BGRX8:
        case Layout::RGB8:
        case Layout::BGR8:
        case Layout::GRAY8:
        case Layout::RGBA16F:
        case Layout::RGBA32F:
            // Only the nine named values come back. 0, 10 or any other number leaves the switch
            // and gets nothing.
            return static_cast<Layout>(value);
    }
    return std::nullopt;
}

LayoutShape shape_of(Layout layout) {
    switch (layout) {
        case Layout::RGB8:
        case Layout::BGR8:
            return {3, 1};
        case Layout::GRAY8:
            return {1, 1};
        case Layout::RGBA16F:
            return {4, 2};
        case Layout::RGBA32F:
            return {4, 4};
        // Covers RGBA8, BGRA8, RGBX8 and BGRX8, four one-byte channels, so each takes 4 bytes a
        // pixel.
        default:
            return {4, 1};
    }
}

}  // namespace vemo_native
