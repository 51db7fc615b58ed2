// A caller's image as the library wants it: the address of its top row, the
// signed distance between rows, and its size, taken from a Python buffer.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "pixel_layouts.h"

namespace vemo_native {

struct PixelRows {
    void* top_row;
    std::ptrdiff_t row_stride;
    unsigned int width;
    unsigned int height;
};

// The Python layer copies images whose pixels are not packed within a row
// before they get here; this check is what keeps a wrong call from making
// the library read or write outside the buffer. Raises ValueError.
PixelRows rows_of(const pybind11::buffer_info& buffer, PixelLayout layout);

}  // namespace vemo_native
