// What a receiver checks of the GPU ring a sender hands it, before anything
// maps or imports it. The sender is another process: it chose every field of
// the message and every descriptor, and a descriptor that is not memory the
// driver can map whole makes the import block (a FIFO, a socket) or the first
// copy die of SIGBUS (memory smaller than the image, or cut short later).
// Each check says why it refused, for the receiver to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/ring/descriptor_socket.h"
#include "shm/frame_geometry.h"
#include "shm/validation.h"

namespace spout::gpu {

// The bytes an image of `geometry` holds at least, whatever the driver's
// tiling: its texels packed tightly, at the size the pixel-format table gives
// its format. Nothing when the table does not know the format with that many
// bytes per texel, or the size is out of range (no arithmetic overflows).
std::optional<std::uint64_t> ring_image_bytes(const shm::FrameGeometry& geometry);

// Why the ring message, which came with `descriptors` descriptors, is no ring
// for the segment `layout`; nothing when every field holds up.
std::optional<std::string> refuse_ring_message(const RingMessage& message, std::size_t descriptors,
                                               const shm::SegmentLayout& layout);

// Why `fd` is refused as the memory of one ring image that needs
// `image_bytes`, of which the message says it holds `memory_size`; nothing
// when it is a memfd sealed against shrinking that holds at least that much.
// Never reads, maps or blocks on `fd`.
std::optional<std::string> refuse_ring_memory(int fd, std::uint64_t memory_size, std::uint64_t image_bytes);

}  // namespace spout::gpu
