// Turning tightly packed images upside down in client memory, for the
// transfers that OpenGL cannot invert by itself.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace spout::gl {

// Reverses the order of the rows of `image` in place; `scratch` is grown to
// one row when needed and kept by the caller, so repeated calls allocate
// nothing.
void reverse_rows_in_place(std::span<std::byte> image, std::size_t row_bytes, std::vector<std::byte>& scratch);

// Copies `source` into `destination` (same size) with the rows reversed.
void copy_rows_reversed(std::span<const std::byte> source, std::span<std::byte> destination, std::size_t row_bytes);

}  // namespace spout::gl
