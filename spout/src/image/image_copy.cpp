#include "image/image_copy.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/streaming_copy.h"

namespace spout::image {

bool valid_row_stride(std::ptrdiff_t stride, std::size_t row_bytes, std::uint32_t height) {
    constexpr auto kMax = std::numeric_limits<std::ptrdiff_t>::max();
    if (stride == std::numeric_limits<std::ptrdiff_t>::min() || height == 0) return false;
    const auto magnitude = static_cast<std::size_t>(stride < 0 ? -stride : stride);
    if (magnitude < row_bytes) return false;
    // The last row starts (height - 1) strides away and ends a row later.
    const std::size_t rows_before_last = height - 1;
    if (rows_before_last != 0 && magnitude > static_cast<std::size_t>(kMax) / rows_before_last) return false;
    return magnitude * rows_before_last <= static_cast<std::size_t>(kMax) - row_bytes;
}

Rows slot_rows(std::byte* slot, std::uint32_t height, std::size_t row_bytes, RowOrder order) {
    const auto stride = static_cast<std::ptrdiff_t>(row_bytes);
    if (order == RowOrder::BottomFirst) return {slot, stride};
    return {slot + (height - 1) * row_bytes, -stride};
}

ConstRows slot_rows(const std::byte* slot, std::uint32_t height, std::size_t row_bytes, RowOrder order) {
    const Rows rows = slot_rows(const_cast<std::byte*>(slot), height, row_bytes, order);
    return {rows.first, rows.stride};
}

namespace {

using CopyBytes = void (*)(std::byte* destination, const std::byte* source, std::size_t bytes);

void plain_copy(std::byte* destination, const std::byte* source, std::size_t bytes) {
    std::memcpy(destination, source, bytes);
}

// A converted row, streamed: each piece converts into a buffer that stays
// in the first-level cache, and streams out from there, so that converting
// sends and receives of large frames write around the cache too.
void convert_streaming(const std::byte* from, std::byte* to, std::uint32_t width, const Conversion& conversion) {
    constexpr std::size_t kPieceBytes = 8192;
    alignas(64) std::byte piece[kPieceBytes];
    const std::size_t per_piece = kPieceBytes / std::max<std::size_t>(1, conversion.destination_bytes_per_pixel);
    for (std::size_t done = 0; done < width; done += per_piece) {
        const std::size_t pixels = std::min<std::size_t>(per_piece, width - done);
        conversion.kernel(from + done * conversion.source_bytes_per_pixel, piece, pixels);
        streaming_copy(to + done * conversion.destination_bytes_per_pixel, piece,
                       pixels * conversion.destination_bytes_per_pixel);
    }
}

void walk_rows(ConstRows source, Rows destination, std::uint32_t width, std::uint32_t height,
               const Conversion& conversion, bool streaming) {
    const CopyBytes copy = streaming ? streaming_copy : plain_copy;
    const std::size_t source_row = std::size_t{width} * conversion.source_bytes_per_pixel;
    const std::size_t destination_row = std::size_t{width} * conversion.destination_bytes_per_pixel;
    if (!conversion.kernel) {
        const auto packed = static_cast<std::ptrdiff_t>(source_row);
        if (source.stride == packed && destination.stride == packed) {
            copy(destination.first, source.first, source_row * height);
            return;
        }
        if (source.stride == -packed && destination.stride == -packed) {
            const std::size_t back = (height - 1) * source_row;
            copy(destination.first - back, source.first - back, source_row * height);
            return;
        }
    }
    // Rows go in the order that writes the destination upwards in memory,
    // whichever way the walks run: stores running downwards through a frame
    // cost about a tenth more here (a flip that writes a slot from its last
    // row to its first, say).
    const bool walk_backwards = destination.stride < 0;
    for (std::uint32_t step = 0; step < height; ++step) {
        const auto row = static_cast<std::ptrdiff_t>(walk_backwards ? height - 1 - step : step);
        const std::byte* from = source.first + row * source.stride;
        std::byte* to = destination.first + row * destination.stride;
        if (conversion.kernel && streaming) {
            convert_streaming(from, to, width, conversion);
        } else if (conversion.kernel) {
            conversion.kernel(from, to, width);
        } else {
            copy(to, from, destination_row);
        }
    }
}

}  // namespace

Stores stores_for(std::size_t frame_bytes) {
    return frame_bytes >= streaming_threshold() ? Stores::streaming : Stores::cached;
}

void copy_rows(ConstRows source, Rows destination, std::uint32_t width, std::uint32_t height,
               const Conversion& conversion, Stores stores) {
    const bool streaming = stores == Stores::streaming;
    walk_rows(source, destination, width, height, conversion, streaming);
    if (streaming) streaming_done();
}

}  // namespace spout::image
