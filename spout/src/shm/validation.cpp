/*
 * Checks shared-memory images written by other processes before anything uses them. Each validator
 * copies the header or entry out once, then checks only the copy, so a writer changing bytes
 * mid-check cannot make one field pass and another be read differently. Sizes are recomputed in
 * 64-bit arithmetic from bounded inputs and compared with the stored ones; any mismatch rejects
 * the image. Name checks cover length, NUL and strict UTF-8, and sender_name_status maps the same
 * rules onto a status.
 */
#include "shm/validation.h"

#include <atomic>
#include <cstring>

#include "base/atomic_field.h"

namespace spout::shm {

using base::atomic_copy_out;
using base::atomic_load;
namespace {

using namespace layout;

constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    // Rounds up to a multiple: align_up(100, 64) = (163 / 64) * 64 = 128; a value already aligned
    // stays unchanged.
    return (value + alignment - 1) / alignment * alignment;
}

// Registries with other capacities are accepted, within reason: another
// implementation may size it differently.
constexpr std::uint32_t kMaxAcceptedCapacity = 1u << 16;

}  // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        // ASCII bytes are complete characters and need no further checks.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead of 0xF8 or above starts no valid
            // sequence.
            return false;
        }
        // A sequence cut off by the end of the text is refused before any byte past the end is
        // read.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // Indexed by sequence length. Any code below the smallest one its length can encode is an
        // overlong form; C0 80 decodes to 0, below 0x80, and fails.
        constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogates (ED A0 80 decodes to 0xD800) and codes beyond U+10FFFF are refused too, even
        // when the bytes are well formed.
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool valid_sender_name(std::string_view name) {
    // The checks run from cheapest to costliest, so the UTF-8 walk only sees names of 1 to
    // kMaxNameBytes bytes without a NUL.
    return !name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos &&
           valid_utf8(name);
}

SpoutStatus sender_name_status(std::string_view name) {
    if (name.empty()) return SpoutStatus::NameEmpty;
    if (name.size() > kMaxNameBytes) return SpoutStatus::NameTooLong;
    // Once empty and too long are ruled out, any other failure is an embedded NUL or bad UTF-8,
    // and both are reported as NameNotUtf8.
    return valid_sender_name(name) ? SpoutStatus::Ok : SpoutStatus::NameNotUtf8;
}

std::optional<SegmentSizes> segment_sizes(const FrameGeometry& geometry, std::uint32_t slot_count) {
    const auto bytes = frame_bytes(geometry);
    // Refuses a geometry that frame_bytes rejects or a slot count outside
    // kMinSlotCount..kMaxSlotCount, so the sums below stay bounded.
    if (!bytes || slot_count < kMinSlotCount || slot_count > kMaxSlotCount) return std::nullopt;
    SegmentSizes sizes;
    sizes.frame_bytes = *bytes;
    // frame_bytes is at most 2^31 and slot_count at most 16: no overflow.
    sizes.slot_stride = align_up(*bytes, kSlotAlignment);
    // Pixel data begins after the segment header and one SlotHeader per slot, rounded up to
    // kDataAlignment.
    sizes.data_offset =
        align_up(sizeof(SegmentHeader) + std::uint64_t{slot_count} * sizeof(SlotHeader), kDataAlignment);
    sizes.total_size = sizes.data_offset + std::uint64_t{slot_count} * sizes.slot_stride;
    return sizes;
}

std::optional<RegistryLayout> validate_registry(const std::byte* image, std::uint64_t image_size) {
    if (!image || image_size < sizeof(RegistryHeader)) return std::nullopt;
    // Zero-initialised so the compiler sees it as initialised; the copy then overwrites all of it.
    RegistryHeader header{};                         // filled by the copy; GCC cannot see through it
    atomic_copy_out(&header, image, sizeof header);  // others bump the generation meanwhile
    if (header.magic != kRegistryMagic || header.layout_version != kRegistryVersion) return std::nullopt;
    if (header.header_size != sizeof(RegistryHeader) || header.entry_size != sizeof(RegistryEntry)) return std::nullopt;
    // A zero capacity, or one above 65536, is refused before any size is computed from it.
    if (header.capacity == 0 || header.capacity > kMaxAcceptedCapacity) return std::nullopt;
    const std::uint64_t expected = sizeof(RegistryHeader) + std::uint64_t{header.capacity} * sizeof(RegistryEntry);
    // The stored total must match the recomputed one exactly and fit in the mapped image, so
    // indexing any entry 0..capacity-1 stays inside the image.
    if (header.total_size != expected || expected > image_size) return std::nullopt;
    return RegistryLayout{header.capacity};
}

EntryCheck read_entry(const RegistryEntry& shared, EntrySnapshot& snapshot) {
    // The owner rewrites a used entry under its seqlock: a copy taken while
    // the sequence was odd, or moved during the copy, is not believed.
    const std::uint64_t before = atomic_load(shared.sequence, std::memory_order_acquire);
    RegistryEntry entry{};
    atomic_copy_out(&entry, &shared, sizeof entry);
    // This fence keeps the second sequence load from moving ahead of the copied bytes.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t after = atomic_load(shared.sequence, std::memory_order_relaxed);
    // The state is judged before the seqlock, so free and claimed entries are reported even while
    // their sequence moves.
    if (entry.state == kEntryFree) return EntryCheck::free;
    if (entry.state == kEntryClaimed) return EntryCheck::claimed;
    // Any state value other than the three known ones is corrupt.
    if (entry.state != kEntryUsed) return EntryCheck::corrupt;
    if (before % 2 != 0 || before != after) return EntryCheck::changing;
    // The length is bounded before it indexes name, so name[name_length] below stays inside the
    // array of kMaxNameBytes + 1.
    if (entry.name_length == 0 || entry.name_length > kMaxNameBytes) return EntryCheck::corrupt;
    const std::string_view name(entry.name, entry.name_length);
    // The byte after the name must be the terminator, and the name must pass the same rule senders
    // are held to.
    if (entry.name[entry.name_length] != '\0' || !valid_sender_name(name)) return EntryCheck::corrupt;
    const FrameGeometry geometry{entry.width, entry.height, entry.gl_internal_format, entry.bytes_per_pixel};
    if (!frame_bytes(geometry)) return EntryCheck::corrupt;
    // A usable entry needs a positive pid, a non-negative descriptor and a nonzero segment id; a
    // zero id never names a segment.
    if (entry.owner_pid <= 0 || entry.segment_fd < 0 || entry.segment_id == 0) return EntryCheck::corrupt;

    // The snapshot is only written after every check passes, so a failed read leaves the caller's
    // snapshot as it was.
    std::memcpy(snapshot.name, entry.name, entry.name_length);
    snapshot.name[entry.name_length] = '\0';
    snapshot.name_length = entry.name_length;
    snapshot.geometry = geometry;
    snapshot.owner_pid = entry.owner_pid;
    snapshot.segment_fd = entry.segment_fd;
    snapshot.segment_inode = entry.segment_inode;
    snapshot.segment_id = entry.segment_id;
    snapshot.registration_order = entry.registration_order;
    return EntryCheck::used;
}

std::optional<SegmentLayout> validate_segment(const std::byte* image, std::uint64_t image_size) {
    if (!image || image_size < sizeof(SegmentHeader)) return std::nullopt;
    SegmentHeader header;
    // The header is copied out whole, and every check below looks only at the copy.
    std::memcpy(&header, image, sizeof header);
    if (header.magic != kSegmentMagic || header.layout_version != kSegmentVersion) return std::nullopt;
    if (header.header_size != sizeof(SegmentHeader) || header.slot_header_size != sizeof(SlotHeader))
        return std::nullopt;
    const FrameGeometry geometry{header.width, header.height, header.gl_internal_format, header.bytes_per_pixel};
    // segment_sizes also checks the geometry and slot count, so a header with bad ones fails here.
    const auto sizes = segment_sizes(geometry, header.slot_count);
    if (!sizes) return std::nullopt;
    // The derived sizes are recomputed, never believed: they must match.
    if (header.frame_bytes != sizes->frame_bytes || header.slot_stride != sizes->slot_stride ||
        header.data_offset != sizes->data_offset || header.total_size != sizes->total_size) {
        return std::nullopt;
    }
    // The recomputed total must fit in the mapped bytes, so every slot's data lies within the
    // image.
    if (sizes->total_size > image_size) return std::nullopt;
    if (header.segment_id == 0 || header.owner_pid <= 0) return std::nullopt;
    return SegmentLayout{geometry, header.slot_count, *sizes, header.segment_id, header.owner_pid};
}

}  // namespace spout::shm
