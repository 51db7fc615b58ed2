// One live sender as the tool shows it: already checked and made printable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vemo_senders {

struct SenderRow {
    std::string name;  // raw bytes as the sender chose them; escaped only on output
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t gl_internal_format = 0;
    std::int32_t pid = 0;
    std::uint64_t frames_sent = 0;
    std::optional<double> fps;                 // absent when the reported figure is not a finite rate
    std::optional<double> newest_frame_age_s;  // absent before the first frame
    bool gpu_sharing = false;                  // offers its frames in exported GPU memory too
};

// The short name of a texture format ("RGBA8", ...), or its number in hex.
std::string format_name(std::uint32_t gl_internal_format);

}  // namespace vemo_senders
