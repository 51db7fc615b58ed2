// The receiving half of Spout: following a sender by name, frames copied
// into the caller's textures (from the GPU ring where it can be imported,
// else from shared memory), waiting for frames, frame sync, and finding
// senders.
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Spout.h"
#include "gl/capabilities.h"
#include "gl/current_context.h"
#include "gl/host_framebuffer.h"
#include "gl/pixel_formats.h"
#include "gl/receive_frame.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "shm/frame_wait.h"
#include "shm/sender_directory.h"
#include "spout_guard.h"
#include "spout_impl.h"

using spout::object::kMaxNameBytes;
using spout::object::ReceiverSide;

namespace {

// GetFrameInfo gives up after this many frames overtaken while it looked.
constexpr int kFrameInfoAttempts = 8;

// The failed outcome, and any value the switch does not name, become FrameWait::Error.
FrameWait wait_outcome(spout::shm::ReceiverChannel& channel, const spout::shm::FrameStamp& last,
                       unsigned int timeout_ms, spout::shm::WaitCancel& cancel) {
    using spout::shm::WaitOutcome;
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

// ---- receiving textures -----------------------------------------------------

void Spout::SetReceiverName(const char* sender_name) {
    ReceiverSide& receiver = impl_->receiver;
    std::string name = spout::object::name_or_empty(sender_name);
    // Setting the same name again is a no-op. Without a channel, the name is followed when
    // channel_following_name first makes one.
    if (name == receiver.name) return;
    receiver.name = std::move(name);
    if (receiver.channel) receiver.channel->follow(receiver.name);
}

bool Spout::ReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo) {
    // ReceiveTexture and BeginReceiveTexture share one path, differing only in whether the GPU
    // copy may be left queued.
    return receive_texture(texture_id, texture_target, invert, host_fbo, false);
}

bool Spout::BeginReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert,
                                unsigned int host_fbo) {
    return receive_texture(texture_id, texture_target, invert, host_fbo, true);
}

// Any earlier begun receive is dropped first. The context, target and host framebuffer are then
// checked in that order, the texture's level 0 is bound, the sender is connected, and the GPU ring
// is tried before shared memory.
bool Spout::receive_texture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo,
                            bool queue) {
    Impl& impl = *impl_;
    // Before drop_begun, which asks which context a queued copy's fence is of.
    const spout::gl::ContextCallScope context_scope;
    impl.receiver.drop_begun();
    // Out-of-memory is reported as "out of memory", not as the exception's text.
    return spout::guarded<spout::OutOfMemory::in_words>(impl.last, false, [&] {
        const auto capabilities = spout::gl::current_capabilities();
        if (!capabilities) return impl.fail(SpoutStatus::NoContext);
        if (texture_target != GL_TEXTURE_2D) return impl.fail(SpoutStatus::BadTarget);
        if (!spout::gl::is_host_framebuffer(host_fbo)) return impl.fail(SpoutStatus::BadFramebuffer);
        ReceiverSide& receiver = impl.receiver;
        bool received = false;
        {
            // The GL state is held in this block, which closes before the host framebuffer is
            // bound, so that binding is the last one made.
            spout::gl::StateGuard guard;
            const auto level = spout::gl::bind_texture_2d_level0(texture_id, *capabilities, guard);
            if (!level) return impl.fail(SpoutStatus::NotATexture);
            // A texture of a format outside the table may not take the
            // frame's data at all (integer, depth, compressed).
            if (level->has_storage() && !spout::gl::find_pixel_format(level->internal_format)) {
                return impl.fail(SpoutStatus::UnsupportedFormat);
            }
            // connect has already set the status from refresh. A sender that is gone leaves
            // nothing to import, so its ring is released.
            if (!receiver.connect(impl.last)) {
                receiver.gpu.release();  // a sender gone takes its ring along
                return false;
            }
            // A queued copy goes straight into the caller's texture: it
            // cannot be checked before it is there.
            const bool direct = receiver.direct || queue;
            // The GPU path gives no result when it declines the frame; the frame is then read from
            // shared memory.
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
            // size_differs counts as received and ends in success, like copied and queued. Only
            // copied marks the frame as the caller's and as taken; a queued frame is marked only
            // when FinishReceiveTexture finds it whole.
            if (result.outcome == ReceiveOutcome::copied || result.outcome == ReceiveOutcome::size_differs ||
                result.outcome == ReceiveOutcome::queued) {
                receiver.sender_width = result.geometry.width;
                receiver.sender_height = result.geometry.height;
                if (result.outcome == ReceiveOutcome::copied) {
                    receiver.copied = result.frame;
                    receiver.channel->frame_taken(result.frame.number);
                }
                // A queued call whose frame differs in size keeps nothing begun, so
                // FinishReceiveTexture then returns Nothing.
                if (queue && result.outcome != ReceiveOutcome::size_differs) receiver.begun = result;
                received = true;
            } else if (result.outcome == ReceiveOutcome::no_frame) {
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
    });
}

// FinishReceiveTexture returns Nothing when no receive is begun. It returns Delivered at once when
// the begun frame came from shared memory, and otherwise waits up to the timeout for the GPU's
// copy.
QueuedReceive Spout::FinishReceiveTexture(unsigned int timeout_ms) {
    Impl& impl = *impl_;
    ReceiverSide& receiver = impl.receiver;
    if (!receiver.begun || !receiver.channel) {
        receiver.drop_begun();
        impl.succeed();
        return QueuedReceive::Nothing;
    }
    if (!receiver.gpu.has_queued()) {
        // From shared memory: copied and checked by BeginReceiveTexture.
        receiver.begun.reset();
        impl.succeed();
        return QueuedReceive::Delivered;
    }
    return spout::guarded(impl.last, QueuedReceive::Error, [&] {
        const spout::gl::ContextCallScope context_scope;
        using Queued = spout::gpu::GpuReceiver::Queued;
        // The milliseconds are widened before scaling, because 5000 ms is 5,000,000,000 ns, which
        // an unsigned int cannot hold.
        const std::uint64_t timeout_ns = std::uint64_t{timeout_ms} * 1'000'000;
        switch (receiver.gpu.finish_queued(*receiver.channel, timeout_ns)) {
            case Queued::pending:
                impl.succeed();
                return QueuedReceive::Pending;
            case Queued::whole:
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
                // A failed wait that is still queued was asked from a context other than the one
                // that queued it. The begun frame is kept so the right context can finish it.
                if (!receiver.gpu.has_queued()) {
                    receiver.begun.reset();
                    impl.fail(SpoutStatus::UnusableFrame, "the wait for the GPU's copy failed");
                } else {
                    impl.fail(SpoutStatus::NoContext, "the receive was begun in another context");
                }
                return QueuedReceive::Error;
            case Queued::none:
                break;
        }
        receiver.begun.reset();
        impl.succeed();
        return QueuedReceive::Nothing;
    });
}

unsigned int Spout::GetSenderWidth() { return impl_->receiver.sender_width; }
unsigned int Spout::GetSenderHeight() { return impl_->receiver.sender_height; }

// The name is the one of the latest connect, and it is null while not connected, even though the
// last name is kept.
const char* Spout::GetSenderName() {
    const ReceiverSide& receiver = impl_->receiver;
    return receiver.connected ? receiver.sender_name.c_str() : nullptr;
}

// After refresh, the newest slot is read. An unchanged slot counts as updated when its stamp
// differs from the frame last copied; a slot overwritten during the read counts as updated
// outright.
bool Spout::IsUpdated() {
    Impl& impl = *impl_;
    return spout::guarded(impl.last, false, [&] {
        spout::shm::ReceiverChannel& channel = impl.receiver.channel_following_name();
        if (!channel.refresh(&impl.last)) return false;
        const auto read = channel.begin_read();
        if (!read) return impl.fail(SpoutStatus::NoFrame);
        impl.succeed();
        // A slot overwritten while being looked at held a newer frame.
        if (!channel.end_read(*read)) return true;
        return spout::gl::FrameIdentity{read->frame_number, read->publish_time_ns} != impl.receiver.copied;
    });
}

// Releasing drops the channel. The next call that needs one makes a new channel from the kept name
// and frame sync flag.
void Spout::ReleaseReceiver() {
    impl_->receiver.release();
    impl_->succeed();
}

// ---- waiting for frames -----------------------------------------------------

FrameWait Spout::WaitForFrameAfter(std::uint64_t frame_number, unsigned int timeout_ms) {
    // kAnyPublishTime makes the frame number alone decide which frame counts as after.
    return spout::guarded_quietly(FrameWait::Error, [&] {
        return wait_outcome(impl_->receiver.channel_following_name(), {frame_number, spout::shm::kAnyPublishTime},
                            timeout_ms, impl_->wait_cancel);
    });
}

FrameWait Spout::WaitForFrame(unsigned int timeout_ms) {
    return spout::guarded_quietly(FrameWait::Error, [&] {
        ReceiverSide& receiver = impl_->receiver;
        spout::shm::ReceiverChannel& channel = receiver.channel_following_name();
        // Before any frame is copied, copied holds its default stamp, so the first frame published
        // counts as new.
        const spout::shm::FrameStamp last{receiver.copied.number, receiver.copied.publish_time_ns};
        return wait_outcome(channel, last, timeout_ms, impl_->wait_cancel);
    });
}

// CancelWait only sets the shared WaitCancel; a wait running on another thread sees it.
void Spout::CancelWait() { impl_->wait_cancel.request(); }

// The flag is kept even when the channel cannot take it now: joining is
// retried with the next frame taken.
void Spout::SetFrameSync(bool enabled) {
    spout::guarded_quietly([&] {
        ReceiverSide& receiver = impl_->receiver;
        receiver.frame_sync = enabled;
        if (receiver.channel) receiver.channel->set_frame_sync(enabled);
    });
}

bool Spout::GetFrameSync() { return impl_->receiver.frame_sync; }

void Spout::SetDirectReceive(bool enabled) { impl_->receiver.direct = enabled; }
bool Spout::GetDirectReceive() { return impl_->receiver.direct; }

// Without a channel, the receiver is never reported as synced, even when frame sync is enabled.
bool Spout::IsFrameSynced() {
    const ReceiverSide& receiver = impl_->receiver;
    return receiver.channel && receiver.channel->in_frame_sync();
}

// The stamps are taken from one read of the slot. If every one of kFrameInfoAttempts reads (8) is
// overtaken, the call fails with FrameOvertaken.
bool Spout::GetFrameInfo(FrameInfo& info) {
    Impl& impl = *impl_;
    return spout::guarded(impl.last, false, [&] {
        spout::shm::ReceiverChannel& channel = impl.receiver.channel_following_name();
        if (!channel.refresh(&impl.last)) return false;
        // The stamps are read with the slot's sequence even; a slot
        // overwritten meanwhile holds a newer frame, so look again.
        for (int attempt = 0; attempt < kFrameInfoAttempts; ++attempt) {
            const auto read = channel.begin_read();
            if (!read) return impl.fail(SpoutStatus::NoFrame);
            if (!channel.end_read(*read)) continue;
            info = FrameInfo{read->geometry.width, read->geometry.height, read->geometry.gl_internal_format,
                             read->frame_number, read->publish_time_ns};
            return impl.succeed();
        }
        return impl.fail(SpoutStatus::FrameOvertaken);
    });
}

// ---- discovery --------------------------------------------------------------

std::vector<std::string> Spout::GetSenderList() {
    // The status is set to Ok first; list_senders can then record a failure in it while still
    // returning the senders it found.
    impl_->succeed();
    std::vector<std::string> names;
    for (auto& sender : spout::shm::list_senders(&impl_->last)) names.push_back(std::move(sender.name));
    return names;
}

// The null check comes before the guard. A name is cut to kMaxNameBytes plus a terminator, so the
// caller's buffer must hold 256 bytes.
bool Spout::GetActiveSender(char* sender_name) {
    Impl& impl = *impl_;
    if (!sender_name) return impl.fail(SpoutStatus::NullArgument);
    return spout::guarded(impl.last, false, [&] {
        impl.succeed();
        const auto active = spout::shm::active_sender(&impl.last);
        if (!active) return false;
        const std::size_t length = std::min(active->name.size(), kMaxNameBytes);
        std::memcpy(sender_name, active->name.data(), length);
        sender_name[length] = '\0';
        return impl.succeed();
    });
}

// share_handle is always set to null, and format is the frame's GL internal format.
bool Spout::GetSenderInfo(const char* sender_name, unsigned int& width, unsigned int& height, void*& share_handle,
                          unsigned long& format) {
    Impl& impl = *impl_;
    if (!sender_name) return impl.fail(SpoutStatus::NullArgument);
    return spout::guarded(impl.last, false, [&] {
        impl.succeed();
        const auto sender = spout::shm::find_sender(sender_name, &impl.last);
        if (!sender) return false;
        width = sender->geometry.width;
        height = sender->geometry.height;
        share_handle = nullptr;
        format = sender->geometry.gl_internal_format;
        return impl.succeed();
    });
}
