#include <chrono>
#include <climits>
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

// As on the other paths: a frame overtaken while it was copied is copied
// again, a bounded number of times.
constexpr int kCopyAttempts = 32;

}  // namespace

shm::ReceiverChannel& VulkanReceiver::channel() {
    if (!channel_) {
        channel_ = std::make_unique<shm::ReceiverChannel>();
        channel_->follow(name_);
        channel_->set_frame_sync(frame_sync_);
    }
    return *channel_;
}

void VulkanReceiver::set_name(std::string name) {
    if (name == name_) return;
    name_ = std::move(name);
    drop_link();
    if (channel_) channel_->follow(name_);
}

void VulkanReceiver::set_frame_sync(bool enabled) {
    frame_sync_ = enabled;
    if (channel_) channel_->set_frame_sync(enabled);
}

void VulkanReceiver::drop_link() {
    for (RingImage& image : ring_) image.release(device_.vk, device_.device);
    ring_.clear();
    ring_in_general_.clear();
    client_.reset();
    link_ = Link::none;
    segment_id_ = 0;
    ring_refused_ = false;
}

void VulkanReceiver::release() {
    drop_link();
    channel_.reset();
    copied_ = {};
    gpu_sharing_ = false;
}

FrameWait VulkanReceiver::wait(unsigned int timeout_ms, shm::WaitCancel& cancel) {
    switch (shm::wait_for_frame(channel(), copied_, std::chrono::milliseconds(timeout_ms), cancel)) {
        case shm::WaitOutcome::new_frame:
            return FrameWait::NewFrame;
        case shm::WaitOutcome::timed_out:
            return FrameWait::Timeout;
        case shm::WaitOutcome::sender_gone:
            return FrameWait::SenderGone;
        case shm::WaitOutcome::cancelled:
            return FrameWait::Cancelled;
        case shm::WaitOutcome::failed:
            break;
    }
    return FrameWait::Error;
}

void VulkanReceiver::tell(ReceiverNeed need, Link now) {
    if (!client_) return;
    if (client_->tell(need, segment_id_)) {
        link_ = now;
    } else {
        drop_link();
    }
}

bool VulkanReceiver::take_ring(const RingClient::Ring& answer, VkFormat format) {
    const shm::SegmentLayout& layout = *channel_->segment_layout();
    const RingMessage& m = answer.message;
    const shm::FrameGeometry& g = layout.geometry;
    // Everything in the answer is the sender's word: it must describe this
    // segment's frames exactly.
    if (m.segment_id != layout.segment_id || m.slot_count != layout.slot_count || m.width != g.width ||
        m.height != g.height || m.format != g.gl_internal_format || answer.fds.size() != m.slot_count) {
        return false;
    }
    std::vector<RingImage> imported;
    for (std::uint32_t slot = 0; slot < m.slot_count; ++slot) {
        auto image = import_ring_image(device_.vk, device_.physical, device_.device, answer.fds[slot].get(),
                                       m.memory_size[slot], m.dedicated != 0, format, g.width, g.height);
        if (!image) {
            for (RingImage& done : imported) done.release(device_.vk, device_.device);
            return false;
        }
        imported.push_back(*image);
    }
    // The descriptors in `answer` close with it: Vulkan holds its own.
    ring_ = std::move(imported);
    ring_in_general_.assign(ring_.size(), false);
    ring_rows_top_first_ = m.rows_top_first != 0;
    return true;
}

void VulkanReceiver::need_pixels() {
    const shm::SegmentLayout* layout = channel_->segment_layout();
    if (!layout) return;
    if (layout->segment_id != segment_id_) drop_link();
    // A sender that dropped the ring closed the socket first: the images
    // imported from it hold none of the frames it sends now.
    if (client_ && client_->sender_closed()) drop_link();
    const auto offer = shm::read_gpu_offer(channel_->segment_image(), *layout);
    if (!offer) return;
    if (!client_) {
        client_ = RingClient::connect(offer->socket_name, channel_->sender_pid());
        if (!client_) return;
        segment_id_ = layout->segment_id;
        link_ = Link::none;
    }
    if (link_ == Link::ready) {
        for (RingImage& image : ring_) image.release(device_.vk, device_.device);
        ring_.clear();
    }
    if (link_ != Link::pixels) tell(ReceiverNeed::pixels, Link::pixels);
}

bool VulkanReceiver::ring_ready(const shm::FrameGeometry& geometry, VkFormat format) {
    const shm::SegmentLayout* layout = channel_->segment_layout();
    if (!layout) {
        drop_link();
        return false;
    }
    if (layout->segment_id != segment_id_) drop_link();
    // A sender that dropped the ring closed the socket first: the images
    // imported from it hold none of the frames it sends now.
    if (client_ && client_->sender_closed()) drop_link();
    const auto offer = shm::read_gpu_offer(channel_->segment_image(), *layout);
    if (!offer) return false;
    if (!client_) {
        client_ = RingClient::connect(offer->socket_name, channel_->sender_pid());
        if (!client_) return false;
        segment_id_ = layout->segment_id;
        link_ = Link::none;
    }
    if (link_ == Link::pixels) return false;
    if (link_ == Link::none) {
        const bool same_device = offer->device_uuid == device_.ids.device && offer->driver_uuid == device_.ids.driver;
        const bool usable = device_.external_memory && gpu_sharing_allowed() && same_device && !ring_refused_ &&
                            geometry.width <= INT_MAX && geometry.height <= INT_MAX;
        if (!usable) {
            tell(ReceiverNeed::pixels, Link::pixels);
            return false;
        }
        tell(ReceiverNeed::gpu_wanted, Link::wanted);
    }
    if (link_ == Link::wanted) {
        bool closed = false;
        auto answer = client_->poll(closed);
        if (closed) {
            drop_link();
            return false;
        }
        if (!answer) return false;  // not yet: pixels meanwhile
        if (!take_ring(*answer, format)) {
            // Unusable answer: pixels for the rest of this segment.
            ring_refused_ = true;
            tell(ReceiverNeed::pixels, Link::pixels);
            return false;
        }
        tell(ReceiverNeed::gpu_ready, Link::ready);
    }
    return link_ == Link::ready;
}

VulkanReceiver::RingCopy VulkanReceiver::copy_from_ring(const ImageArgs& args, Frame& frame, shm::Outcome& outcome) {
    const Functions& vk = device_.vk;
    const bool flip = !ring_rows_top_first_;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        const auto read = channel_->begin_read();
        if (!read) {
            if (channel_->newest_frame_number() == 0) {
                outcome.set(SpoutStatus::NoFrame);
                return RingCopy::failed;
            }
            continue;
        }
        if (read->slot >= ring_.size()) return RingCopy::broken;
        // Published without the ring (an image from memory): from the pixels.
        if (!read->ring_written) return RingCopy::not_in_ring;
        const VkImage source = ring_[read->slot].image;
        const bool general = ring_in_general_[read->slot];
        const bool copied = transfer_.run([&](VkCommandBuffer commands) {
            constexpr VkAccessFlags any = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // The first use declares the imported image GENERAL, the layout
            // the sender keeps it in; its contents are the sender's memory.
            image_barriers(
                vk, commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                {{source, general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT},
                 {args.image, args.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, any, VK_ACCESS_TRANSFER_WRITE_BIT}});
            copy_image(vk, commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, args.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, args.width, args.height, flip);
            image_barriers(
                vk, commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                {{source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, 0, 0},
                 {args.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, args.layout, VK_ACCESS_TRANSFER_WRITE_BIT, any}});
        });
        if (!copied) return RingCopy::broken;
        ring_in_general_[read->slot] = true;
        // The copy is over: the sequence now says whether the sender left
        // the slot alone meanwhile. An overtaken copy is made again over it.
        if (!channel_->end_read(*read)) continue;
        // Closed since the check before the copy: the frame may be one of
        // a new ring's, and the copy an old ring image's. From the pixels.
        if (client_->sender_closed()) {
            drop_link();
            return RingCopy::not_in_ring;
        }
        frame.frame_number = read->frame_number;
        frame.publish_time_ns = read->publish_time_ns;
        return RingCopy::delivered;
    }
    outcome.set(SpoutStatus::FrameOvertaken,
                "the sender rewrote the frame during every copy; the image may hold parts of two frames");
    return RingCopy::failed;
}

bool VulkanReceiver::copy_from_pixels(const ImageArgs& args, Frame& frame, shm::Outcome& outcome) {
    const VkFormat twin = swapped_twin(args.format);
    const VkFormat carried = twin != VK_FORMAT_UNDEFINED ? twin : args.format;
    const auto pixel = image::find_frame_format(format_code_for_vulkan(static_cast<std::uint32_t>(carried)));
    const std::size_t row = std::size_t{args.width} * pixel->bytes_per_pixel;
    const std::size_t bytes = row * args.height;
    const VkBuffer staging = transfer_.staging(bytes);
    if (!staging) {
        outcome.set(SpoutStatus::SharedMemoryFailed, "no host-visible Vulkan buffer for the frame's pixels");
        return false;
    }
    std::byte* to = transfer_.staging_memory();
    bool taken = false;
    for (int attempt = 0; attempt < kCopyAttempts && !taken; ++attempt) {
        const auto read = channel_->begin_read();
        if (!read) {
            if (channel_->newest_frame_number() == 0) {
                outcome.set(SpoutStatus::NoFrame);
                return false;
            }
            continue;
        }
        if (read->geometry != channel_->segment_layout()->geometry || read->size_bytes != bytes) {
            outcome.set(SpoutStatus::UnusableFrame);
            return false;
        }
        if (!read->pixels_written) {
            // Only in the sender's GPU ring: it writes pixels again from the
            // frame after it heard that this receiver needs them.
            outcome.set(SpoutStatus::NoFrame, "the sender has not yet written pixels for this receiver");
            return false;
        }
        // Rows bottom first in the slot, top first in the image.
        for (std::uint32_t y = 0; y < args.height; ++y) {
            std::memcpy(to + std::size_t{y} * row, read->pixels + std::size_t{args.height - 1 - y} * row, row);
        }
        if (!channel_->end_read(*read)) continue;
        // Swapped in our own buffer, once the sequence vouched for the copy.
        if (twin != VK_FORMAT_UNDEFINED) {
            for (std::uint32_t y = 0; y < args.height; ++y) swap_red_blue(to + std::size_t{y} * row, args.width);
        }
        frame.frame_number = read->frame_number;
        frame.publish_time_ns = read->publish_time_ns;
        taken = true;
    }
    if (!taken) {
        outcome.set(SpoutStatus::FrameOvertaken,
                    "the sender rewrote the frame during every copy; the image is "
                    "unchanged");
        return false;
    }
    const Functions& vk = device_.vk;
    const bool copied = transfer_.run([&](VkCommandBuffer commands) {
        image_barrier(vk, commands, args.image, args.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        const VkBufferImageCopy region{
            0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {args.width, args.height, 1}};
        vk.cmd_copy_buffer_to_image(commands, staging, args.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        image_barrier(vk, commands, args.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, args.layout,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    });
    if (!copied) {
        outcome.set(SpoutStatus::SharedMemoryFailed, "the Vulkan copy of the frame failed");
        return false;
    }
    return true;
}

bool VulkanReceiver::receive(const ImageArgs& args, Frame& frame, shm::Outcome& outcome) {
    gpu_sharing_ = false;
    shm::ReceiverChannel& ch = channel();
    if (!ch.refresh(&outcome) || !ch.sender()) {
        drop_link();  // a sender gone takes its ring along
        return false;
    }
    const shm::FrameGeometry geometry = ch.sender()->geometry;
    const auto frame_format = static_cast<VkFormat>(vulkan_format_for(geometry.gl_internal_format));
    frame = Frame{geometry.width, geometry.height, frame_format, ch.newest_frame_number(), 0};
    // Checked after the frame is described: a call without an image is how
    // a caller learns the size and format to make one of.
    if (!args.image) {
        // The ring is asked for already, so that it may be there for the
        // first frame received into the image being made.
        if (frame_format != VK_FORMAT_UNDEFINED && image::find_frame_format(geometry.gl_internal_format)) {
            ring_ready(geometry, frame_format);
        }
        outcome.set(SpoutStatus::NullArgument, "no image");
        return false;
    }
    if (args.layout == VK_IMAGE_LAYOUT_UNDEFINED || args.layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        outcome.set(SpoutStatus::InvalidArgument, "the image's layout must be one it can be given back in");
        return false;
    }
    if (frame_format == VK_FORMAT_UNDEFINED || !image::find_frame_format(geometry.gl_internal_format)) {
        outcome.set(SpoutStatus::UnsupportedFormat, "the frame's format has no VkFormat twin");
        return false;
    }
    // An image whose red and blue are the frame's blue and red takes it
    // through memory.
    const bool swapped = swapped_twin(args.format) == frame_format;
    if (frame_format != args.format && !swapped) {
        outcome.set(SpoutStatus::UnsupportedFormat, "the image's format is not the frame's (see the frame info)");
        return false;
    }
    if (geometry.width != args.width || geometry.height != args.height) {
        outcome.set(SpoutStatus::TextureSizeMismatch, "the image's size is not the frame's (see the frame info)");
        return false;
    }
    bool done = false;
    if (swapped) {
        need_pixels();
    } else if (ring_ready(geometry, args.format)) {
        const RingCopy from_ring = copy_from_ring(args, frame, outcome);
        if (from_ring == RingCopy::failed) return false;
        if (from_ring == RingCopy::delivered) {
            done = true;
            gpu_sharing_ = true;
        } else if (from_ring == RingCopy::broken) {
            // The ring failed: pixels for the rest of this segment.
            for (RingImage& image : ring_) image.release(device_.vk, device_.device);
            ring_.clear();
            ring_refused_ = true;
            tell(ReceiverNeed::pixels, Link::pixels);
        }
    }
    if (!done && !copy_from_pixels(args, frame, outcome)) return false;
    copied_ = {frame.frame_number, frame.publish_time_ns};
    ch.frame_taken(frame.frame_number);
    outcome.set(SpoutStatus::Ok);
    return true;
}

}  // namespace spout::gpu::vulkan
