/*
 * Reverses the row order of packed images, either in place through one row of scratch or while
 * copying from one buffer into another. Bytes past the last whole row are left alone.
 */
#include "gl/row_order.h"

#include <algorithm>
#include <cstring>

namespace spout::gl {

void reverse_rows_in_place(std::span<std::byte> image, std::size_t row_bytes, std::vector<std::byte>& scratch) {
    if (row_bytes == 0) return;
    const std::size_t rows = image.size() / row_bytes;
    if (scratch.size() < row_bytes) scratch.resize(row_bytes);
    // With zero rows, rows - 1 wraps, so the rows > 0 test ends the loop. With an odd count the
    // middle row stays put: 5 rows swap 0 with 4 and 1 with 3.
    for (std::size_t top = 0, bottom = rows - 1; top < bottom && rows > 0; ++top, --bottom) {
        std::byte* upper = image.data() + top * row_bytes;
        std::byte* lower = image.data() + bottom * row_bytes;
        std::memcpy(scratch.data(), upper, row_bytes);
        std::memcpy(upper, lower, row_bytes);
        std::memcpy(lower, scratch.data(), row_bytes);
    }
}

void copy_rows_reversed(std::span<const std::byte> source, std::span<std::byte> destination, std::size_t row_bytes) {
    if (row_bytes == 0) return;
    // Only whole rows that fit in both spans are counted, and the last of them lands first.
    const std::size_t rows = std::min(source.size(), destination.size()) / row_bytes;
    for (std::size_t row = 0; row < rows; ++row) {
        std::memcpy(destination.data() + row * row_bytes, source.data() + (rows - 1 - row) * row_bytes, row_bytes);
    }
}

}  // namespace spout::gl
