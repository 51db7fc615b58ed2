// The Spout class: names and connections on top of the shared-memory
// channels, the OpenGL work on top of the gl layer.
#include "Spout.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "gl/capabilities.h"
#include "gl/host_framebuffer.h"
#include "gl/pixel_formats.h"
#include "gl/publish_texture.h"
#include "gl/receive_frame.h"
#include "gl/spare_frame.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "gpu/gpu_receiver.h"
#include "gpu/gpu_sender.h"
#include "image/image_copy.h"
#include "image/image_formats.h"
#include "image/receive_image.h"
#include "image/size_refusal.h"
#include "shm/frame_wait.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"

namespace {

// Byte limit on names; it matches the largest name that GetActiveSender copies out, plus one byte
// for the terminator.
constexpr std::size_t kMaxNameBytes = 255;
// GetFrameInfo gives up after this many frames overtaken while it looked.
constexpr int kFrameInfoAttempts = 8;

// A null name becomes empty, and later calls reject it as NameEmpty.
std::string name_or_empty(const char* name) { return name ? std::string(name) : std::string(); }

// Guards against enum values cast from other integers.
bool known_row_order(RowOrder order) { return order == RowOrder::TopFirst || order == RowOrder::BottomFirst; }

// The frame an image of this size and layout is published as; nothing for
// an unknown layout or a size no frame can have.
std::optional<spout::shm::FrameGeometry> image_frame_geometry(unsigned int width, unsigned int height,
                                                              PixelLayout layout) {
    // plan_send decides the frame format (internal format and bytes per pixel) that this image
    // layout is stored as.
    const auto plan = spout::image::plan_send(layout);
    if (!plan) return std::nullopt;
    const spout::shm::FrameGeometry geometry{width, height, plan->frame.gl_internal_format,
                                             plan->frame.bytes_per_pixel};
    // frame_bytes rejects sizes that no frame may have, for example a zero width or a total above
    // its limit.
    if (!spout::shm::frame_bytes(geometry)) return std::nullopt;
    return geometry;
}

// Sending state for one Spout. It holds the current channel, a channel waiting to take over under
// a new name, scratch rows, the GPU sender and an image begun by BeginImage.
struct SenderSide {
    std::string name;
    // Publishing under its own name; when the name changes, `renamed` takes
    // over once it has published, so that a new name that cannot be used
    // leaves the old sender as it was.
    std::unique_ptr<spout::shm::SenderChannel> channel;
    // Built on first use of a new name and promoted only by published(), so a failed first send
    // under the new name leaves the old sender registered.
    std::unique_ptr<spout::shm::SenderChannel> renamed;
    std::vector<std::byte> row_scratch;
    // Frames of SendTexture also into exported GPU memory, where it works.
    spout::gpu::GpuSender gpu;

    // An image handed out by BeginImage and not yet published: a slot of
    // `in_slot` itself when that channel already announces frames of this
    // geometry; otherwise `staging`, copied into a slot only at CommitImage,
    // since getting a slot would (re)register the sender and so tell
    // receivers of a frame that may never come.
    struct BegunImage {
        // Null means the image lives in staging, and CommitImage will copy it into a slot.
        spout::shm::SenderChannel* in_slot = nullptr;
        spout::shm::FrameGeometry geometry;
    };
    std::optional<BegunImage> begun;
    // Shared with the views lent from it (ImageView::keep_alive), so that a
    // larger image takes a new buffer instead of moving one still viewed.
    std::shared_ptr<std::vector<std::byte>> staging;

    bool usable_name() const { return !name.empty() && name.size() <= kMaxNameBytes; }
    // Catches only empty and too-long names here. The UTF-8 rules are left to the channel when it
    // registers.
    std::optional<SpoutStatus> name_refusal() const {
        if (name.empty()) return SpoutStatus::NameEmpty;
        if (name.size() > kMaxNameBytes) return SpoutStatus::NameTooLong;
        return std::nullopt;
    }

    void drop_begun_image() {
        // Only an image begun in a slot holds a slot that must be freed. A staged image just drops
        // its description, and staging stays allocated.
        if (begun && begun->in_slot) begun->in_slot->abandon_frame();
        begun.reset();
    }

    spout::shm::SenderChannel& channel_for_name() {
        // The current channel serves as long as its name still matches. Otherwise a channel under
        // the new name is built, and reused while the name stays.
        if (channel && channel->name() == name) return *channel;
        if (!renamed || renamed->name() != name) renamed = std::make_unique<spout::shm::SenderChannel>(name);
        return *renamed;
    }
    void published(spout::shm::SenderChannel& used) {
        // Moving renamed into channel destroys the old channel, which withdraws the old name.
        // Publishing on the current channel changes nothing.
        if (&used == renamed.get()) channel = std::move(renamed);  // the old one withdraws
    }
    void release() {
        // The begun slot is abandoned and the GPU sender released before the channels that own the
        // segment are destroyed.
        drop_begun_image();
        gpu.release();
        renamed.reset();
        channel.reset();
    }
};

// Receiving state for one Spout. It follows a sender name, keeps copies and spare frames for
// texture receives, and tracks the frame last delivered to the caller and the sender last seen.
struct ReceiverSide {
    std::string name;
    std::unique_ptr<spout::shm::ReceiverChannel> channel;
    std::vector<std::byte> private_copy;
    spout::gl::SpareFrame spare;      // for texture receives (gl/spare_frame.h)
    // Frame number and publication time of the frame last delivered. IsUpdated and WaitForFrame
    // compare against it.
    spout::gl::FrameIdentity copied;  // the frame in the caller's texture
    // The sender's GPU ring, for texture receivers that can import it.
    spout::gpu::GpuReceiver gpu;
    bool frame_sync = false;
    bool direct = false;  // SetDirectReceive
    // The frame of a BeginReceiveTexture until FinishReceiveTexture: its
    // copy queued on the GPU while gpu.has_queued(), otherwise delivered.
    std::optional<spout::gl::ReceiveResult> begun;

    // The sender as of the latest ReceiveTexture.
    bool connected = false;
    std::string sender_name;
    unsigned int sender_width = 0;
    unsigned int sender_height = 0;

    spout::shm::ReceiverChannel& channel_following_name() {
        if (!channel) {
            // Made lazily, so a Spout that only sends never touches the receive side. The stored
            // name and frame-sync flag are applied when it is made.
            channel = std::make_unique<spout::shm::ReceiverChannel>();
            channel->follow(name);
            channel->set_frame_sync(frame_sync);
        }
        return *channel;
    }
    // Brings the connection up to date and notes the sender it has.
    bool connect(spout::shm::Outcome& outcome) {
        spout::shm::ReceiverChannel& ch = channel_following_name();
        // sender() is asked only after a successful refresh. A failed refresh leaves its reason in
        // outcome.
        const auto* sender = ch.refresh(&outcome) ? ch.sender() : nullptr;
        connected = sender != nullptr;
        if (!sender) {
            sender_width = sender_height = 0;
            return false;
        }
        // Reassigned only when the name differs, which avoids rewriting the string on every frame.
        if (sender_name != sender->name) sender_name = sender->name;
        sender_width = sender->geometry.width;
        sender_height = sender->geometry.height;
        return true;
    }
    void drop_begun() {
        begun.reset();
        // Drops both the begun result and any GPU copy still queued for it.
        gpu.drop_queued();
    }
    void release() {
        begun.reset();
        gpu.release();
        channel.reset();
        spare.clear();
        connected = false;
        sender_width = sender_height = 0;
        // Resets the delivered frame, so the next frame of any sender counts as new.
        copied = {};
    }
};

}  // namespace

// Per-object state. Every public call records its result in last, which GetLastStatus reads.
struct Spout::Impl {
    SenderSide sender;
    ReceiverSide receiver;
    spout::shm::WaitCancel wait_cancel;  // CancelWait comes from any thread
    spout::shm::Outcome last;

    // Returns false, so a failing call can end with return impl.fail(...).
    bool fail(SpoutStatus status, std::string detail = {}) {
        last.set(status, std::move(detail));
        return false;
    }
    bool succeed() {
        last.set(SpoutStatus::Ok);
        return true;
    }
};

Spout::Spout() : impl_(std::make_unique<Impl>()) {}
Spout::~Spout() = default;

// ---- sending ----------------------------------------------------------------

void Spout::SetSenderName(const char* sender_name) { impl_->sender.name = name_or_empty(sender_name); }

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                        bool invert, unsigned int host_fbo) {
    // Uses the library's default frame-sync bound.
    return SendTexture(texture_id, texture_target, width, height, invert, host_fbo, kDefaultFrameSyncTimeoutMs);
}

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                        bool invert, unsigned int host_fbo, unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    try {
        const auto capabilities = spout::gl::current_capabilities();
        // Checked first, because nothing below can work without a current GL context.
        if (!capabilities) return impl.fail(SpoutStatus::NoContext);
        if (texture_target != GL_TEXTURE_2D) return impl.fail(SpoutStatus::BadTarget);
        SenderSide& sender = impl.sender;
        // A send abandons any image begun by BeginImage but not committed, before the arguments
        // are checked.
        sender.drop_begun_image();
        if (sender.name.empty()) return impl.fail(SpoutStatus::NameEmpty);
        if (sender.name.size() > kMaxNameBytes) return impl.fail(SpoutStatus::NameTooLong);
        // Checked before a channel is chosen, so a bad framebuffer changes no registration.
        if (!spout::gl::is_host_framebuffer(host_fbo)) return impl.fail(SpoutStatus::BadFramebuffer);
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        // The bound is set before publishing, so the commit inside either path waits at most
        // sync_timeout_ms for frame-sync receivers.
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        const spout::gl::PublishRequest request{texture_id, width, height, invert};
        using GpuResult = spout::gpu::GpuSender::Result;
        // The GPU path is tried first. refused has already written its reason to last, and
        // not_offered falls back to copying pixels into shared memory.
        const GpuResult gpu = sender.gpu.publish(channel, request, *capabilities, sender.row_scratch, impl.last);
        if (gpu == GpuResult::refused) return false;
        if (gpu == GpuResult::not_offered &&
            !spout::gl::publish_texture(channel, request, *capabilities, sender.row_scratch, impl.last)) {
            return false;
        }
        // Promotes a renamed channel only after one of the paths published a frame.
        sender.published(channel);
        // Publishing may bind other framebuffers, so the caller's host framebuffer is bound again
        // before returning.
        spout::gl::bind_host_framebuffer(host_fbo);
        return impl.succeed();
    } catch (const std::bad_alloc&) {
        // Allocation failure gets its own detail, because what() of bad_alloc says little.
        return impl.fail(SpoutStatus::SharedMemoryFailed, "out of memory");
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

void Spout::ReleaseSender() {
    // Withdraws the current and renamed channels and drops any begun image. Calling it again does
    // no harm.
    impl_->sender.release();
    impl_->succeed();
}

unsigned int Spout::GetFrameSyncReceivers() {
    try {
        const auto& channel = impl_->sender.channel;
        // Asks only the published channel, never a pending renamed one; with none the count is 0.
        return channel ? channel->frame_sync_receivers() : 0;
    } catch (const std::exception&) {
        // A count query has no status to report, so a failure reads as no receivers.
        return 0;
    }
}

bool Spout::SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order) {
    return SendImage(pixels, width, height, layout, row_stride, order, kDefaultFrameSyncTimeoutMs);
}

bool Spout::SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order, unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    try {
        SenderSide& sender = impl.sender;
        sender.drop_begun_image();
        // Every check before begin_frame leaves the published sender as it was.
        if (!pixels) return impl.fail(SpoutStatus::NullArgument);
        const auto plan = spout::image::plan_send(layout);
        if (!plan) return impl.fail(SpoutStatus::InvalidArgument, "SendImage does not know this pixel layout");
        if (!known_row_order(order)) return impl.fail(SpoutStatus::InvalidArgument, "unknown row order");
        const auto geometry = image_frame_geometry(width, height, layout);
        // size_refusal explains the limit broken, and the generic text covers any case it has no
        // reason for.
        if (!geometry) {
            return impl.fail(SpoutStatus::InvalidArgument,
                             spout::image::size_refusal(width, height, plan->frame.bytes_per_pixel, "frame")
                                 .value_or("the size is outside what SendImage takes"));
        }
        if (auto refused = sender.name_refusal()) return impl.fail(*refused);
        // Looks up the layout's plan a second time to get its pixel conversion.
        const spout::image::Conversion conversion = spout::image::plan_send(layout)->conversion;
        // The stride must cover a source row, which is width times source bytes per pixel, for
        // height rows. Example: width 100 of 4-byte source pixels needs a stride of at least 400.
        if (!spout::image::valid_row_stride(row_stride, std::size_t{width} * conversion.source_bytes_per_pixel,
                                            height)) {
            return impl.fail(SpoutStatus::InvalidArgument, "the row stride is smaller than a row");
        }
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        // This may register or re-register the sender. On failure the reason is already in last,
        // and the old publication stays.
        std::byte* slot = channel.begin_frame(*geometry, &impl.last);
        if (!slot) return false;
        // A frame row is measured in frame bytes per pixel, which can differ from the source's
        // bytes per pixel when converting.
        const std::size_t frame_row = std::size_t{width} * geometry->bytes_per_pixel;
        // copy_rows fences streaming stores: the pixels are visible before the commit is.
        spout::image::copy_rows({static_cast<const std::byte*>(pixels), row_stride},
                                spout::image::slot_rows(slot, height, frame_row, order), width, height, conversion,
                                spout::image::stores_for(frame_row * height));
        // Set right before commit_frame, which is the call that waits on frame-sync receivers.
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        channel.commit_frame();
        sender.published(channel);
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

// Hands out memory for the caller to fill in place. CommitImage publishes it and AbortImage drops
// it.
bool Spout::BeginImage(unsigned int width, unsigned int height, PixelLayout layout, ImageView& view) {
    Impl& impl = *impl_;
    try {
        SenderSide& sender = impl.sender;
        sender.drop_begun_image();
        // Only the frame layouts are accepted, since the caller writes frame bytes directly and no
        // conversion runs.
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
        // When the channel already announces this geometry, a slot is taken at once and the caller
        // writes straight into it.
        if (channel.publishes(*geometry)) {
            pixels = channel.begin_frame(*geometry, &impl.last);
            if (!pixels) return false;
            // The token keeps the segment mapped while the view lives, even if the channel changes
            // geometry or is released.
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
            // The buffer is reused while it is big enough. A larger image gets a new buffer, so
            // any view still holding the old one keeps valid memory.
            if (!sender.staging || sender.staging->size() < bytes) {
                sender.staging = std::make_shared<std::vector<std::byte>>(bytes);
            }
            pixels = sender.staging->data();
            keep_alive = sender.staging;
            sender.begun = SenderSide::BegunImage{nullptr, *geometry};
        }
        // Frames are stored top row first, so the view always gets top-first rows with stride
        // frame_row.
        const auto rows = spout::image::slot_rows(pixels, height, frame_row, RowOrder::TopFirst);
        view = ImageView{rows.first, rows.stride, width, height, layout, std::move(keep_alive)};
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

bool Spout::CommitImage() { return CommitImage(kDefaultFrameSyncTimeoutMs); }

bool Spout::CommitImage(unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    try {
        SenderSide& sender = impl.sender;
        if (!sender.begun) return impl.fail(SpoutStatus::InvalidArgument, "no image was begun");
        // The begun image is copied and cleared before publishing. Any failure after this point
        // leaves nothing begun, and the caller must begin again.
        const SenderSide::BegunImage image = *sender.begun;
        sender.begun.reset();
        // A slot image is already in shared memory and only needs committing.
        if (image.in_slot) {
            image.in_slot->set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
            image.in_slot->commit_frame();
            sender.published(*image.in_slot);
            return impl.succeed();
        }
        // The name may have changed since BeginImage, so it is checked again and the channel is
        // chosen anew.
        if (auto refused = sender.name_refusal()) return impl.fail(*refused);
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* slot = channel.begin_frame(image.geometry, &impl.last);
        if (!slot) return false;
        // staging is at least frame_row * height bytes from BeginImage, which is frame_bytes for
        // this geometry.
        std::memcpy(slot, sender.staging->data(), static_cast<std::size_t>(*spout::shm::frame_bytes(image.geometry)));
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        channel.commit_frame();
        sender.published(channel);
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

void Spout::AbortImage() {
    // Frees the slot of a slot-backed image. A staged image is only forgotten.
    impl_->sender.drop_begun_image();
    impl_->succeed();
}

// ---- receiving --------------------------------------------------------------

void Spout::SetReceiverName(const char* sender_name) {
    ReceiverSide& receiver = impl_->receiver;
    std::string name = name_or_empty(sender_name);
    // Setting the same name again keeps the channel's current connection.
    if (name == receiver.name) return;
    receiver.name = std::move(name);
    // A live channel switches sender at once. Without one, the name is applied when the channel is
    // made.
    if (receiver.channel) receiver.channel->follow(receiver.name);
}

bool Spout::ReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo) {
    return receive_texture(texture_id, texture_target, invert, host_fbo, false);
}

bool Spout::BeginReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert,
                                unsigned int host_fbo) {
    // queue=true lets the GPU path leave the copy pending until FinishReceiveTexture.
    return receive_texture(texture_id, texture_target, invert, host_fbo, true);
}

bool Spout::receive_texture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo,
                            bool queue) {
    Impl& impl = *impl_;
    // Any earlier begun receive is dropped first, even when this call then fails its checks.
    impl.receiver.drop_begun();
    try {
        const auto capabilities = spout::gl::current_capabilities();
        if (!capabilities) return impl.fail(SpoutStatus::NoContext);
        if (texture_target != GL_TEXTURE_2D) return impl.fail(SpoutStatus::BadTarget);
        if (!spout::gl::is_host_framebuffer(host_fbo)) return impl.fail(SpoutStatus::BadFramebuffer);
        ReceiverSide& receiver = impl.receiver;
        bool received = false;
        {
            // The guard is scoped to this block, so the block closes before the host framebuffer
            // is bound.
            spout::gl::StateGuard guard;
            const auto level = spout::gl::bind_texture_2d_level0(texture_id, *capabilities, guard);
            // Level 0 of a GL_TEXTURE_2D is needed; any other id fails as NotATexture.
            if (!level) return impl.fail(SpoutStatus::NotATexture);
            // A texture of a format outside the table may not take the
            // frame's data at all (integer, depth, compressed).
            if (level->has_storage() && !spout::gl::find_pixel_format(level->internal_format)) {
                return impl.fail(SpoutStatus::UnsupportedFormat);
            }
            if (!receiver.connect(impl.last)) {
                // connect has already put the reason in last.
                receiver.gpu.release();  // a sender gone takes its ring along
                return false;
            }
            // A queued copy goes straight into the caller's texture: it
            // cannot be checked before it is there.
            const bool direct = receiver.direct || queue;
            // The GPU path is tried first. An empty result means it declined this frame, and the
            // pixel path below takes over.
            auto gpu_result =
                receiver.gpu.receive_texture(*receiver.channel, texture_id, *level, invert, direct, queue, guard);
            // The pixel path uploads into whatever GL_TEXTURE_2D holds, and the
            // GPU path may have bound its own textures (importing the ring,
            // staging) before it declined this frame.
            if (!gpu_result) guard.bind_texture_2d(texture_id);
            const auto result = gpu_result
                                    ? *gpu_result
                                    : spout::gl::receive_newest_frame(*receiver.channel, *level, invert, direct, guard,
                                                                      receiver.private_copy, receiver.spare);
            using spout::gl::ReceiveOutcome;
            // A frame whose size differs from the texture still counts as received, and its size
            // is recorded. Only copied marks it as delivered and tells the channel it was taken.
            if (result.outcome == ReceiveOutcome::copied || result.outcome == ReceiveOutcome::size_differs ||
                result.outcome == ReceiveOutcome::queued) {
                receiver.sender_width = result.geometry.width;
                receiver.sender_height = result.geometry.height;
                if (result.outcome == ReceiveOutcome::copied) {
                    receiver.copied = result.frame;
                    // frame_taken tells the sender a frame-sync receiver has this frame. Queued
                    // frames are reported later by FinishReceiveTexture.
                    receiver.channel->frame_taken(result.frame.number);
                }
                // Both queued and copied results are kept while queuing, so FinishReceiveTexture
                // can report them.
                if (queue && result.outcome != ReceiveOutcome::size_differs) receiver.begun = result;
                received = true;
            } else if (result.outcome == ReceiveOutcome::no_frame) {
                // A failure here is recorded but not returned at once, so the guard's block still
                // closes before return false.
                impl.fail(SpoutStatus::NoFrame);
            } else if (result.outcome == ReceiveOutcome::torn) {
                impl.fail(SpoutStatus::FrameOvertaken,
                          receiver.direct ? "the sender rewrote the frame during every copy; the texture may hold "
                                            "parts of two frames"
                                          : "the sender rewrote the frame during every copy; the texture is as it was "
                                            "or holds an earlier whole frame");
            } else {
                impl.fail(SpoutStatus::UnusableFrame);
            }
        }
        if (!received) return false;
        spout::gl::bind_host_framebuffer(host_fbo);
        return impl.succeed();
    } catch (const std::bad_alloc&) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, "out of memory");
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

QueuedReceive Spout::FinishReceiveTexture(unsigned int timeout_ms) {
    Impl& impl = *impl_;
    ReceiverSide& receiver = impl.receiver;
    // With nothing begun, or no channel, there is nothing to finish. It is not an error.
    if (!receiver.begun || !receiver.channel) {
        receiver.drop_begun();
        impl.succeed();
        return QueuedReceive::Nothing;
    }
    // A begun receive with no GPU copy queued was copied in full by the pixel path.
    if (!receiver.gpu.has_queued()) {
        // From shared memory: copied and checked by BeginReceiveTexture.
        receiver.begun.reset();
        impl.succeed();
        return QueuedReceive::Delivered;
    }
    try {
        using Queued = spout::gpu::GpuReceiver::Queued;
        // Widened before multiplying: 4294967295 ms times 1'000'000 needs 64 bits; 5 ms gives
        // 5'000'000 ns.
        const std::uint64_t timeout_ns = std::uint64_t{timeout_ms} * 1'000'000;
        switch (receiver.gpu.finish_queued(*receiver.channel, timeout_ns)) {
            // Still running: begun is kept so that a later call can finish it.
            case Queued::pending:
                impl.succeed();
                return QueuedReceive::Pending;
            case Queued::whole:
                // Only a complete copy becomes the delivered frame and is reported to frame-sync.
                receiver.copied = receiver.begun->frame;
                receiver.begun.reset();
                receiver.channel->frame_taken(receiver.copied.number);
                impl.succeed();
                return QueuedReceive::Delivered;
            case Queued::overtaken:
                receiver.begun.reset();
                impl.fail(SpoutStatus::FrameOvertaken,
                          "the sender rewrote the frame during the copy; the texture may hold parts of two frames");
                return QueuedReceive::Overtaken;
            case Queued::failed:
                // If the copy is still queued, begun is kept, so the call can be made again from
                // the context that began it.
                if (!receiver.gpu.has_queued()) {
                    receiver.begun.reset();
                    impl.fail(SpoutStatus::UnusableFrame, "the wait for the GPU's copy failed");
                } else {
                    impl.fail(SpoutStatus::NoContext, "the receive was begun in another context");
                }
                return QueuedReceive::Error;
            // none and any other value fall through, and the begun receive is dropped.
            case Queued::none:
                break;
        }
    } catch (const std::exception& error) {
        impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
        return QueuedReceive::Error;
    }
    receiver.begun.reset();
    impl.succeed();
    return QueuedReceive::Nothing;
}

// These report the sender as of the latest receive, and are 0 after a failed connect or a release.
unsigned int Spout::GetSenderWidth() { return impl_->receiver.sender_width; }
unsigned int Spout::GetSenderHeight() { return impl_->receiver.sender_height; }

const char* Spout::GetSenderName() {
    const ReceiverSide& receiver = impl_->receiver;
    // Null while not connected, so a stale name is never returned.
    return receiver.connected ? receiver.sender_name.c_str() : nullptr;
}

bool Spout::IsUpdated() {
    Impl& impl = *impl_;
    try {
        // Makes the channel on first use, so it can be called before any receive.
        spout::shm::ReceiverChannel& channel = impl.receiver.channel_following_name();
        if (!channel.refresh(&impl.last)) return false;
        const auto read = channel.begin_read();
        // A sender with no frame yet is not updated.
        if (!read) return impl.fail(SpoutStatus::NoFrame);
        impl.succeed();
        // A slot overwritten while being looked at held a newer frame.
        if (!channel.end_read(*read)) return true;
        // Compares both number and time, so a sender that restarted its numbering still shows as
        // updated.
        return spout::gl::FrameIdentity{read->frame_number, read->publish_time_ns} != impl.receiver.copied;
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

void Spout::ReleaseReceiver() {
    impl_->receiver.release();
    impl_->succeed();
}

// ---- waiting for frames -----------------------------------------------------

namespace {

FrameWait wait_outcome(spout::shm::ReceiverChannel& channel, const spout::shm::FrameStamp& last,
                       unsigned int timeout_ms, spout::shm::WaitCancel& cancel) {
    using spout::shm::WaitOutcome;
    // Failed, and any other value, become Error after the switch.
    switch (spout::shm::wait_for_frame(channel, last, std::chrono::milliseconds(timeout_ms), cancel)) {
        case WaitOutcome::new_frame:
            return FrameWait::NewFrame;
        case WaitOutcome::timed_out:
            return FrameWait::Timeout;
        case WaitOutcome::sender_gone:
            return FrameWait::SenderGone;
        case WaitOutcome::cancelled:
            return FrameWait::Cancelled;
        case WaitOutcome::failed:
            break;
    }
    return FrameWait::Error;
}

}  // namespace

FrameWait Spout::WaitForFrameAfter(std::uint64_t frame_number, unsigned int timeout_ms) {
    try {
        // kAnyPublishTime leaves the publication time out of the comparison, so only the frame
        // number counts.
        return wait_outcome(impl_->receiver.channel_following_name(), {frame_number, spout::shm::kAnyPublishTime},
                            timeout_ms, impl_->wait_cancel);
    } catch (const std::exception&) {
        return FrameWait::Error;
    }
}

FrameWait Spout::WaitForFrame(unsigned int timeout_ms) {
    try {
        ReceiverSide& receiver = impl_->receiver;
        spout::shm::ReceiverChannel& channel = receiver.channel_following_name();
        // The stamp of the frame last delivered. Before any receive it is the zero identity.
        const spout::shm::FrameStamp last{receiver.copied.number, receiver.copied.publish_time_ns};
        return wait_outcome(channel, last, timeout_ms, impl_->wait_cancel);
    } catch (const std::exception&) {
        return FrameWait::Error;
    }
}

// Only signals wait_cancel, which a wait on another thread watches.
void Spout::CancelWait() { impl_->wait_cancel.request(); }

void Spout::SetFrameSync(bool enabled) {
    try {
        ReceiverSide& receiver = impl_->receiver;
        receiver.frame_sync = enabled;
        // The flag is stored even if the channel throws, and a channel made later reads it.
        if (receiver.channel) receiver.channel->set_frame_sync(enabled);
        // A setter has nothing to report: the flag is kept, and joining is retried with the next frame taken.
        // NOLINTNEXTLINE(bugprone-empty-catch)
    } catch (const std::exception&) {
    }
}

bool Spout::GetFrameSync() { return impl_->receiver.frame_sync; }

void Spout::SetDirectReceive(bool enabled) { impl_->receiver.direct = enabled; }
bool Spout::GetDirectReceive() { return impl_->receiver.direct; }

bool Spout::IsFrameSynced() {
    const ReceiverSide& receiver = impl_->receiver;
    // False while no channel exists.
    return receiver.channel && receiver.channel->in_frame_sync();
}

// True when either the sending or the receiving side currently shares through the GPU.
bool Spout::GetGpuSharing() { return impl_->sender.gpu.active() || impl_->receiver.gpu.active(); }
// Reports the receive side's reason only.
const char* Spout::GetGpuSharingRefusal() const { return impl_->receiver.gpu.refusal().c_str(); }

bool Spout::GetFrameInfo(FrameInfo& info) {
    Impl& impl = *impl_;
    try {
        spout::shm::ReceiverChannel& channel = impl.receiver.channel_following_name();
        if (!channel.refresh(&impl.last)) return false;
        // The stamps are read with the slot's sequence even; a slot
        // overwritten meanwhile holds a newer frame, so look again.
        for (int attempt = 0; attempt < kFrameInfoAttempts; ++attempt) {
            // Each attempt reads the newest slot again. end_read fails when the slot changed
            // during the read.
            const auto read = channel.begin_read();
            if (!read) return impl.fail(SpoutStatus::NoFrame);
            if (!channel.end_read(*read)) continue;
            info = FrameInfo{read->geometry.width, read->geometry.height, read->geometry.gl_internal_format,
                             read->frame_number, read->publish_time_ns};
            return impl.succeed();
        }
        // After 8 attempts that were all overtaken, the call gives up.
        return impl.fail(SpoutStatus::FrameOvertaken);
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

bool Spout::ReceiveImage(void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                         std::ptrdiff_t row_stride, RowOrder order, FrameInfo* info) {
    Impl& impl = *impl_;
    // A ReceiveImage drops any texture receive begun earlier.
    impl.receiver.drop_begun();
    try {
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
        // A lost sender also drops the GPU ring.
        if (!receiver.connect(impl.last)) {
            receiver.gpu.release();
            return false;
        }
        // This tells the GPU receiver that pixels must be in shared memory for this read.
        receiver.gpu.need_pixels(*receiver.channel);
        const spout::image::ImageRequest request{
            static_cast<std::byte*>(pixels), width, height, layout, row_stride, order};
        const auto result = spout::image::receive_newest_image(*receiver.channel, request, receiver.private_copy);
        using spout::image::ImageOutcome;
        // The size and info are filled for these three outcomes even though two of them fail, so
        // the caller learns what the frame is.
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
        // Only a copied frame becomes the delivered one and is reported to frame-sync.
        receiver.copied = {result.frame_number, result.publish_time_ns};
        receiver.channel->frame_taken(result.frame_number);
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

// ---- discovery --------------------------------------------------------------

std::vector<std::string> Spout::GetSenderList() {
    // The status is set to success first. list_senders writes to last only on a real failure, and
    // a missing registry stays Ok with an empty list.
    impl_->succeed();
    std::vector<std::string> names;
    for (auto& sender : spout::shm::list_senders(&impl_->last)) names.push_back(std::move(sender.name));
    return names;
}

bool Spout::GetActiveSender(char* sender_name) {
    Impl& impl = *impl_;
    if (!sender_name) return impl.fail(SpoutStatus::NullArgument);
    try {
        impl.succeed();
        const auto active = spout::shm::active_sender(&impl.last);
        if (!active) return false;
        // The caller's buffer must hold 256 bytes: up to 255 name bytes plus the terminator.
        const std::size_t length = std::min(active->name.size(), kMaxNameBytes);
        std::memcpy(sender_name, active->name.data(), length);
        sender_name[length] = '\0';
        // active_sender writes last only on failure, so the status is set to success again after
        // the copy.
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

bool Spout::GetSenderInfo(const char* sender_name, unsigned int& width, unsigned int& height, void*& share_handle,
                          unsigned long& format) {
    Impl& impl = *impl_;
    if (!sender_name) return impl.fail(SpoutStatus::NullArgument);
    try {
        impl.succeed();
        const auto sender = spout::shm::find_sender(sender_name, &impl.last);
        if (!sender) return false;
        width = sender->geometry.width;
        height = sender->geometry.height;
        // Always null: frames are reached through the registry, not through a handle.
        share_handle = nullptr;
        format = sender->geometry.gl_internal_format;
        return impl.succeed();
    } catch (const std::exception& error) {
        return impl.fail(SpoutStatus::SharedMemoryFailed, error.what());
    }
}

// ---- why a call failed --------------------------------------------------------

SpoutStatus Spout::GetLastStatus() const { return impl_->last.status; }
const char* Spout::GetLastStatusDetail() const { return impl_->last.detail.c_str(); }

const char* Spout::StatusText(SpoutStatus status) {
    switch (status) {
        case SpoutStatus::Ok:
            return "success";
        case SpoutStatus::NoContext:
            return "no desktop OpenGL context is current on this thread";
        case SpoutStatus::BadTarget:
            return "the texture target is not GL_TEXTURE_2D";
        case SpoutStatus::NotATexture:
            return "the id does not name a GL_TEXTURE_2D texture";
        case SpoutStatus::TextureSizeMismatch:
            return "the texture's level 0 does not have the given size";
        case SpoutStatus::UnsupportedFormat:
            return "the texture's format cannot be shared";
        case SpoutStatus::BadFramebuffer:
            return "host_fbo is not a framebuffer";
        case SpoutStatus::NameEmpty:
            return "the sender name is empty";
        case SpoutStatus::NameTooLong:
            return "the sender name is longer than 255 bytes";
        case SpoutStatus::NameNotUtf8:
            return "the sender name is not valid UTF-8 (or holds a NUL)";
        case SpoutStatus::NameTaken:
            return "the name is used by another live sender";
        case SpoutStatus::TooManySenders:
            return "this process has as many senders as one process may";
        case SpoutStatus::RegistryFull:
            return "the registry of senders is full";
        case SpoutStatus::RegistryUnavailable:
            return "the registry of senders cannot be opened safely";
        case SpoutStatus::RegistryIncompatible:
            return "the registry of senders has another layout version";
        case SpoutStatus::SharedMemoryFailed:
            return "shared memory could not be had";
        case SpoutStatus::NoSender:
            return "there is no such live sender";
        case SpoutStatus::NoFrame:
            return "the sender has not published a frame yet";
        case SpoutStatus::UnusableFrame:
            return "the frame's description does not hold up";
        case SpoutStatus::FrameOvertaken:
            return "the sender overwrote the frame during every copy attempt";
        case SpoutStatus::SenderUnreachable:
            return "the sender's frames cannot be opened from this process";
        case SpoutStatus::NullArgument:
            return "a required argument is null";
        case SpoutStatus::InvalidArgument:
            return "an argument is outside what the call accepts";
    }
    // Reached only for values outside the enumerators, such as an integer cast to SpoutStatus.
    return "unknown status";
}
