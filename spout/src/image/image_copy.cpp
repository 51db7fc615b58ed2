#include "image/image_copy.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/row_kernels.h"

namespace spout::image {
namespace {

// Which sent frames are written with streaming stores, measured numpy to
// numpy between two processes (`python -m bench`) on a 32 MiB last-level
// cache. Plain stores leave the frame in the cache, where a receiver on the
// other core reads it; streaming ones spare the send the fetch of the slot's
// old lines from memory. Up to 720p (3.5 MiB) the cache wins; at 1080p
// (8 MiB) the send's saving wins (a third off the send, more frames
// delivered); at 1440p (14 MiB) it is a draw; at 4K (32 MiB) the receive
// from memory is the slower half of the stream and plain stores, which
// leave it the slot's newest lines in the cache, deliver half again as many.
constexpr std::size_t kStreamingFromBytes = std::size_t{4} << 20;
constexpr std::size_t kStreamingToBytes = std::size_t{16} << 20;
// A converted row is streamed out of a buffer this small, which stays in the
// first-level cache.
constexpr std::size_t kStreamChunkBytes = 4096;

void convert_streaming(const std::byte* from, std::byte* to, std::uint32_t width, const Conversion& conversion) {
    alignas(64) std::byte chunk[kStreamChunkBytes];
    const std::size_t per_chunk = kStreamChunkBytes / conversion.destination_bytes_per_pixel;
    for (std::size_t done = 0; done < width; done += per_chunk) {
        const std::size_t pixels = std::min<std::size_t>(per_chunk, width - done);
        conversion.kernel(from + done * conversion.source_bytes_per_pixel, chunk, pixels);
        stream_bytes(chunk, to + done * conversion.destination_bytes_per_pixel,
                     pixels * conversion.destination_bytes_per_pixel);
    }
}

void copy_row(const std::byte* from, std::byte* to, std::uint32_t width, std::size_t row_bytes,
              const Conversion& conversion, Stores stores) {
    if (stores == Stores::streaming) {
        if (conversion.kernel) {
            convert_streaming(from, to, width, conversion);
        } else {
            stream_bytes(from, to, row_bytes);
        }
    } else if (conversion.kernel) {
        conversion.kernel(from, to, width);
    } else {
        std::memcpy(to, from, row_bytes);
    }
}

}  // namespace

bool streams_when_sent(std::size_t frame_bytes) {
    return frame_bytes >= kStreamingFromBytes && frame_bytes <= kStreamingToBytes;
}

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

void copy_rows(ConstRows source, Rows destination, std::uint32_t width, std::uint32_t height,
               const Conversion& conversion, Stores stores) {
    const std::size_t source_row = std::size_t{width} * conversion.source_bytes_per_pixel;
    const std::size_t destination_row = std::size_t{width} * conversion.destination_bytes_per_pixel;
    const auto packed = static_cast<std::ptrdiff_t>(source_row);
    if (!conversion.kernel && source.stride == destination.stride &&
        (source.stride == packed || source.stride == -packed)) {
        // One block, wherever it starts.
        const std::size_t back = source.stride < 0 ? (height - 1) * source_row : 0;
        copy_row(source.first - back, destination.first - back, 0, source_row * height, conversion, stores);
    } else {
        for (std::uint32_t row = 0; row < height; ++row) {
            copy_row(source.first + static_cast<std::ptrdiff_t>(row) * source.stride,
                     destination.first + static_cast<std::ptrdiff_t>(row) * destination.stride, width, destination_row,
                     conversion, stores);
        }
    }
    if (stores == Stores::streaming) end_streaming();
}

}  // namespace spout::image
