#include "gpu/ring/ring_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include "image/image_formats.h"
#include "shm/layout.h"

namespace spout::gpu {
namespace {

std::string bytes_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

std::optional<std::uint64_t> ring_image_bytes(const shm::FrameGeometry& geometry) {
    // The frame geometry's format field holds the library's format code.
    const auto format = image::find_frame_format(geometry.gl_internal_format);
    if (!format || format->bytes_per_pixel != geometry.bytes_per_pixel) return std::nullopt;
    return shm::frame_bytes(geometry);
}

std::optional<std::string> refuse_ring_message(const RingMessage& m, std::size_t descriptors,
                                               const shm::SegmentLayout& layout) {
    const shm::FrameGeometry& g = layout.geometry;
    if (m.type != kRingMessage) return "the sender's answer is not a ring message";
    if (m.segment_id != layout.segment_id) return "the sender's ring is for another segment";
    if (m.slot_count == 0 || m.slot_count > shm::layout::kMaxSlotCount || m.slot_count != layout.slot_count) {
        return "the sender's ring has " + std::to_string(m.slot_count) + " images for " +
               std::to_string(layout.slot_count) + " slots";
    }
    if (descriptors != m.slot_count) {
        return "the sender's ring came with " + std::to_string(descriptors) + " descriptors for " +
               std::to_string(m.slot_count) + " images";
    }
    if (m.width != g.width || m.height != g.height || m.format != g.gl_internal_format) {
        return "the sender's ring images are not of the frames' size and format";
    }
    if (g.width > INT_MAX || g.height > INT_MAX || !ring_image_bytes(g)) {
        return "the sender's frames have a size or format no ring image can have";
    }
    if (m.dedicated > 1 || m.rows_top_first > 1 || m.reserved0 != 0) {
        return "the sender's ring message has flags of no known meaning";
    }
    for (std::uint32_t slot = m.slot_count; slot < shm::layout::kMaxSlotCount; ++slot) {
        if (m.memory_size[slot] != 0) return "the sender's ring message declares memory for images it does not have";
    }
    return std::nullopt;
}

std::optional<std::string> refuse_ring_memory(int fd, std::uint64_t memory_size, std::uint64_t image_bytes) {
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) return "a ring descriptor cannot be examined";
    // Anything but a file of memory (a FIFO, a socket, a device) can make the
    // driver's import wait on the sender for ever.
    if (!S_ISREG(status.st_mode)) return "a ring descriptor is not a memfd but a FIFO, socket or other special file";
    // Only a memfd (sealable shared memory) answers with its seals; a seal
    // once set stays, so the size read after this is one the memory can only
    // grow from, never shrink from under the receiver's mapping.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) return "a ring descriptor is not a memfd";
    if (!(seals & F_SEAL_SHRINK)) return "a ring memfd is not sealed against shrinking";
    if (fstat(fd, &status) != 0 || status.st_size < 0) return "a ring descriptor cannot be examined";
    const auto file_bytes = static_cast<std::uint64_t>(status.st_size);
    if (memory_size > file_bytes) {
        return "a ring image declares " + bytes_text(memory_size) + " in a memfd of " + bytes_text(file_bytes);
    }
    if (memory_size < image_bytes) {
        return "a ring image declares " + bytes_text(memory_size) + " for an image of " + bytes_text(image_bytes);
    }
    return std::nullopt;
}

}  // namespace spout::gpu
