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
#include "shm/validation.h"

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

// Maps the first page of the segment object `name` read-write; nothing when
// it is gone, not acceptable (as open_shared judges), smaller than the page,
// or no longer the segment `expected` describes (id and owner).
std::optional<Mapping> map_control_page(const std::string& name, const SegmentLayout& expected);

// ---- the segment's own sender ----
// After a frame was published: wakes the frame waiters, with no system call
// when the waiter count says nobody waits.
void wake_frame_waiters(const ControlPage& page);
// Marks the segment closed (withdrawn, or replaced by one of a new
// geometry) and wakes every waiter so that it looks the sender up again.
void close_segment(const ControlPage& page);

}  // namespace spout::shm
