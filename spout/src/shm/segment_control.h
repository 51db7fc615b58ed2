// What receivers and their sender share for waiting: the frame word and the
// closed flag in the segment's header, which only the sender writes (and
// receivers map read-only), and the control object beside the segment, which
// receivers write: the waiter count and the frame-sync table (layout.h). A
// ControlPage is a view of both; the sender looks through its own mappings,
// a receiver through its read-only segment and a read-write mapping of the
// control object (map_control_page).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mapping.h"
#include "base/unique_fd.h"
#include "shm/layout.h"
#include "shm/registry.h"

namespace spout::shm {

using base::Mapping;
using base::UniqueFd;

class ControlPage {
public:
    // `segment`: a segment image; `control`: its control object's page.
    ControlPage(const std::byte* segment, std::byte* control) : segment_(segment), control_(control) {}

    // In the control object: written by receivers.
    std::uint32_t& waiter_count() const;
    layout::FrameSyncHeader& sync() const;
    // index < layout::kFrameSyncRecords.
    layout::FrameSyncRecord& record(std::uint32_t index) const;

    // In the segment: written by the sender only.
    // The low half of newest_frame_number: the word frame waiters block on.
    const std::uint32_t& frame_word() const;
    // SegmentStateBits; waiters block on it too.
    const std::uint32_t& segment_state() const;
    bool closed() const;

private:
    const std::byte* segment_;
    std::byte* control_;
};

// A receiver's read-write view of a segment's control object, and the
// read-write descriptor it came through: frame-sync receivers hold the
// kernel lock of their record through it (frame_sync.h).
struct ControlMapping {
    UniqueFd fd;
    Mapping mapping;
    bool holds_waiter_lock = false;  // see lock_as_waiter
};

// Opens the control object the sender handed over (`handed_fd`) again,
// read-write, and maps it; nothing when it is not the inode named, not
// sealed against resizing, or not the page's size.
std::optional<ControlMapping> map_control_page(int handed_fd, std::uint64_t inode);

// The sender's: a new control object for the segment `segment_id`, sealed
// against resizing, mapped read-write, its header written.
std::optional<ControlMapping> create_control(std::uint64_t segment_id);

// ---- the waiter count and the kernel ----
// A receiver counts itself in waiter_count only while it holds a shared
// kernel lock (an OFD read lock) on the count's bytes of the control file,
// which it takes once, before its first wait, and keeps until it lets go of
// the segment. The kernel drops it when the receiver dies, even by SIGKILL,
// so a count that no lock backs is left by waiters that died counted: the
// sender, holding the exclusive lock for a moment (no waiter can count
// itself meanwhile), sets it back to zero. Without that, each dead waiter
// would cost the sender a wake system call per frame for good.
//
// Takes the receiver's lock through its read-write descriptor of the
// control object; false when it cannot be had now (the sender is resetting the
// count, or a peer holds the exclusive lock): wait uncounted, briefly.
bool lock_as_waiter(int fd);

// ---- the segment's own sender ----
// What the sender remembers between wakes: when it may next try to reset a
// count that woke nobody. A live waiter between counting itself and
// blocking also makes a wake find nobody; its lock then refuses the reset,
// and the sender tries again no sooner than a second later.
struct WaiterRecount {
    std::chrono::steady_clock::time_point next_try{};
};
// After a frame was published: wakes the frame waiters, with no system call
// when the waiter count says nobody waits. A count that woke nobody and
// that no waiter's lock backs is reset; `fd` is the sender's own
// descriptor of the control object.
void wake_frame_waiters(const ControlPage& page, int fd, WaiterRecount& recount);
// Marks the segment closed (withdrawn, or replaced by one of a new
// geometry) and wakes every waiter so that it looks the sender up again.
// `segment` is the sender's own read-write image.
void close_segment(std::byte* segment);

}  // namespace spout::shm
