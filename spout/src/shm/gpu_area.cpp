/*
 * Writes and reads the GPU-sharing offer kept at a fixed offset in a segment image, and the
 * per-slot flags saying whether a slot's pixels or its GPU image hold its frame. The sender sets
 * every offer field and only then release-stores the magic, so a receiver whose acquire load sees
 * the magic also sees those fields. The slot flags are relaxed stores made while the slot's
 * seqlock is odd, and are read under that seqlock. The reader copies the area once and checks only
 * the copy, so later writes cannot change a field after its check.
 */
#include "shm/gpu_area.h"

#include <cstring>

#include "base/atomic_field.h"
#include "shm/layout.h"

namespace spout::shm {

using base::atomic_load;
using base::atomic_store;
namespace {

// The image must map at least kGpuAreaOffset plus the size of the area; no size is checked here.
layout::GpuShareArea& area(std::byte* image) {
    return *reinterpret_cast<layout::GpuShareArea*>(image + layout::kGpuAreaOffset);
}
const layout::GpuShareArea& area(const std::byte* image) {
    return *reinterpret_cast<const layout::GpuShareArea*>(image + layout::kGpuAreaOffset);
}

}  // namespace

void publish_gpu_offer(std::byte* image, const GpuOffer& offer) {
    layout::GpuShareArea& a = area(image);
    a.version = layout::kGpuAreaVersion;
    a.ring_slots = offer.ring_slots;
    a.vk_format = offer.vk_format;
    std::memcpy(a.device_uuid, offer.device_uuid.data(), sizeof a.device_uuid);
    std::memcpy(a.driver_uuid, offer.driver_uuid.data(), sizeof a.driver_uuid);
    // Longer names are cut: a 120-byte name keeps its first 104 bytes and stores 104 as its
    // length, and the memset leaves no older bytes after it.
    const std::size_t length = std::min<std::size_t>(offer.socket_name.size(), layout::kMaxSocketNameBytes);
    std::memset(a.socket_name, 0, sizeof a.socket_name);
    std::memcpy(a.socket_name, offer.socket_name.data(), length);
    a.socket_name_length = static_cast<std::uint32_t>(length);
    // Stored last and with release, so it pairs with the acquire loads in the readers.
    atomic_store(a.magic, layout::kGpuAreaMagic, std::memory_order_release);
}

void mark_slot_pixels(std::byte* image, const SegmentLayout& layout, std::uint32_t slot, bool written) {
    // slot_count bounds the segment and kMaxSlotCount bounds the flag arrays; a slot past either
    // is ignored.
    if (slot >= layout.slot_count || slot >= layout::kMaxSlotCount) return;
    atomic_store(area(image).pixels_written[slot], written ? 1u : 0u, std::memory_order_relaxed);
}

void mark_slot_ring(std::byte* image, const SegmentLayout& layout, std::uint32_t slot, bool written) {
    if (slot >= layout.slot_count || slot >= layout::kMaxSlotCount) return;
    atomic_store(area(image).ring_written[slot], written ? 1u : 0u, std::memory_order_relaxed);
}

std::optional<GpuOffer> read_gpu_offer(const std::byte* image, const SegmentLayout& layout) {
    const layout::GpuShareArea& a = area(image);
    if (atomic_load(a.magic, std::memory_order_acquire) != layout::kGpuAreaMagic) return std::nullopt;
    // One copy of the area, then checks on the copy only.
    layout::GpuShareArea copy;
    std::memcpy(&copy, &a, sizeof copy);
    // One GPU image per slot: an offer whose ring size differs from the segment's slot count is
    // refused.
    if (copy.version != layout::kGpuAreaVersion || copy.ring_slots != layout.slot_count) return std::nullopt;
    // A zero length is refused, and the upper bound keeps the assign below inside the copied
    // array.
    if (copy.socket_name_length == 0 || copy.socket_name_length > layout::kMaxSocketNameBytes) return std::nullopt;
    GpuOffer offer;
    offer.ring_slots = copy.ring_slots;
    offer.vk_format = copy.vk_format;
    std::memcpy(offer.device_uuid.data(), copy.device_uuid, 16);
    std::memcpy(offer.driver_uuid.data(), copy.driver_uuid, 16);
    offer.socket_name.assign(copy.socket_name, copy.socket_name_length);
    return offer;
}

bool slot_pixels_written(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot) {
    const layout::GpuShareArea& a = area(image);
    // With no offer, slots always carry pixels, hence true; an out-of-range slot is false.
    if (atomic_load(a.magic, std::memory_order_acquire) != layout::kGpuAreaMagic) return true;
    if (slot >= layout.slot_count || slot >= layout::kMaxSlotCount) return false;
    return atomic_load(a.pixels_written[slot], std::memory_order_relaxed) != 0;
}

bool slot_ring_written(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot) {
    const layout::GpuShareArea& a = area(image);
    // With no offer there is no GPU image, so no slot's ring can hold its frame.
    if (atomic_load(a.magic, std::memory_order_acquire) != layout::kGpuAreaMagic) return false;
    if (slot >= layout.slot_count || slot >= layout::kMaxSlotCount) return false;
    return atomic_load(a.ring_written[slot], std::memory_order_relaxed) != 0;
}

}  // namespace spout::shm
