// The sending half of Spout with textures: a name, and frames published
// under it through the gl layer, or the GPU ring where it works.
#include <epoxy/gl.h>

#include <chrono>

#include "Spout.h"
#include "gl/capabilities.h"
#include "gl/current_context.h"
#include "gl/host_framebuffer.h"
#include "gl/publish_texture.h"
#include "spout_guard.h"
#include "spout_impl.h"

using spout::object::kMaxNameBytes;
using spout::object::SenderSide;

// Only stores the name; emptiness and length are checked when SendTexture runs, so a bad name
// surfaces there as NameEmpty or NameTooLong.
void Spout::SetSenderName(const char* sender_name) { impl_->sender.name = spout::object::name_or_empty(sender_name); }

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                        bool invert, unsigned int host_fbo) {
    // Forwards with kDefaultFrameSyncTimeoutMs as the bound on frame sync.
    return SendTexture(texture_id, texture_target, width, height, invert, host_fbo, kDefaultFrameSyncTimeoutMs);
}

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                        bool invert, unsigned int host_fbo, unsigned int sync_timeout_ms) {
    Impl& impl = *impl_;
    return spout::guarded<spout::OutOfMemory::in_words>(impl.last, false, [&] {
        const spout::gl::ContextCallScope context_scope;
        const auto capabilities = spout::gl::current_capabilities();
        // Capabilities are read inside the context scope; with no current context the call fails
        // before any target, name or framebuffer check.
        if (!capabilities) return impl.fail(SpoutStatus::NoContext);
        if (texture_target != GL_TEXTURE_2D) return impl.fail(SpoutStatus::BadTarget);
        SenderSide& sender = impl.sender;
        // Runs before the name checks, so an image begun earlier is dropped even when this call
        // then fails.
        sender.drop_begun_image();
        if (sender.name.empty()) return impl.fail(SpoutStatus::NameEmpty);
        if (sender.name.size() > kMaxNameBytes) return impl.fail(SpoutStatus::NameTooLong);
        // Checked before the channel for the name is fetched, so a bad host_fbo fails without
        // touching the channel.
        if (!spout::gl::is_host_framebuffer(host_fbo)) return impl.fail(SpoutStatus::BadFramebuffer);
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        // The bound is set on the channel from each call's argument, so the latest call's timeout
        // is the one in force.
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        const spout::gl::PublishRequest request{texture_id, width, height, invert};
        using GpuResult = spout::gpu::GpuSender::Result;
        // The GPU ring is tried first. A refusal ends the call with false and no GL fallback. Only
        // not_offered falls through to the GL copy, and any other result skips it.
        const GpuResult gpu = sender.gpu.publish(channel, request, *capabilities, sender.row_scratch, impl.last);
        if (gpu == GpuResult::refused) return false;
        if (gpu == GpuResult::not_offered &&
            !spout::gl::publish_texture(channel, request, *capabilities, sender.row_scratch, impl.last)) {
            return false;
        }
        // Reached only after one path has published.
        sender.published(channel);
        // The caller's framebuffer is rebound on success only; every failure return above skips
        // this.
        spout::gl::bind_host_framebuffer(host_fbo);
        return impl.succeed();
    });
}

void Spout::ReleaseSender() {
    impl_->sender.release();
    // Always records success, whether or not a sender existed.
    impl_->succeed();
}

unsigned int Spout::GetFrameSyncReceivers() {
    return spout::guarded_quietly(0u, [&] {
        const auto& channel = impl_->sender.channel;
        // With no channel yet, the answer is 0 receivers.
        return channel ? channel->frame_sync_receivers() : 0u;
    });
}
