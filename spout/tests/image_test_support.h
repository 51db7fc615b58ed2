// Images in memory for the tests of SendImage and ReceiveImage: a logical
// image (top row first, rows packed) placed in a buffer in either row order
// with a chosen stride, and read back out of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Spout.h"

namespace image_test {

inline std::size_t bytes_per_pixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGB8:
        case PixelLayout::BGR8:
            return 3;
        case PixelLayout::GRAY8:
            return 1;
        case PixelLayout::RGBA16F:
            return 8;
        case PixelLayout::RGBA32F:
            return 16;
        default:
            return 4;
    }
}

inline const char* layout_name(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::RGBA8:
            return "RGBA8";
        case PixelLayout::BGRA8:
            return "BGRA8";
        case PixelLayout::RGBX8:
            return "RGBX8";
        case PixelLayout::BGRX8:
            return "BGRX8";
        case PixelLayout::RGB8:
            return "RGB8";
        case PixelLayout::BGR8:
            return "BGR8";
        case PixelLayout::GRAY8:
            return "GRAY8";
        case PixelLayout::RGBA16F:
            return "RGBA16F";
        case PixelLayout::RGBA32F:
            return "RGBA32F";
    }
    return "?";
}

// How rows are spaced: packed, with odd padding after each row, or walking
// upward in memory (a flipped view), also padded.
enum class Spacing { packed, padded, upward };

inline const char* spacing_name(Spacing spacing) {
    return spacing == Spacing::packed ? "packed" : spacing == Spacing::padded ? "padded" : "upward";
}

// A buffer holding an image's rows at `stride` from `first_row`, in `order`.
// The bytes around the rows are a known filler, so that writes outside the
// rows show.
struct StridedImage {
    std::vector<std::byte> buffer;
    std::byte* first_row = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t row_bytes = 0;
    unsigned height = 0;
    RowOrder order = RowOrder::TopFirst;

    static constexpr std::byte kFiller{0xa5};

    StridedImage(std::size_t row_bytes_, unsigned height_, RowOrder order_, Spacing spacing)
        : row_bytes(row_bytes_), height(height_), order(order_) {
        const std::size_t pitch = row_bytes + (spacing == Spacing::packed ? 0 : 3);
        buffer.assign(pitch * height, kFiller);
        if (spacing == Spacing::upward) {
            first_row = buffer.data() + pitch * (height - 1);
            stride = -static_cast<std::ptrdiff_t>(pitch);
        } else {
            first_row = buffer.data();
            stride = static_cast<std::ptrdiff_t>(pitch);
        }
    }
    StridedImage(const StridedImage&) = delete;
    StridedImage& operator=(const StridedImage&) = delete;

    // Row `top_index` counted from the top of the image.
    std::byte* row(unsigned top_index) {
        const unsigned in_order = order == RowOrder::TopFirst ? top_index : height - 1 - top_index;
        return first_row + static_cast<std::ptrdiff_t>(in_order) * stride;
    }
    void fill_from(const std::vector<std::byte>& logical) {
        for (unsigned r = 0; r < height; ++r) std::memcpy(row(r), logical.data() + r * row_bytes, row_bytes);
    }
    std::vector<std::byte> logical() {
        std::vector<std::byte> out(row_bytes * height);
        for (unsigned r = 0; r < height; ++r) std::memcpy(out.data() + r * row_bytes, row(r), row_bytes);
        return out;
    }
    // True when nothing outside the rows was written.
    bool padding_untouched() {
        std::vector<bool> in_row(buffer.size(), false);
        for (unsigned r = 0; r < height; ++r) {
            const auto start = static_cast<std::size_t>(row(r) - buffer.data());
            for (std::size_t i = 0; i < row_bytes; ++i) in_row[start + i] = true;
        }
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (!in_row[i] && buffer[i] != kFiller) return false;
        }
        return true;
    }
    bool all_filler() const {
        for (std::byte b : buffer) {
            if (b != kFiller) return false;
        }
        return true;
    }
};

// Rows reversed: a top-first packed image as OpenGL keeps it, and back.
inline std::vector<std::byte> flipped(const std::vector<std::byte>& image, std::size_t row_bytes) {
    std::vector<std::byte> out(image.size());
    const std::size_t rows = image.size() / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(out.data() + r * row_bytes, image.data() + (rows - 1 - r) * row_bytes, row_bytes);
    }
    return out;
}

// What a sender's 8-bit pixel becomes in the published RGBA8 frame, written
// out per layout as a user would read the layout's name.
inline std::vector<std::byte> expected_rgba8(const std::vector<std::byte>& image, PixelLayout layout) {
    const std::size_t in = bytes_per_pixel(layout);
    std::vector<std::byte> out;
    const std::byte opaque{255};
    for (std::size_t p = 0; p + in <= image.size(); p += in) {
        const std::byte* s = image.data() + p;
        std::byte rgba[4];
        switch (layout) {
            case PixelLayout::RGBA8:
                rgba[0] = s[0], rgba[1] = s[1], rgba[2] = s[2], rgba[3] = s[3];
                break;
            case PixelLayout::BGRA8:
                rgba[0] = s[2], rgba[1] = s[1], rgba[2] = s[0], rgba[3] = s[3];
                break;
            case PixelLayout::RGBX8:
            case PixelLayout::RGB8:
                rgba[0] = s[0], rgba[1] = s[1], rgba[2] = s[2], rgba[3] = opaque;
                break;
            case PixelLayout::BGRX8:
            case PixelLayout::BGR8:
                rgba[0] = s[2], rgba[1] = s[1], rgba[2] = s[0], rgba[3] = opaque;
                break;
            case PixelLayout::GRAY8:
                rgba[0] = rgba[1] = rgba[2] = s[0], rgba[3] = opaque;
                break;
            default:
                return {};
        }
        out.insert(out.end(), rgba, rgba + 4);
    }
    return out;
}

// What a receiver asking for an 8-bit layout gets from RGBA8 pixels.
inline std::vector<std::byte> expected_from_rgba8(const std::vector<std::byte>& rgba, PixelLayout layout) {
    std::vector<std::byte> out;
    const std::byte opaque{255};
    for (std::size_t p = 0; p + 4 <= rgba.size(); p += 4) {
        const std::byte r = rgba[p], g = rgba[p + 1], b = rgba[p + 2], a = rgba[p + 3];
        switch (layout) {
            case PixelLayout::RGBA8:
                out.insert(out.end(), {r, g, b, a});
                break;
            case PixelLayout::BGRA8:
                out.insert(out.end(), {b, g, r, a});
                break;
            case PixelLayout::RGBX8:
                out.insert(out.end(), {r, g, b, opaque});
                break;
            case PixelLayout::BGRX8:
                out.insert(out.end(), {b, g, r, opaque});
                break;
            case PixelLayout::RGB8:
                out.insert(out.end(), {r, g, b});
                break;
            case PixelLayout::BGR8:
                out.insert(out.end(), {b, g, r});
                break;
            default:
                return {};
        }
    }
    return out;
}

inline std::vector<std::byte> noise(std::size_t size, unsigned seed) {
    std::vector<std::byte> bytes(size);
    unsigned state = seed * 2654435761u + 1;
    for (std::byte& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::byte>(state >> 24);
    }
    return bytes;
}

}  // namespace image_test
