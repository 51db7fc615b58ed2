// Arbitrary bytes as a frame segment: validation, then the reader's seqlock
// protocol and a copy of the frame it points at, as a receiver does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "aligned_image.h"
#include "shm/frame_slots.h"
#include "shm/validation.h"

using namespace spout::shm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AlignedImage image(data, size);
    const auto layout = validate_segment(image.data(), image.size());
    if (!layout) return 0;
    if (layout->sizes.total_size > image.size()) __builtin_trap();

    newest_frame_number(image.data());
    SlotStamp stamps[16];
    slot_stamps(image.data(), *layout, stamps, 16);
    const auto read = begin_slot_read(image.data(), *layout);
    if (!read) return 0;
    const std::byte* pixels = slot_pixels(image.data(), *layout, read->slot);
    if (!pixels) __builtin_trap();
    // Touches every byte the receiver would upload: ASan flags any overrun.
    std::vector<std::byte> copy(pixels, pixels + layout->sizes.frame_bytes);
    end_slot_read(image.data(), *layout, read->slot, read->sequence);
    return 0;
}
