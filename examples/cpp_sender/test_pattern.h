// The animated picture cpp_sender publishes: RGBA8, one byte per channel,
// rows tightly packed, row 0 first (OpenGL's row order).
//
// Every pixel carries the frame number, so a receiver can tell from any
// single pixel which frame it holds and detect a frame mixed from two:
//   R = frame & 0xff
//   G = (frame >> 8) & 0xff
//   B = (3x + 5y + frame) & 0xff
//   A = ((x ^ 7y) + 13 frame) & 0xff
// The Python end-to-end tests rebuild exactly this picture to compare.
#pragma once

#include <cstdint>
#include <vector>

std::vector<std::uint8_t> make_test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t frame);
