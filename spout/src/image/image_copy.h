// The one pass between a caller's image (any signed row stride, either row
// order) and a frame slot (rows tightly packed, bottom row first, as
// OpenGL keeps them): any flip and conversion happen inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Spout.h"
#include "image/image_formats.h"

namespace spout::image {

// Rows as a walk through memory: the first row and the signed distance to
// the next.
struct Rows {
    std::byte* first = nullptr;
    std::ptrdiff_t stride = 0;
};
struct ConstRows {
    const std::byte* first = nullptr;
    std::ptrdiff_t stride = 0;
};

// A caller's stride must cover a row (`row_bytes`) and keep every row's
// offset within ptrdiff_t, so that walking the rows cannot overflow.
bool valid_row_stride(std::ptrdiff_t stride, std::size_t row_bytes, std::uint32_t height);

// The rows of a slot holding `height` rows of `row_bytes`, walked in the
// caller's row order.
Rows slot_rows(std::byte* slot, std::uint32_t height, std::size_t row_bytes, RowOrder order);
ConstRows slot_rows(const std::byte* slot, std::uint32_t height, std::size_t row_bytes, RowOrder order);

// How a copy writes its destination: through the cache, or around it
// (streaming_copy.h) for a frame too large to stay there.
enum class Stores { cached, streaming };

// Frames that would not stay in the cache anyway (streaming_threshold())
// are written around it, by senders and by receivers alike: a plain store
// first fetches the line it overwrites, a third more memory traffic for
// each copy. Measured here, numpy to numpy between two processes, this
// gained a fifth in frames per second at 1080p and a quarter at 4K over
// plain stores on both sides. Streaming only one side gained less, or lost
// (a sender faster than its receiver laps it).
Stores stores_for(std::size_t frame_bytes);

// Converts `height` rows of `width` pixels. Rows copied as they are and
// both walks tightly packed in the same direction become one copy.
// Streaming stores are fenced before it returns, so that another process
// sees them before anything stored after (a frame's commit).
void copy_rows(ConstRows source, Rows destination, std::uint32_t width, std::uint32_t height,
               const Conversion& conversion, Stores stores);

}  // namespace spout::image
