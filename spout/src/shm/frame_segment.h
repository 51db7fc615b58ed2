// One sender's frame segment, as its writer (read-write) or a reader
// (read-only) maps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shm/mapping.h"
#include "shm/registry.h"
#include "shm/validation.h"

namespace spout::shm {

struct FrameSegment {
    Mapping mapping;
    SegmentLayout layout;
    std::string object_name;
};

// Creates the segment for a sender of this geometry under a fresh id from
// the registry; nothing when the geometry is refused or memory cannot be
// had. Called under the registry lock, and the segment is entered in the
// registry before the lock is let go: any segment not named by an entry is
// then garbage that the registry's sweep may remove.
std::optional<FrameSegment> create_segment(Registry& registry, const Registry::Lock& held,
                                           const FrameGeometry& geometry, const ProcessIdentity& owner);

// Maps the segment an entry points to, read-only, and checks that it is what
// the entry says: valid layout, same id, geometry and owner.
std::optional<FrameSegment> open_segment(const Registry& registry, const EntrySnapshot& entry);

}  // namespace spout::shm
