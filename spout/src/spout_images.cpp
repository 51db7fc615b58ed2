// Images in memory, both ways: frames sent from and received into the
// caller's pixels by the image layer, with no OpenGL call.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Spout.h"
#include "image/image_copy.h"
#include "image/image_formats.h"
#include "image/receive_image.h"
#include "image/size_refusal.h"
#include "shm/frame_geometry.h"
#include "shm/sender_directory.h"
#include "spout_guard.h"
#include "spout_impl.h"

using spout::object::ReceiverSide;
using spout::object::SenderSide;

namespace {

// Only the two named row orders pass; any other value cast into RowOrder is refused here, before
// slot_rows or copy_rows could be given it.
bool known_row_order(RowOrder order) { return order == RowOrder::TopFirst || order == RowOrder::BottomFirst; }

// The frame an image of this size and layout is published as; nothing for
// an unknown layout or a size no frame can have.
std::optional<spout::shm::FrameGeometry> image_frame_geometry(unsigned int width, unsigned int height,
                                                              PixelLayout layout) {
    // plan_send gives the frame format a caller's layout is published as, and nothing for a layout
    // it has no plan for.
    const auto plan = spout::image::plan_send(layout);
    if (!plan) return std::nullopt;
    const spout::shm::FrameGeometry geometry{width, height, plan->frame.gl_internal_format,
                                             plan->frame.bytes_per_pixel};
    // The geometry is returned only when frame_bytes can give its byte count, which is why
    // CommitImage may later dereference frame_bytes of a stored geometry without checking.
    if (!spout::shm::frame_bytes(geometry)) return std::nullopt;
    return geometry;
}

}  // namespace

// ---- sending ----------------------------------------------------------------

bool Spout::SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order) {
    // The short form bounds frame sync by kDefaultFrameSyncTimeoutMs.
    return SendImage(pixels, width, height, layout, row_stride, order, kDefaultFrameSyncTimeoutMs);
}

// The checks run in a fixed order and the first one that fails sets the status. For example, null
// pixels with an unknown layout report NullArgument, not InvalidArgument. Only after every check
// passes is a slot taken, so a refused call never begins a frame.
bool Spout::SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order, unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    return spout::guarded(impl.last, false, [&] {
        SenderSide& sender = impl.sender;
        // An image begun by BeginImage is abandoned first. Its slot is released, and a CommitImage
        // after this call fails with "no image was begun".
        sender.drop_begun_image();
        if (!pixels) return impl.fail(SpoutStatus::NullArgument);
        const auto plan = spout::image::plan_send(layout);
        if (!plan) return impl.fail(SpoutStatus::InvalidArgument, "SendImage does not know this pixel layout");
        if (!known_row_order(order)) return impl.fail(SpoutStatus::InvalidArgument, "unknown row order");
        // The plan was found, so plan is safe to dereference below. size_refusal words the reason,
        // and the fallback text covers a size it finds nothing to say about.
        const auto geometry = image_frame_geometry(width, height, layout);
        if (!geometry) {
            return impl.fail(SpoutStatus::InvalidArgument,
                             spout::image::size_refusal(width, height, plan->frame.bytes_per_pixel, "frame")
                                 .value_or("the size is outside what SendImage takes"));
        }
        if (auto refused = sender.name_refusal()) return impl.fail(*refused);
        // The caller's pixel size (source_bytes_per_pixel) can differ from the frame's
        // bytes_per_pixel, so the stride is checked against the source row. For example, width 640
        // at 4 source bytes needs a stride of at least 2560.
        const spout::image::Conversion conversion = spout::image::plan_send(layout)->conversion;
        if (!spout::image::valid_row_stride(row_stride, std::size_t{width} * conversion.source_bytes_per_pixel,
                                            height)) {
            return impl.fail(SpoutStatus::InvalidArgument, "the row stride is smaller than a row");
        }
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        // begin_frame writes its own failure into impl.last, so the call returns false without
        // setting a status over it.
        std::byte* slot = channel.begin_frame(*geometry, &impl.last);
        if (!slot) return false;
        // The frame row is measured in the frame's bytes per pixel. slot_rows lays height such
        // rows out in the slot in the asked order, and stores_for chooses the store kind from the
        // whole frame's size.
        const std::size_t frame_row = std::size_t{width} * geometry->bytes_per_pixel;
        // copy_rows fences streaming stores: the pixels are visible before the commit is.
        spout::image::copy_rows({static_cast<const std::byte*>(pixels), row_stride},
                                spout::image::slot_rows(slot, height, frame_row, order), width, height, conversion,
                                spout::image::stores_for(frame_row * height));
        // The sync bound is set before commit_frame, so it applies to the frame being published.
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        channel.commit_frame();
        // When the frame went out on the channel of a new name, published makes that channel the
        // sender's own.
        sender.published(channel);
        return impl.succeed();
    });
}

// The view points either straight into a slot of the channel or into the staging buffer. In both
// cases keep_alive holds what it points into, so the memory outlives the sender's own handle to
// it.
bool Spout::BeginImage(unsigned int width, unsigned int height, PixelLayout layout, ImageView& view) {
    Impl& impl = *impl_;
    return spout::guarded(impl.last, false, [&] {
        SenderSide& sender = impl.sender;
        sender.drop_begun_image();
        // Only frame layouts are lent, because the caller writes the frame's bytes directly and
        // CommitImage copies staging as it is, with no conversion.
        if (!spout::image::is_frame_layout(layout)) {
            return impl.fail(SpoutStatus::InvalidArgument, "BeginImage takes RGBA8, RGBA16F or RGBA32F");
        }
        const auto geometry = image_frame_geometry(width, height, layout);
        if (!geometry) {
            return impl.fail(
                SpoutStatus::InvalidArgument,
                spout::image::size_refusal(width, height, *spout::image::layout_bytes_per_pixel(layout), "frame")
                    .value_or("the size is outside what BeginImage takes"));
        }
        if (auto refused = sender.name_refusal()) return impl.fail(*refused);
        const std::size_t frame_row = std::size_t{width} * geometry->bytes_per_pixel;
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* pixels = nullptr;
        std::shared_ptr<const void> keep_alive;
        // A slot is taken only when the channel already announces this geometry. Otherwise taking
        // one would register the sender now, before the caller has written anything.
        if (channel.publishes(*geometry)) {
            pixels = channel.begin_frame(*geometry, &impl.last);
            if (!pixels) return false;
            keep_alive = channel.keep_segment_mapped();
            sender.begun = SenderSide::BegunImage{&channel, *geometry};
        } else {
            // Told now rather than at CommitImage; CommitImage checks again.
            if (!channel.registered()) {
                if (auto holder = spout::shm::find_sender(sender.name)) {
                    return impl.fail(SpoutStatus::NameTaken, "the name '" + sender.name +
                                                                 "' is used by a live sender (pid " +
                                                                 std::to_string(holder->pid) + ")");
                }
            }
            const std::size_t bytes = frame_row * height;
            // A buffer that is large enough is reused. For example, staging made for 1920x1080
            // RGBA8 (8294400 bytes) serves a later 1280x720 with no allocation.
            if (!sender.staging || sender.staging->size() < bytes) {
                sender.staging = std::make_shared<std::vector<std::byte>>(bytes);
            }
            pixels = sender.staging->data();
            keep_alive = sender.staging;
            sender.begun = SenderSide::BegunImage{nullptr, *geometry};
        }
        // The view always starts at the top row with a positive stride, whatever order the slot
        // uses.
        const auto rows = spout::image::slot_rows(pixels, height, frame_row, RowOrder::TopFirst);
        view = ImageView{rows.first, rows.stride, width, height, layout, std::move(keep_alive)};
        return impl.succeed();
    });
}

bool Spout::CommitImage() { return CommitImage(kDefaultFrameSyncTimeoutMs); }

// The begun image is taken and cleared before anything can fail. Any failure below therefore still
// leaves nothing begun, and a second CommitImage is refused.
bool Spout::CommitImage(unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    return spout::guarded(impl.last, false, [&] {
        SenderSide& sender = impl.sender;
        if (!sender.begun) return impl.fail(SpoutStatus::InvalidArgument, "no image was begun");
        const SenderSide::BegunImage image = *sender.begun;
        sender.begun.reset();
        // The pixels are already in the slot, so only the bound, the commit and the handover are
        // left.
        if (image.in_slot) {
            image.in_slot->set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
            image.in_slot->commit_frame();
            sender.published(*image.in_slot);
            return impl.succeed();
        }
        // The name is checked again, as it may have changed since BeginImage. channel_for_name can
        // then give a different channel from the one BeginImage looked at.
        if (auto refused = sender.name_refusal()) return impl.fail(*refused);
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* slot = channel.begin_frame(image.geometry, &impl.last);
        if (!slot) return false;
        // Exactly one frame's bytes are copied; staging was made at least that large when the
        // image was begun.
        std::memcpy(slot, sender.staging->data(), static_cast<std::size_t>(*spout::shm::frame_bytes(image.geometry)));
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        channel.commit_frame();
        sender.published(channel);
        return impl.succeed();
    });
}

// Aborting when nothing was begun is not an error: the status is Ok either way.
void Spout::AbortImage() {
    impl_->sender.drop_begun_image();
    impl_->succeed();
}

// ---- receiving --------------------------------------------------------------

bool Spout::ReceiveImage(void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                         std::ptrdiff_t row_stride, RowOrder order, FrameInfo* info) {
    Impl& impl = *impl_;
    // A texture receive left begun is dropped before the guard, so this happens even if the body
    // throws.
    impl.receiver.drop_begun();
    return spout::guarded(impl.last, false, [&] {
        const auto bytes_per_pixel = spout::image::layout_bytes_per_pixel(layout);
        if (!pixels) return impl.fail(SpoutStatus::NullArgument);
        if (!bytes_per_pixel || !known_row_order(order)) {
            return impl.fail(SpoutStatus::InvalidArgument, "unknown layout or row order");
        }
        // The size limits of frames hold for the caller's image too.
        if (auto refusal = spout::image::size_refusal(width, height, *bytes_per_pixel, "image")) {
            return impl.fail(SpoutStatus::InvalidArgument, std::move(*refusal));
        }
        if (!spout::image::valid_row_stride(row_stride, std::size_t{width} * *bytes_per_pixel, height)) {
            return impl.fail(SpoutStatus::InvalidArgument, "the row stride is smaller than a row");
        }
        ReceiverSide& receiver = impl.receiver;
        if (!receiver.connect(impl.last)) {
            receiver.gpu.release();
            return false;
        }
        receiver.gpu.need_pixels(*receiver.channel);
        const spout::image::ImageRequest request{
            static_cast<std::byte*>(pixels), width, height, layout, row_stride, order};
        const auto result = spout::image::receive_newest_image(*receiver.channel, request, receiver.private_copy);
        using spout::image::ImageOutcome;
        // The sender's size, and info when given, are recorded for these outcomes too, so a failed
        // call still tells the frame's size. For example, asking 640x480 of a 1920x1080 frame
        // fails with "the frame is 1920x1080", and info holds 1920x1080.
        if (result.outcome == ImageOutcome::copied || result.outcome == ImageOutcome::size_differs ||
            result.outcome == ImageOutcome::layout_unavailable) {
            receiver.sender_width = result.geometry.width;
            receiver.sender_height = result.geometry.height;
            if (info) {
                *info = FrameInfo{result.geometry.width, result.geometry.height, result.geometry.gl_internal_format,
                                  result.frame_number, result.publish_time_ns};
            }
        }
        switch (result.outcome) {
            case ImageOutcome::copied:
                break;
            case ImageOutcome::size_differs:
                return impl.fail(SpoutStatus::InvalidArgument, "the frame is " + std::to_string(result.geometry.width) +
                                                                   "x" + std::to_string(result.geometry.height));
            case ImageOutcome::layout_unavailable:
                return impl.fail(SpoutStatus::UnsupportedFormat, "the frame's format cannot be given in that layout");
            case ImageOutcome::no_frame:
                return impl.fail(SpoutStatus::NoFrame);
            case ImageOutcome::unusable_frame:
                return impl.fail(SpoutStatus::UnusableFrame);
            case ImageOutcome::torn:
                return impl.fail(SpoutStatus::FrameOvertaken,
                                 "the sender rewrote the frame during every copy; the image is unchanged");
        }
        // Only a copied frame is noted as the caller's and reported as taken; WaitForFrame then
        // waits for a frame after this one.
        receiver.copied = {result.frame_number, result.publish_time_ns};
        receiver.channel->frame_taken(result.frame_number);
        return impl.succeed();
    });
}
