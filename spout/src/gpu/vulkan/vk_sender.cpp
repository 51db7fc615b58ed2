/*
 * Sends a caller's Vulkan image as frames on a named shared-memory channel and, where the device
 * can export memory, also through a ring of exported images that receivers import. send checks the
 * image, format, size and name, picks the channel (a new name takes over only once a frame under
 * it is committed) and keeps a ring matching the frame's geometry. It then records one command
 * buffer through the shared Transfer that copies the image into the ring slot, into a host staging
 * buffer, or both. Staging pixels are flipped into the slot's bottom-first row order, the slot is
 * marked and the frame committed. refused_geometry_ keeps a failed export from being retried on
 * every frame.
 */
#include <chrono>
#include <cstring>

#include "gpu/ring/gpu_sharing.h"
#include "gpu/ring/ring_formats.h"
#include "gpu/vulkan/vk_formats.h"
#include "gpu/vulkan/vk_share.h"
#include "image/image_formats.h"
#include "shm/gpu_area.h"
#include "shm/layout.h"
#include "shm/validation.h"

namespace spout::gpu::vulkan {
namespace {

// Names longer than this are refused with NameTooLong before any channel is opened.
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

// Zero while no ring exists; otherwise the count the ring's handover reports.
unsigned int VulkanSender::gpu_receivers() const {
    return ring_ ? static_cast<unsigned int>(ring_->handover.gpu_receivers()) : 0;
}

// Each exported image is released against the caller's device before the Ring, handover included,
// is destroyed.
void VulkanSender::drop_ring() {
    if (ring_) {
        for (ExportedRingImage& image : ring_->images) image.image.release(device_.vk, device_.device);
    }
    ring_.reset();
}

// Leaves no ring, no channel under either name, no remembered refusal and offered_segment_
// cleared, so no slot marks are written until a new offer is made.
void VulkanSender::release() {
    drop_ring();
    renamed_.reset();
    channel_.reset();
    refused_geometry_.reset();
    offered_segment_ = 0;
    gpu_sharing_ = false;
}

// Exports kSlotCount images of geometry and format, one per channel slot, and hands each image's
// fd, memory size and dedicated flag to the handover; false if this geometry failed last time or
// if any step fails.
bool VulkanSender::make_ring(const shm::FrameGeometry& geometry, VkFormat format) {
    drop_ring();
    // A geometry that failed stays skipped until a different geometry arrives or release clears
    // it, so a failing export is not retried every frame.
    if (refused_geometry_ == geometry) return false;
    // Set before trying, so every early return below leaves this geometry refused; cleared only
    // once the whole ring is built.
    refused_geometry_ = geometry;  // until it worked
    // A Vulkan image holds the picture's top row first.
    auto handover = RingHandover::listen(geometry, /*rows_top_first=*/true);
    if (!handover) return false;
    Ring made{{}, std::move(*handover)};
    for (std::uint32_t slot = 0; slot < shm::layout::kSlotCount; ++slot) {
        auto image =
            export_ring_image(device_.vk, device_.physical, device_.device, format, geometry.width, geometry.height);
        if (!image) {
            // Images already exported are released here before `made` is discarded, so a partial
            // ring never leaks device memory.
            for (ExportedRingImage& done : made.images) done.image.release(device_.vk, device_.device);
            return false;
        }
        made.handover.add_image(image->fd.get(), image->image.memory_size, image->image.dedicated);
        made.images.push_back(std::move(*image));
    }
    ring_ = std::move(made);
    refused_geometry_.reset();
    return true;
}

// Returns false with outcome set on any refusal or failure, and in that case commits no frame;
// checks run in the order image, layout, format, size, name.
bool VulkanSender::send(const ImageArgs& args, VkSemaphore wait, unsigned int sync_timeout_ms, shm::Outcome& outcome) {
    if (!args.image) {
        outcome.set(SpoutStatus::NullArgument, "no image");
        return false;
    }
    if (args.layout == VK_IMAGE_LAYOUT_UNDEFINED || args.layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        outcome.set(SpoutStatus::InvalidArgument,
                    "an image in VK_IMAGE_LAYOUT_UNDEFINED or PREINITIALIZED has no "
                    "content to send");
        return false;
    }
    // A format with red and blue swapped goes as its twin, through memory.
    const VkFormat twin = swapped_twin(args.format);
    const VkFormat frame_format = twin != VK_FORMAT_UNDEFINED ? twin : args.format;
    const std::uint32_t format_code = format_code_for_vulkan(static_cast<std::uint32_t>(frame_format));
    const auto pixel = image::find_frame_format(format_code);
    if (!pixel) {
        outcome.set(SpoutStatus::UnsupportedFormat, "the VkFormat has no twin among the formats frames carry");
        return false;
    }
    // The ring is rebuilt whenever this tuple differs from the one its handover was made for.
    const shm::FrameGeometry geometry{args.width, args.height, format_code, pixel->bytes_per_pixel};
    const auto frame_bytes = shm::frame_bytes(geometry);
    if (!frame_bytes) {
        outcome.set(SpoutStatus::InvalidArgument, "the size is zero or larger than frames can be");
        return false;
    }
    if (name_.empty()) {
        outcome.set(SpoutStatus::NameEmpty);
        return false;
    }
    if (name_.size() > kMaxNameBytes) {
        outcome.set(SpoutStatus::NameTooLong);
        return false;
    }
    // A new name takes over once a frame went out under it; until then the
    // sender stays under the old one (as SetSenderName does for textures).
    if (channel_ && channel_->name() == name_) {
        // Sending under the committed name again drops a pending rename, e.g. renaming A to B and
        // back to A before any frame discards B's channel.
        renamed_.reset();
    } else if (!renamed_ || renamed_->name() != name_) {
        renamed_ = std::make_unique<shm::SenderChannel>(name_);
    }
    // One of the two is always set here: with no channel_ the first branch above is false and the
    // second creates renamed_.
    shm::SenderChannel& channel = renamed_ ? *renamed_ : *channel_;
    // The ring needs the external-memory extension, permission to share, and a format that needs
    // no red/blue swap.
    const bool gpu = device_.external_memory && gpu_sharing_allowed() && twin == VK_FORMAT_UNDEFINED;
    if (!gpu) {
        drop_ring();
    } else if (!ring_ || ring_->handover.geometry() != geometry) {
        make_ring(geometry, args.format);
    }

    std::byte* slot_pixels = channel.begin_frame(geometry, &outcome);
    // A null slot ends the send with whatever begin_frame left in outcome.
    if (!slot_pixels) return false;
    const shm::SegmentLayout* layout = channel.segment_layout();
    const auto slot = channel.slot_in_progress();
    // A slot index beyond the ring, or a segment whose slot count differs from the ring's size,
    // makes this frame go by pixels only.
    const bool use_ring =
        ring_ && layout && slot && *slot < ring_->images.size() && layout->slot_count == ring_->images.size();
    if (use_ring) {
        // The offer is repeated every frame; offered_segment_ records which segment carries it, so
        // slot marks below are written only there.
        ring_->handover.offer(channel.segment_image(), *layout, static_cast<std::uint32_t>(frame_format), device_.ids);
        offered_segment_ = layout->segment_id;
    }
    bool pixels = true;
    if (use_ring) {
        // Receivers that came or changed their mind are heard before deciding
        // whether this frame needs its pixels.
        ring_->handover.serve();
        // When no receiver needs pixels, the staging copy and the CPU row flip are skipped
        // entirely.
        pixels = ring_->handover.pixels_needed();
    }
    const VkBuffer staging = pixels ? transfer_.staging(static_cast<std::size_t>(*frame_bytes)) : VK_NULL_HANDLE;
    if (pixels && !staging) {
        // Abandoned so the slot begun above is not left half-written.
        channel.abandon_frame();
        outcome.set(SpoutStatus::SharedMemoryFailed, "no host-visible Vulkan buffer for the frame's pixels");
        return false;
    }

    const Functions& vk = device_.vk;
    const bool copied = transfer_.run(
        [&](VkCommandBuffer commands) {
            constexpr VkAccessFlags any = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // VK_NULL_HANDLE when the ring is not used; the ring barriers are then never recorded.
            const VkImage ring_image = use_ring ? ring_->images[*slot].image.image : VK_NULL_HANDLE;
            const ImageBarrier source_in{args.image, args.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                         VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT};
            // Between frames the ring's images are in GENERAL, the layout that
            // other processes' imports of the same memory assume; the whole
            // image is rewritten, so its old content may go.
            const ImageBarrier ring_in{ring_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
            if (use_ring) {
                image_barriers(vk, commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               {source_in, ring_in});
                // No flip: the ring keeps the image's top-first rows, as the handover was told in
                // make_ring.
                copy_image(vk, commands, args.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ring_image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, args.width, args.height, false);
            } else {
                image_barriers(vk, commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               {source_in});
            }
            // The source is still in TRANSFER_SRC_OPTIMAL here, so the same layout serves the copy
            // into the staging buffer.
            if (pixels) {
                const VkBufferImageCopy region{
                    0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {args.width, args.height, 1}};
                vk.cmd_copy_image_to_buffer(commands, args.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging, 1,
                                            &region);
                // Makes the transfer writes visible to host reads, which happen after run has
                // waited on its fence.
                VkBufferMemoryBarrier to_host{};
                to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
                to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
                to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                to_host.buffer = staging;
                to_host.size = VK_WHOLE_SIZE;
                vk.cmd_pipeline_barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                        nullptr, 1, &to_host, 0, nullptr);
            }
            // Back in the caller's layout, for whatever the caller does next.
            const ImageBarrier source_out{args.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, args.layout, 0, any};
            // Leaves the ring image in GENERAL for the receivers' imports, as the comment above
            // ring_in requires.
            const ImageBarrier ring_out{ring_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT};
            if (use_ring) {
                image_barriers(vk, commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               {source_out, ring_out});
            } else {
                image_barriers(vk, commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               {source_out});
            }
        },
        wait);
    if (!copied) {
        channel.abandon_frame();
        // The ring is dropped as well, so the next frame builds a fresh one through make_ring.
        drop_ring();
        outcome.set(SpoutStatus::SharedMemoryFailed, "the Vulkan copy of the frame failed");
        return false;
    }
    if (pixels) {
        // The slot keeps OpenGL's row order, bottom row first; the image's
        // row 0 is the picture's top.
        const std::size_t row = std::size_t{args.width} * pixel->bytes_per_pixel;
        const std::byte* from = transfer_.staging_memory();
        for (std::uint32_t y = 0; y < args.height; ++y) {
            std::byte* to = slot_pixels + std::size_t{args.height - 1 - y} * row;
            std::memcpy(to, from + std::size_t{y} * row, row);
            // The swap is done in the slot after the row is copied, turning the source's order
            // into the twin's.
            if (twin != VK_FORMAT_UNDEFINED) swap_red_blue(to, args.width);
        }
    }
    // Slots of the offered segment are marked even after the ring is gone (use_ring false), so
    // receivers know whether to read ring or pixels and whether pixels were written.
    if (layout && offered_segment_ == layout->segment_id && slot) {
        shm::mark_slot_pixels(channel.segment_image(), *layout, *slot, pixels);
        shm::mark_slot_ring(channel.segment_image(), *layout, *slot, use_ring);
    }
    channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
    channel.commit_frame();
    // Only after commit, so the old name stays visible until the new one has a frame.
    if (renamed_) channel_ = std::move(renamed_);  // the old name withdraws
    // Reflects how the last committed frame went.
    gpu_sharing_ = use_ring;
    outcome.set(SpoutStatus::Ok);
    return true;
}

}  // namespace spout::gpu::vulkan
