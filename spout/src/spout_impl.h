// The state a Spout object keeps, shared by the files that implement its
// halves (spout_sender.cpp, spout_receiver.cpp, spout_images.cpp) and its
// status (spout_status.cpp); internal to the library.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Spout.h"
#include "gl/receive_frame.h"
#include "gl/spare_frame.h"
#include "gpu/gl/gpu_receiver.h"
#include "gpu/gl/gpu_sender.h"
#include "shm/frame_geometry.h"
#include "shm/frame_wait.h"
#include "shm/outcome.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"

namespace spout::object {

constexpr std::size_t kMaxNameBytes = 255;

inline std::string name_or_empty(const char* name) { return name ? std::string(name) : std::string(); }

struct SenderSide {
    std::string name;
    // Publishing under its own name; when the name changes, `renamed` takes
    // over once it has published, so that a new name that cannot be used
    // leaves the old sender as it was.
    std::unique_ptr<spout::shm::SenderChannel> channel;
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
        spout::shm::SenderChannel* in_slot = nullptr;
        spout::shm::FrameGeometry geometry;
    };
    std::optional<BegunImage> begun;
    // Shared with the views lent from it (ImageView::keep_alive), so that a
    // larger image takes a new buffer instead of moving one still viewed.
    std::shared_ptr<std::vector<std::byte>> staging;

    bool usable_name() const { return !name.empty() && name.size() <= kMaxNameBytes; }
    std::optional<SpoutStatus> name_refusal() const {
        if (name.empty()) return SpoutStatus::NameEmpty;
        if (name.size() > kMaxNameBytes) return SpoutStatus::NameTooLong;
        return std::nullopt;
    }

    void drop_begun_image() {
        if (begun && begun->in_slot) begun->in_slot->abandon_frame();
        begun.reset();
    }

    spout::shm::SenderChannel& channel_for_name() {
        if (channel && channel->name() == name) return *channel;
        if (!renamed || renamed->name() != name) renamed = std::make_unique<spout::shm::SenderChannel>(name);
        return *renamed;
    }
    void published(spout::shm::SenderChannel& used) {
        if (&used == renamed.get()) channel = std::move(renamed);  // the old one withdraws
    }
    void release() {
        drop_begun_image();
        gpu.release();
        renamed.reset();
        channel.reset();
    }
};

struct ReceiverSide {
    std::string name;
    std::unique_ptr<spout::shm::ReceiverChannel> channel;
    std::vector<std::byte> private_copy;
    spout::gl::SpareFrame spare;      // for texture receives (gl/spare_frame.h)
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
            channel = std::make_unique<spout::shm::ReceiverChannel>();
            channel->follow(name);
            channel->set_frame_sync(frame_sync);
        }
        return *channel;
    }
    // Brings the connection up to date and notes the sender it has.
    bool connect(spout::shm::Outcome& outcome) {
        spout::shm::ReceiverChannel& ch = channel_following_name();
        const auto* sender = ch.refresh(&outcome) ? ch.sender() : nullptr;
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
    void drop_begun() {
        begun.reset();
        gpu.drop_queued();
    }
    void release() {
        begun.reset();
        gpu.release();
        channel.reset();
        spare.clear();
        connected = false;
        sender_width = sender_height = 0;
        copied = {};
    }
};

}  // namespace spout::object

struct Spout::Impl {
    spout::object::SenderSide sender;
    spout::object::ReceiverSide receiver;
    spout::shm::WaitCancel wait_cancel;  // CancelWait comes from any thread
    spout::shm::Outcome last;

    bool fail(SpoutStatus status, std::string detail = {}) {
        last.set(status, std::move(detail));
        return false;
    }
    bool succeed() {
        last.set(SpoutStatus::Ok);
        return true;
    }
};
