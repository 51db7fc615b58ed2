// Read-only questions about the live senders of the current user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_geometry.h"
#include "shm/outcome.h"

namespace spout::shm {

struct SenderSummary {
    std::string name;
    FrameGeometry geometry;  // zeros before the sender's first frame
    std::int32_t pid = 0;
    std::uint64_t frames_sent = 0;
    std::int64_t newest_frame_time_ns = 0;  // CLOCK_MONOTONIC, 0 when none
    double fps = 0.0;                       // from the timestamps of the frames in its slots
    bool gpu_sharing = false;               // offers its frames in exported GPU memory too
};

// Live senders in registration order; empty when there is no registry
// (the reason in `outcome`). None of these waits for another process.
std::vector<SenderSummary> list_senders(Outcome* outcome = nullptr);
std::optional<SenderSummary> find_sender(std::string_view name, Outcome* outcome = nullptr);
// The most recently registered live sender.
std::optional<SenderSummary> active_sender(Outcome* outcome = nullptr);

// The clock that frame timestamps use (CLOCK_MONOTONIC, nanoseconds).
std::int64_t monotonic_ns();

}  // namespace spout::shm
