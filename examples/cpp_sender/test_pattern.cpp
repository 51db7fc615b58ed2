/*
 * Builds one RGBA8 frame of the test pattern as a tightly packed byte vector, row 0 first; every
 * pixel carries the frame number, so any single pixel identifies its frame.
 */
#include "test_pattern.h"

#include <cstddef>

std::vector<std::uint8_t> make_test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t frame) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            pixels[i++] = static_cast<std::uint8_t>(frame);
            pixels[i++] = static_cast<std::uint8_t>(frame >> 8);
            pixels[i++] = static_cast<std::uint8_t>(3 * x + 5 * y + frame);
            pixels[i++] = static_cast<std::uint8_t>((x ^ (7 * y)) + 13 * frame);
        }
    }
    return pixels;
}
