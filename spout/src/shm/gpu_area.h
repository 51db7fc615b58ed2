// Reading and writing the GPU-sharing offer in a frame segment's first page
// (layout::GpuShareArea). The reader side validates everything it copies out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shm/validation.h"

namespace spout::shm {

struct GpuOffer {
    std::uint32_t ring_slots = 0;
    std::uint32_t vk_format = 0;
    std::array<std::uint8_t, 16> device_uuid{};
    std::array<std::uint8_t, 16> driver_uuid{};
    std::string socket_name;  // abstract name, without the leading NUL
};

// Sender: fills the area and sets the magic last. Once per segment.
void publish_gpu_offer(std::byte* image, const GpuOffer& offer);
// Sender, while the slot is being written: whether its pixels are written.
// Every slot write starts as pixels written, ring not.
void mark_slot_pixels(std::byte* image, const SegmentLayout& layout, std::uint32_t slot, bool written);
void mark_slot_ring(std::byte* image, const SegmentLayout& layout, std::uint32_t slot, bool written);

// Receiver: the offer, or nothing when there is none or it does not hold up
// (unknown version, a ring that is not one image per slot, a bad name).
std::optional<GpuOffer> read_gpu_offer(const std::byte* image, const SegmentLayout& layout);
// Receiver, between begin and end of a slot read: whether the slot's pixels
// hold its frame. Always true for a segment without an offer.
bool slot_pixels_written(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot);
// Likewise for the slot's GPU image; false without an offer.
bool slot_ring_written(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot);

}  // namespace spout::shm
