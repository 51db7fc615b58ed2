#include "pixel_buffer.h"

#include <limits>
#include <string>

namespace vemo_native {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw pybind11::value_error(why); }

}  // namespace

PixelRows rows_of(const pybind11::buffer_info& buffer, PixelLayout layout) {
    const LayoutShape shape = shape_of(layout);
    if (buffer.ndim != 2 && buffer.ndim != 3) {
        refuse("image buffer must have 2 or 3 dimensions");
    }
    const auto height = buffer.shape[0];
    const auto width = buffer.shape[1];
    const auto channels = buffer.ndim == 3 ? buffer.shape[2] : 1;
    constexpr auto kMaxSide = static_cast<pybind11::ssize_t>(std::numeric_limits<unsigned int>::max());
    if (height < 1 || width < 1 || height > kMaxSide || width > kMaxSide) {
        refuse("image buffer is empty or too large");
    }
    if (static_cast<std::size_t>(buffer.itemsize) != shape.channel_bytes ||
        static_cast<std::size_t>(channels) != shape.channels) {
        refuse("image buffer does not hold the pixels of its layout");
    }
    const auto pixel_bytes = static_cast<pybind11::ssize_t>(shape.pixel_bytes());
    const bool packed_pixels =
        buffer.strides[1] == pixel_bytes && (buffer.ndim == 2 || buffer.strides[2] == buffer.itemsize);
    // Rows may run either way and be padded, but not overlap: a row's
    // bytes are then the only ones between it and the next.
    const auto row_stride = buffer.strides[0];
    const auto row_bytes = width * pixel_bytes;  // cannot overflow: both bounded above
    const auto stride_size = row_stride < 0 ? -row_stride : row_stride;
    if (!packed_pixels || (height > 1 && stride_size < row_bytes)) {
        refuse("image buffer pixels are not packed within its rows");
    }
    // One row has no next row: any stride numpy gives it (even 0, for a
    // broadcast view) means the same, and the library wants at least a row.
    const auto stride = height == 1 ? row_bytes : row_stride;
    return {buffer.ptr, static_cast<std::ptrdiff_t>(stride), static_cast<unsigned int>(width),
            static_cast<unsigned int>(height)};
}

}  // namespace vemo_native
