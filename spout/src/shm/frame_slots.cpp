/*
 * Runs a seqlock over the slots of a frame segment image. The image is laid out as the segment
 * header, then one slot header per slot, then pixel data starting at data_offset with one slot
 * every slot_stride bytes. The writer picks a slot with next_write_slot and calls
 * begin_slot_write, which makes its sequence odd. It then writes the pixels and ends with
 * commit_slot_write, which makes the sequence even and points newest_slot at the slot, or with
 * abandon_slot_write. Readers pair begin_slot_read with end_slot_read around their copy of
 * slot_pixels.
 */
#include "shm/frame_slots.h"

#include <atomic>
#include <cstring>

#include "base/atomic_field.h"

namespace spout::shm {

using base::atomic_load;
using base::atomic_store;
namespace {

using namespace layout;

// A reader that keeps finding the newest slot mid-write gives up after this
// many tries: an honest sender never rewrites the newest slot, so this only
// happens when the sender lapped the reader several times in a row.
constexpr int kReadAttempts = 8;

// Reinterprets the first bytes of the image as its header, with no check of its own: callers pass
// an image that validate_segment() accepted.
const SegmentHeader& header_of(const std::byte* image) { return *reinterpret_cast<const SegmentHeader*>(image); }
SegmentHeader& header_of(std::byte* image) { return *reinterpret_cast<SegmentHeader*>(image); }

// The slot headers follow the segment header directly; `slot` must be below slot_count, which
// callers check.
const SlotHeader& slot_of(const std::byte* image, std::uint32_t slot) {
    return reinterpret_cast<const SlotHeader*>(image + sizeof(SegmentHeader))[slot];
}
SlotHeader& slot_of(std::byte* image, std::uint32_t slot) {
    return reinterpret_cast<SlotHeader*>(image + sizeof(SegmentHeader))[slot];
}

}  // namespace

std::optional<SlotRead> begin_slot_read(const std::byte* image, const SegmentLayout& layout) {
    const SegmentHeader& header = header_of(image);
    // The loop re-reads newest_slot each time, since a committing writer moves it after the slot
    // it was rewriting becomes even again.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const std::uint32_t slot = atomic_load(header.newest_slot, std::memory_order_acquire);
        // The index comes from shared memory that the writer may change, so it is checked on every
        // read.
        if (slot >= layout.slot_count) return std::nullopt;
        const SlotHeader& slot_header = slot_of(image, slot);
        const std::uint64_t sequence = atomic_load(slot_header.sequence, std::memory_order_acquire);
        if (sequence % 2 != 0) continue;  // being rewritten: the newest slot has moved on
        SlotRead read;
        read.slot = slot;
        read.sequence = sequence;
        read.frame_number = atomic_load(slot_header.frame_number, std::memory_order_relaxed);
        read.publish_time_ns = atomic_load(slot_header.publish_time_ns, std::memory_order_relaxed);
        // Zero means the slot was never committed, or its write was abandoned.
        if (read.frame_number == 0) return std::nullopt;  // nothing published yet
        return read;
    }
    return std::nullopt;
}

bool end_slot_read(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot, std::uint64_t sequence) {
    // An odd sequence can never match a finished write, so it is refused before the memory is
    // touched.
    if (slot >= layout.slot_count || sequence % 2 != 0) return false;
    // Keeps the reads of the copy before the second look at the sequence.
    std::atomic_thread_fence(std::memory_order_acquire);
    return atomic_load(slot_of(image, slot).sequence, std::memory_order_relaxed) == sequence;
}

std::uint64_t newest_frame_number(const std::byte* image) {
    return atomic_load(header_of(image).newest_frame_number, std::memory_order_acquire);
}

const std::byte* slot_pixels(const std::byte* image, const SegmentLayout& layout, std::uint32_t slot) {
    if (slot >= layout.slot_count) return nullptr;
    // Widening to 64 bits keeps slot times stride from wrapping. For example, data_offset 4096,
    // stride 8294400 and slot 2 give offset 16592896.
    return image + layout.sizes.data_offset + std::uint64_t{slot} * layout.sizes.slot_stride;
}

std::byte* slot_pixels(std::byte* image, const SegmentLayout& layout, std::uint32_t slot) {
    if (slot >= layout.slot_count) return nullptr;
    return image + layout.sizes.data_offset + std::uint64_t{slot} * layout.sizes.slot_stride;
}

// Uses the same before-and-after test per slot without copying pixels. A slot counts only if its
// sequence was even and unchanged and it holds a frame, and at most `capacity` stamps are written.
std::size_t slot_stamps(const std::byte* image, const SegmentLayout& layout, SlotStamp* out, std::size_t capacity) {
    std::size_t count = 0;
    for (std::uint32_t slot = 0; slot < layout.slot_count && count < capacity; ++slot) {
        const SlotHeader& slot_header = slot_of(image, slot);
        const std::uint64_t before = atomic_load(slot_header.sequence, std::memory_order_acquire);
        SlotStamp stamp{atomic_load(slot_header.frame_number, std::memory_order_relaxed),
                        atomic_load(slot_header.publish_time_ns, std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = atomic_load(slot_header.sequence, std::memory_order_relaxed);
        if (before % 2 == 0 && before == after && stamp.frame_number != 0) out[count++] = stamp;
    }
    return count;
}

// Builds the header in a local copy and copies it in whole. Zeroing the slot headers starts every
// sequence at 0 (even) and every frame number at 0, which reads as nothing published.
void write_segment_header(std::byte* image, const SegmentLayout& layout) {
    SegmentHeader header{};
    header.magic = kSegmentMagic;
    header.layout_version = kSegmentVersion;
    header.header_size = sizeof(SegmentHeader);
    header.slot_header_size = sizeof(SlotHeader);
    header.slot_count = layout.slot_count;
    header.width = layout.geometry.width;
    header.height = layout.geometry.height;
    header.gl_internal_format = layout.geometry.gl_internal_format;
    header.bytes_per_pixel = layout.geometry.bytes_per_pixel;
    header.frame_bytes = layout.sizes.frame_bytes;
    header.slot_stride = layout.sizes.slot_stride;
    header.data_offset = layout.sizes.data_offset;
    header.total_size = layout.sizes.total_size;
    header.segment_id = layout.segment_id;
    header.owner_pid = layout.owner_pid;
    header.newest_slot = 0;
    header.newest_frame_number = 0;
    std::memcpy(image, &header, sizeof header);
    std::memset(image + sizeof header, 0, std::size_t{layout.slot_count} * sizeof(SlotHeader));
}

std::uint32_t next_write_slot(const std::byte* image, const SegmentLayout& layout) {
    // The writer's own image: newest_slot is only ever stored by this writer.
    const std::uint32_t newest = atomic_load(header_of(image).newest_slot, std::memory_order_relaxed);
    // The modulo on `newest` keeps an out-of-range value from producing a bad index. With
    // slot_count 3, newest 2 gives 0 and newest 7 gives 2, so the newest slot is never chosen.
    return (newest % layout.slot_count + 1) % layout.slot_count;
}

void begin_slot_write(std::byte* image, std::uint32_t slot) {
    SlotHeader& slot_header = slot_of(image, slot);
    const std::uint64_t sequence = atomic_load(slot_header.sequence, std::memory_order_relaxed);
    // An even sequence becomes the next odd one (4 to 5). An odd one, left by a write that never
    // ended, jumps by 2 (5 to 7), so the value still changes while staying odd.
    atomic_store(slot_header.sequence, (sequence | 1) + (sequence & 1 ? 2 : 0), std::memory_order_relaxed);
    // Orders the odd sequence before every write of the pixels.
    std::atomic_thread_fence(std::memory_order_release);
}

void commit_slot_write(std::byte* image, std::uint32_t slot, std::uint64_t frame_number, std::int64_t publish_time_ns) {
    SegmentHeader& header = header_of(image);
    SlotHeader& slot_header = slot_of(image, slot);
    atomic_store(slot_header.frame_number, frame_number, std::memory_order_relaxed);
    atomic_store(slot_header.publish_time_ns, publish_time_ns, std::memory_order_relaxed);
    const std::uint64_t sequence = atomic_load(slot_header.sequence, std::memory_order_relaxed);
    // The release store makes the stamps and pixels visible before the even sequence. newest_slot
    // is stored only afterwards, so a reader that follows it finds a complete slot.
    atomic_store(slot_header.sequence, sequence + 1, std::memory_order_release);
    atomic_store(header.newest_slot, slot, std::memory_order_release);
    atomic_store(header.newest_frame_number, frame_number, std::memory_order_release);
}

void abandon_slot_write(std::byte* image, std::uint32_t slot) {
    SlotHeader& slot_header = slot_of(image, slot);
    // Its old content is partly overwritten: it no longer holds a frame.
    atomic_store(slot_header.frame_number, std::uint64_t{0}, std::memory_order_relaxed);
    atomic_store(slot_header.publish_time_ns, std::int64_t{0}, std::memory_order_relaxed);
    const std::uint64_t sequence = atomic_load(slot_header.sequence, std::memory_order_relaxed);
    // The sequence becomes even again with frame number 0, so readers see an empty slot rather
    // than a torn frame. newest_slot is left pointing at the previous frame.
    atomic_store(slot_header.sequence, sequence + 1, std::memory_order_release);
}

}  // namespace spout::shm
