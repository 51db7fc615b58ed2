// The seqlock protocol over the slots of a validated frame segment. The one
// sender of a segment writes into a slot other than the newest; any number of
// readers copy the newest and check afterwards that its sequence did not move.
//
// Writer: sequence += 1 (odd), release fence, write pixels, store frame number
// and time, sequence += 1 (even, release), then newest slot and newest frame
// number (release). Reader: newest slot (acquire), sequence (acquire, must be
// even), frame number and time, copy pixels, acquire fence, sequence again:
// unchanged means the copy is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shm/validation.h"

namespace spout::shm {

struct SlotRead {
    std::uint32_t slot = 0;
    std::uint64_t sequence = 0;
    std::uint64_t frame_number = 0;
    std::int64_t publish_time_ns = 0;
};

// Everything below takes a segment image that validate_segment() accepted
// with `layout`; slot indexes found in the image are checked again on every
// use, since the image keeps changing.

// The newest published frame, or nothing when none is (or the slot being
// pointed at is mid-write over and over, which only a misbehaving writer does).
std::optional<SlotRead> begin_slot_read(const std::byte* image, const SegmentLayout& layout);
bool end_slot_read(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot, std::uint64_t sequence);
std::uint64_t newest_frame_number(const std::byte* image);

const std::byte* slot_pixels(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot);
std::byte* slot_pixels(std::byte* image, const SegmentLayout& layout, std::uint32_t slot);

// Frame numbers and times of the published frames still in the slots.
struct SlotStamp {
    std::uint64_t frame_number = 0;
    std::int64_t publish_time_ns = 0;
};
std::size_t slot_stamps(const std::byte* image, const SegmentLayout& layout, SlotStamp* out, std::size_t capacity);

// ---- the writer's side (the segment's own sender only) ----
void write_segment_header(std::byte* image, const SegmentLayout& layout);
// The slot the next frame goes to: never the newest one.
std::uint32_t next_write_slot(const std::byte* image, const SegmentLayout& layout);
void begin_slot_write(std::byte* image, std::uint32_t slot);
void commit_slot_write(std::byte* image, std::uint32_t slot, std::uint64_t frame_number, std::int64_t publish_time_ns);
void abandon_slot_write(std::byte* image, std::uint32_t slot);

}  // namespace spout::shm
