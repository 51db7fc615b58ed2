// Frame sync: a receiver asks its sender to wait, before publishing each
// frame, until the receiver has taken the previous one. Each such receiver
// holds a record in the segment's frame-sync table (layout.h), and the
// kernel lock of the record's bytes in the control file; it reports there the
// number of the frame it took last. The sender waits, within a bound of its
// own, until every record whose lock is held has caught up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "shm/segment_control.h"

namespace spout::shm {

// ---- receiver side: one receiver's record in one segment ----
// `fd` is the receiver's read-write descriptor of the control object (its
// ControlMapping's), through which it holds its record's lock.
class SyncMembership {
public:
    // Claims a free record; false when the table is full (the receiver then
    // receives as if frame sync were off).
    bool join(const ControlPage& page, int fd);
    // Records the frame as taken and wakes the sender if it waits. A record
    // that was taken away (freed by the sender, or overwritten) is claimed
    // again first.
    void taken(const ControlPage& page, int fd, std::uint64_t frame_number);
    void leave(const ControlPage& page, int fd);
    bool joined() const { return record_.has_value(); }

private:
    std::optional<std::uint32_t> record_;
};

// ---- sender side; `fd` is the sender's own descriptor of the control object ----
struct SyncWait {
    std::uint32_t receivers = 0;  // live records seen
    std::uint32_t behind = 0;     // of those, how many had not taken the frame when the wait ended
};
// Waits until every live record has taken `frame_number` (the newest frame
// published), at most `bound`. Records whose lock nobody holds (their owner
// died or left) are freed. Values in the table are untrusted: none can extend
// the wait past the bound.
SyncWait wait_for_sync_receivers(const ControlPage& page, int fd, std::uint64_t frame_number,
                                 std::chrono::nanoseconds bound);
// Live records in the table now.
std::uint32_t count_sync_receivers(const ControlPage& page, int fd);

}  // namespace spout::shm
