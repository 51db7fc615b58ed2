// The part of a frame segment that receivers write as well as read: the
// waiter count, the frame word they block on, the closed flag and the
// frame-sync table, all inside the first page (layout.h). A ControlPage is a
// view; the sender looks through its own read-write mapping, a receiver
// through a read-write mapping of that one page (map_control_page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shm/layout.h"
#include "shm/mapping.h"
#include "shm/registry.h"
#include "shm/unique_fd.h"

namespace spout::shm {

class ControlPage {
public:
    explicit ControlPage(std::byte* page) : page_(page) {}

    std::uint32_t& waiter_count() const;
    // The low half of newest_frame_number: the word frame waiters block on.
    const std::uint32_t& frame_word() const;
    layout::FrameSyncHeader& sync() const;
    // index < layout::kFrameSyncRecords.
    layout::FrameSyncRecord& record(std::uint32_t index) const;

    bool closed() const;

private:
    std::byte* page_;
};

// A receiver's read-write view of a segment's first page, and the
// read-write descriptor it came through: frame-sync receivers hold the
// kernel lock of their record through it (frame_sync.h).
struct ControlMapping {
    UniqueFd fd;
    Mapping mapping;
};

// Opens the segment `ref` names again, read-write, through its owner's
// descriptor, and maps its first page; nothing when it is gone, not the
// inode named, not sealed against shrinking, smaller than the page, or not
// the segment (magic and id).
std::optional<ControlMapping> map_control_page(const SegmentRef& ref);

// ---- the segment's own sender ----
// After a frame was published: wakes the frame waiters, with no system call
// when the waiter count says nobody waits.
void wake_frame_waiters(const ControlPage& page);
// Marks the segment closed (withdrawn, or replaced by one of a new
// geometry) and wakes every waiter so that it looks the sender up again.
void close_segment(const ControlPage& page);

}  // namespace spout::shm
