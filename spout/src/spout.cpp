// The Spout class: names and connections on top of the shared-memory
// channels, the OpenGL work on top of the gl layer.
#include "Spout.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include "gl/capabilities.h"
#include "gl/host_framebuffer.h"
#include "gl/pixel_formats.h"
#include "gl/publish_texture.h"
#include "gl/receive_frame.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "shm/frame_wait.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"

namespace {

constexpr std::size_t kMaxNameBytes = 255;

std::string name_or_empty(const char* name) { return name ? std::string(name) : std::string(); }

struct SenderSide {
    std::string name;
    // Publishing under its own name; when the name changes, `renamed` takes
    // over once it has published, so that a new name that cannot be used
    // leaves the old sender as it was.
    std::unique_ptr<spout::shm::SenderChannel> channel;
    std::unique_ptr<spout::shm::SenderChannel> renamed;
    std::vector<std::byte> row_scratch;

    spout::shm::SenderChannel& channel_for_name() {
        if (channel && channel->name() == name) return *channel;
        if (!renamed || renamed->name() != name) renamed = std::make_unique<spout::shm::SenderChannel>(name);
        return *renamed;
    }
    void published(spout::shm::SenderChannel& used) {
        if (&used == renamed.get()) channel = std::move(renamed);  // the old one withdraws
    }
    void release() {
        renamed.reset();
        channel.reset();
    }
};

struct ReceiverSide {
    std::string name;
    std::unique_ptr<spout::shm::ReceiverChannel> channel;
    std::vector<std::byte> private_copy;
    spout::gl::FrameIdentity copied;  // the frame in the caller's texture
    bool frame_sync = false;

    // The sender as of the latest ReceiveTexture.
    bool connected = false;
    std::string sender_name;
    unsigned int sender_width = 0;
    unsigned int sender_height = 0;

    spout::shm::ReceiverChannel& channel_following_name() {
        if (!channel) {
            channel = std::make_unique<spout::shm::ReceiverChannel>();
            channel->follow(name);
            channel->set_frame_sync(frame_sync);
        }
        return *channel;
    }
    // Brings the connection up to date and notes the sender it has.
    bool connect() {
        spout::shm::ReceiverChannel& ch = channel_following_name();
        const auto* sender = ch.refresh() ? ch.sender() : nullptr;
        connected = sender != nullptr;
        if (!sender) {
            sender_width = sender_height = 0;
            return false;
        }
        if (sender_name != sender->name) sender_name = sender->name;
        sender_width = sender->geometry.width;
        sender_height = sender->geometry.height;
        return true;
    }
    void release() {
        channel.reset();
        connected = false;
        sender_width = sender_height = 0;
        copied = {};
    }
};

}  // namespace

struct Spout::Impl {
    SenderSide sender;
    ReceiverSide receiver;
    spout::shm::WaitCancel wait_cancel;  // CancelWait comes from any thread
};

Spout::Spout() : impl_(std::make_unique<Impl>()) {}
Spout::~Spout() = default;

// ---- sending ----------------------------------------------------------------

void Spout::SetSenderName(const char* sender_name) { impl_->sender.name = name_or_empty(sender_name); }

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo) {
    return SendTexture(texture_id, texture_target, width, height, invert, host_fbo, kDefaultFrameSyncTimeoutMs);
}

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo, unsigned int sync_timeout_ms) {
    try {
        const auto capabilities = spout::gl::current_capabilities();
        if (!capabilities || texture_target != GL_TEXTURE_2D) return false;
        SenderSide& sender = impl_->sender;
        if (sender.name.empty() || sender.name.size() > kMaxNameBytes) return false;
        if (!spout::gl::is_host_framebuffer(host_fbo)) return false;
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        channel.set_frame_sync_bound(std::chrono::milliseconds(sync_timeout_ms));
        if (!spout::gl::publish_texture(channel, {texture_id, width, height, invert}, *capabilities,
                                        sender.row_scratch)) {
            return false;
        }
        sender.published(channel);
        spout::gl::bind_host_framebuffer(host_fbo);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Spout::ReleaseSender() { impl_->sender.release(); }

unsigned int Spout::GetFrameSyncReceivers() {
    try {
        const auto& channel = impl_->sender.channel;
        return channel ? channel->frame_sync_receivers() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- receiving --------------------------------------------------------------

void Spout::SetReceiverName(const char* sender_name) {
    ReceiverSide& receiver = impl_->receiver;
    std::string name = name_or_empty(sender_name);
    if (name == receiver.name) return;
    receiver.name = std::move(name);
    if (receiver.channel) receiver.channel->follow(receiver.name);
}

bool Spout::ReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert,
                           unsigned int host_fbo) {
    try {
        const auto capabilities = spout::gl::current_capabilities();
        if (!capabilities || texture_target != GL_TEXTURE_2D) return false;
        if (!spout::gl::is_host_framebuffer(host_fbo)) return false;
        ReceiverSide& receiver = impl_->receiver;
        bool received = false;
        {
            spout::gl::StateGuard guard;
            const auto level = spout::gl::bind_texture_2d_level0(texture_id, *capabilities, guard);
            if (!level) return false;
            // A texture of a format outside the table may not take the
            // frame's data at all (integer, depth, compressed).
            if (level->has_storage() && !spout::gl::find_pixel_format(level->internal_format)) return false;
            if (!receiver.connect()) return false;
            const auto result = spout::gl::receive_newest_frame(*receiver.channel, *level, invert, guard,
                                                                receiver.private_copy);
            using spout::gl::ReceiveOutcome;
            if (result.outcome == ReceiveOutcome::copied || result.outcome == ReceiveOutcome::size_differs) {
                receiver.sender_width = result.geometry.width;
                receiver.sender_height = result.geometry.height;
                if (result.outcome == ReceiveOutcome::copied) {
                    receiver.copied = result.frame;
                    receiver.channel->frame_taken(result.frame.number);
                }
                received = true;
            }
        }
        if (received) spout::gl::bind_host_framebuffer(host_fbo);
        return received;
    } catch (const std::exception&) {
        return false;
    }
}

unsigned int Spout::GetSenderWidth() { return impl_->receiver.sender_width; }
unsigned int Spout::GetSenderHeight() { return impl_->receiver.sender_height; }

const char* Spout::GetSenderName() {
    const ReceiverSide& receiver = impl_->receiver;
    return receiver.connected ? receiver.sender_name.c_str() : nullptr;
}

bool Spout::IsUpdated() {
    try {
        spout::shm::ReceiverChannel& channel = impl_->receiver.channel_following_name();
        if (!channel.refresh()) return false;
        const auto read = channel.begin_read();
        if (!read) return false;
        // A slot overwritten while being looked at held a newer frame.
        if (!channel.end_read(*read)) return true;
        return spout::gl::FrameIdentity{read->frame_number, read->publish_time_ns} != impl_->receiver.copied;
    } catch (const std::exception&) {
        return false;
    }
}

void Spout::ReleaseReceiver() { impl_->receiver.release(); }

// ---- waiting for frames -----------------------------------------------------

FrameWait Spout::WaitForFrame(unsigned int timeout_ms) {
    try {
        ReceiverSide& receiver = impl_->receiver;
        spout::shm::ReceiverChannel& channel = receiver.channel_following_name();
        const spout::shm::FrameStamp last{receiver.copied.number, receiver.copied.publish_time_ns};
        using spout::shm::WaitOutcome;
        switch (spout::shm::wait_for_frame(channel, last, std::chrono::milliseconds(timeout_ms), impl_->wait_cancel)) {
            case WaitOutcome::new_frame: return FrameWait::NewFrame;
            case WaitOutcome::timed_out: return FrameWait::Timeout;
            case WaitOutcome::sender_gone: return FrameWait::SenderGone;
            case WaitOutcome::cancelled: return FrameWait::Cancelled;
            case WaitOutcome::failed: break;
        }
    } catch (const std::exception&) {
    }
    return FrameWait::Error;
}

void Spout::CancelWait() { impl_->wait_cancel.request(); }

void Spout::SetFrameSync(bool enabled) {
    try {
        ReceiverSide& receiver = impl_->receiver;
        receiver.frame_sync = enabled;
        if (receiver.channel) receiver.channel->set_frame_sync(enabled);
    } catch (const std::exception&) {
    }
}

bool Spout::GetFrameSync() { return impl_->receiver.frame_sync; }

// ---- discovery --------------------------------------------------------------

std::vector<std::string> Spout::GetSenderList() {
    std::vector<std::string> names;
    for (auto& sender : spout::shm::list_senders()) names.push_back(std::move(sender.name));
    return names;
}

bool Spout::GetActiveSender(char* sender_name) {
    if (!sender_name) return false;
    try {
        const auto active = spout::shm::active_sender();
        if (!active) return false;
        const std::size_t length = std::min(active->name.size(), kMaxNameBytes);
        std::memcpy(sender_name, active->name.data(), length);
        sender_name[length] = '\0';
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Spout::GetSenderInfo(const char* sender_name, unsigned int& width, unsigned int& height,
                          void*& share_handle, unsigned long& format) {
    if (!sender_name) return false;
    try {
        const auto sender = spout::shm::find_sender(sender_name);
        if (!sender) return false;
        width = sender->geometry.width;
        height = sender->geometry.height;
        share_handle = nullptr;
        format = sender->geometry.gl_internal_format;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
