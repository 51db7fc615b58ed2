// One sender's frame segment: a sealed memfd that cannot shrink or grow, so
// that no other process can pull pages from under a mapping, and that only
// its sender can write (F_SEAL_FUTURE_WRITE after the sender mapped it), so
// that no receiver can forge what the others read. What receivers write goes
// to its control object (segment_control.h), handed over with it. It has no name;
// receivers get it from its sender over a socket (segment_handover.h) and
// check that what they got is the inode and segment the entry names. The
// memory goes back to the system once the sender has closed it and the last
// receiver has unmapped it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/mapping.h"
#include "base/unique_fd.h"
#include "shm/outcome.h"
#include "shm/registry.h"
#include "shm/segment_control.h"
#include "shm/segment_handover.h"
#include "shm/validation.h"

namespace spout::shm {

using base::Mapping;
using base::UniqueFd;

struct FrameSegment {
    UniqueFd fd;                            // the writer's descriptor; invalid for readers
    std::unique_ptr<SegmentOffer> offer;    // the writer's: hands the segment to receivers
    std::optional<ControlMapping> control;  // the writer's control object, mapped read-write
    UniqueFd handed;                        // a reader's: the read-only descriptor its sender handed over
    UniqueFd handed_control;                // a reader's: the control object's, as handed over
    std::uint64_t control_inode = 0;        // a reader's: handed_control's inode
    Mapping mapping;
    SegmentLayout layout;
    std::uint64_t inode = 0;

    SegmentRef ref() const { return {layout.owner_pid, fd.get(), inode, layout.segment_id}; }
};

// Creates, sizes, maps (read-write) and seals the segment for a sender of
// this geometry under a fresh random id, and its control object.
std::optional<FrameSegment> create_segment(const FrameGeometry& geometry, Outcome& outcome);

// Maps the segment an entry points to, read-only, and checks that it is what
// the entry says: the same inode, sealed against resizing and against writes
// by anyone but its sender, valid layout, same id, geometry and owner.
std::optional<FrameSegment> open_segment(const EntrySnapshot& entry, Outcome& outcome);

}  // namespace spout::shm
