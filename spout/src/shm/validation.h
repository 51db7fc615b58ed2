// Reads the shared layout back and decides whether it can be used. Every
// byte of a registry or frame segment was written by some other process, so
// these functions take a snapshot of what they check (a copy, never a second
// read) and use arithmetic that cannot overflow. Readers and the fuzz targets
// run exactly this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shm/frame_geometry.h"
#include "shm/layout.h"
#include "shm/process_identity.h"

namespace spout::shm {

// Where the parts of a frame segment of this geometry and slot count lie.
struct SegmentSizes {
    std::uint64_t frame_bytes = 0;
    std::uint64_t slot_stride = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t total_size = 0;
};
std::optional<SegmentSizes> segment_sizes(const FrameGeometry& geometry, std::uint32_t slot_count);

// A registry image that passed validation: its entries may be indexed
// 0..capacity-1 within the image.
struct RegistryLayout {
    std::uint32_t capacity = 0;
};
std::optional<RegistryLayout> validate_registry(const std::byte* image, std::uint64_t image_size);

// A registry entry copied out of shared memory and checked.
struct EntrySnapshot {
    char name[layout::kMaxNameBytes + 1] = {};
    std::uint32_t name_length = 0;
    FrameGeometry geometry;
    ProcessIdentity owner;
    std::uint64_t segment_id = 0;
    std::uint64_t registration_order = 0;

    std::string_view name_view() const { return {name, name_length}; }
};
enum class EntryCheck { free, used, corrupt };
// Copies the entry once, then validates the copy. `snapshot` is filled only
// when the result is `used`.
EntryCheck read_entry(const layout::RegistryEntry& entry, EntrySnapshot& snapshot);

// A frame segment image that passed validation.
struct SegmentLayout {
    FrameGeometry geometry;
    std::uint32_t slot_count = 0;
    SegmentSizes sizes;
    std::uint64_t segment_id = 0;
    ProcessIdentity owner;
};
std::optional<SegmentLayout> validate_segment(const std::byte* image, std::uint64_t image_size);

bool valid_sender_name(std::string_view name);

}  // namespace spout::shm
