// Frame sync: a receiver asks its sender to wait, before publishing each
// frame, until the receiver has taken the previous one. Each such receiver
// holds a record in the segment's frame-sync table (layout.h) and reports
// there the number of the frame it took last; the sender waits, within a
// bound of its own, until every live record has caught up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "shm/process_identity.h"
#include "shm/segment_control.h"

namespace spout::shm {

// ---- receiver side: one receiver's record in one segment ----
class SyncMembership {
public:
    // Claims a free record; false when the table is full (the receiver then
    // receives as if frame sync were off).
    bool join(const ControlPage& page, const ProcessIdentity& self);
    // Records the frame as taken and wakes the sender if it waits. A record
    // that was taken away (dropped by the sender, or overwritten) is claimed
    // again first.
    void taken(const ControlPage& page, const ProcessIdentity& self, std::uint64_t frame_number);
    void leave(const ControlPage& page, const ProcessIdentity& self);
    bool joined() const { return record_.has_value(); }

private:
    std::optional<std::uint32_t> record_;
};

// ---- sender side ----
struct SyncWait {
    std::uint32_t receivers = 0;  // live records seen
    std::uint32_t behind = 0;     // of those, how many had not taken the frame when the wait ended
};
// Waits until every live record has taken `frame_number` (the newest frame
// published), at most `bound`. Records of processes that ended are freed.
// Values in the table are untrusted: none can extend the wait past the bound.
SyncWait wait_for_sync_receivers(const ControlPage& page, std::uint64_t frame_number, std::chrono::nanoseconds bound);
// Live records in the table now (checks each owner's liveness).
std::uint32_t count_sync_receivers(const ControlPage& page);

}  // namespace spout::shm
