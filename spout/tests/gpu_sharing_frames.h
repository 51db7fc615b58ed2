// Frame contents shared by the GPU-sharing tests and their peer process.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gl_test_context.h"

namespace gpu_test {

inline constexpr spout_test::ClientFormat kGpuFormats[] = {
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16},
};

inline const spout_test::ClientFormat* client_format(unsigned internal_format) {
    for (const auto& format : kGpuFormats) {
        if (format.internal_format == internal_format) return &format;
    }
    return nullptr;
}

inline std::vector<std::byte> format_noise(const spout_test::ClientFormat& format, int width, int height,
                                           unsigned seed) {
    return spout_test::noise_bytes(static_cast<std::size_t>(width) * height * format.bytes_per_pixel, seed);
}

// RGBA8: the first pixel is the frame number, the rest noise seeded by it.
inline std::vector<std::byte> numbered_frame(std::uint32_t frame, int width, int height) {
    auto image = spout_test::noise_bytes(static_cast<std::size_t>(width) * height * 4, frame);
    std::memcpy(image.data(), &frame, sizeof frame);
    return image;
}

inline std::uint32_t frame_number_of(const std::vector<std::byte>& image) {
    std::uint32_t frame = 0;
    std::memcpy(&frame, image.data(), sizeof frame);
    return frame;
}

}  // namespace gpu_test
