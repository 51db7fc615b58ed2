// One sender's frame segment: a sealed memfd that cannot shrink or grow, so
// that no other process can pull pages from under a mapping. It has no name;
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
#include "shm/segment_handover.h"
#include "shm/validation.h"

namespace spout::shm {

using base::Mapping;
using base::UniqueFd;

struct FrameSegment {
    UniqueFd fd;                          // the writer's descriptor; invalid for readers
    std::unique_ptr<SegmentOffer> offer;  // the writer's: hands the segment to receivers
    UniqueFd handed;                      // a reader's: the read-only descriptor its sender handed over
    Mapping mapping;
    SegmentLayout layout;
    std::uint64_t inode = 0;

    SegmentRef ref() const { return {layout.owner_pid, fd.get(), inode, layout.segment_id}; }
};

// Creates, sizes, seals and maps (read-write) the segment for a sender of
// this geometry under a fresh random id.
std::optional<FrameSegment> create_segment(const FrameGeometry& geometry, Outcome& outcome);

// Maps the segment an entry points to, read-only, and checks that it is what
// the entry says: the same inode, sealed against shrinking, valid layout,
// same id, geometry and owner.
std::optional<FrameSegment> open_segment(const EntrySnapshot& entry, Outcome& outcome);

}  // namespace spout::shm
