// Why an image cannot be a frame (or be received into) because of its size,
// in words that name the cause: a side outside 1..16384, or a frame over the
// byte limit, with its size. Both limits are the shared-memory layout's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace spout::image {

// Nothing when width x height pixels of `bytes_per_pixel` make an acceptable
// frame (shm::frame_bytes); `what` names it in the text ("frame", "image").
std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel,
                                        const char* what);

}  // namespace spout::image
