#include "shm/frame_segment.h"

#include <cerrno>

#include "shm/frame_slots.h"
#include "shm/registry.h"
#include "shm/shared_object.h"

namespace spout::shm {
namespace {

// Ids can collide with leftovers when the registry was recreated; a few
// fresh ids are tried before giving up.
constexpr int kCreateAttempts = 16;

}  // namespace

std::optional<FrameSegment> create_segment(Registry& registry, const Registry::Lock& held,
                                           const FrameGeometry& geometry, const ProcessIdentity& owner) {
    const auto sizes = segment_sizes(geometry, layout::kSlotCount);
    if (!sizes) return std::nullopt;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::uint64_t id = registry.allocate_segment_id(held);
        std::string name = registry.segment_name(id);
        auto object = create_shared(name, sizes->total_size);
        if (!object) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        SegmentLayout layout{geometry, layout::kSlotCount, *sizes, id, owner};
        write_segment_header(object->mapping.data(), layout);
        return FrameSegment{std::move(object->mapping), layout, std::move(name)};
    }
    return std::nullopt;
}

std::optional<FrameSegment> open_segment(const Registry& registry, const EntrySnapshot& entry) {
    std::string name = registry.segment_name(entry.segment_id);
    auto object = open_shared(name, Access::read_only);
    if (!object) return std::nullopt;
    const auto layout = validate_segment(object->mapping.data(), object->size);
    if (!layout || layout->segment_id != entry.segment_id || layout->geometry != entry.geometry ||
        layout->owner != entry.owner) {
        return std::nullopt;
    }
    return FrameSegment{std::move(object->mapping), *layout, std::move(name)};
}

}  // namespace spout::shm
