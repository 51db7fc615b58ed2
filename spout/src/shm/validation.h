// Reads the shared layout back and decides whether it can be used. Every
// byte of a registry or frame segment was written by some other process, so
// these functions take a snapshot of what they check (a copy, never a second
// read) and use arithmetic that cannot overflow. Readers and the fuzz targets
// run exactly this code.
#pragma once

#include "Spout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shm/frame_geometry.h"
#include "shm/layout.h"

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
    std::int32_t owner_pid = 0;
    std::int32_t segment_fd = -1;
    std::uint64_t segment_inode = 0;
    std::uint64_t segment_id = 0;
    std::uint64_t registration_order = 0;

    std::string_view name_view() const { return {name, name_length}; }
};
enum class EntryCheck { free, claimed, used, corrupt, changing };
// Copies the entry once, then validates the copy. `snapshot` is filled only
// when the result is `used`. `changing`: its owner was rewriting it during
// the copy (the seqlock moved); read it again.
EntryCheck read_entry(const layout::RegistryEntry& entry, EntrySnapshot& snapshot);

// A frame segment image that passed validation.
struct SegmentLayout {
    FrameGeometry geometry;
    std::uint32_t slot_count = 0;
    SegmentSizes sizes;
    std::uint64_t segment_id = 0;
    std::int32_t owner_pid = 0;
};
std::optional<SegmentLayout> validate_segment(const std::byte* image, std::uint64_t image_size);

// 1..255 bytes of valid UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF) without NUL: every receiver can decode it.
bool valid_sender_name(std::string_view name);
// Why a name is not valid: NameEmpty, NameTooLong, or NameNotUtf8 (which
// also stands for a NUL inside); Ok for a valid one.
SpoutStatus sender_name_status(std::string_view name);
bool valid_utf8(std::string_view text);

}  // namespace spout::shm
