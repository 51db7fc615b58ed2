// The Spout class: names and connections on top of the shared-memory
// channels, the OpenGL work on top of the gl layer.
#include "Spout.h"

#include <epoxy/gl.h>

#include <algorithm>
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
#include "gpu/gpu_receiver.h"
#include "gpu/gpu_sender.h"
#include "image/image_copy.h"
#include "image/image_formats.h"
#include "image/receive_image.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/validation.h"

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr unsigned int kMaxDimension = 16384;
// GetFrameInfo gives up after this many frames overtaken while it looked.
constexpr int kFrameInfoAttempts = 8;

std::string name_or_empty(const char* name) { return name ? std::string(name) : std::string(); }

bool known_row_order(RowOrder order) { return order == RowOrder::TopFirst || order == RowOrder::BottomFirst; }

// The frame an image of this size and layout is published as; nothing for
// an unknown layout or a size no frame can have.
std::optional<spout::shm::FrameGeometry> image_frame_geometry(unsigned int width, unsigned int height,
                                                              PixelLayout layout) {
    const auto plan = spout::image::plan_send(layout);
    if (!plan) return std::nullopt;
    const spout::shm::FrameGeometry geometry{width, height, plan->frame.gl_internal_format,
                                             plan->frame.bytes_per_pixel};
    if (!spout::shm::frame_bytes(geometry)) return std::nullopt;
    return geometry;
}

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
    std::vector<std::byte> staging;

    bool usable_name() const { return !name.empty() && name.size() <= kMaxNameBytes; }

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
    spout::gl::FrameIdentity copied;  // the frame in the caller's texture
    // The sender's GPU ring, for texture receivers that can import it.
    spout::gpu::GpuReceiver gpu;

    // The sender as of the latest ReceiveTexture.
    bool connected = false;
    std::string sender_name;
    unsigned int sender_width = 0;
    unsigned int sender_height = 0;

    spout::shm::ReceiverChannel& channel_following_name() {
        if (!channel) {
            channel = std::make_unique<spout::shm::ReceiverChannel>();
            channel->follow(name);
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
        gpu.release();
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
};

Spout::Spout() : impl_(std::make_unique<Impl>()) {}
Spout::~Spout() = default;

// ---- sending ----------------------------------------------------------------

void Spout::SetSenderName(const char* sender_name) { impl_->sender.name = name_or_empty(sender_name); }

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo) {
    try {
        const auto capabilities = spout::gl::current_capabilities();
        if (!capabilities || texture_target != GL_TEXTURE_2D) return false;
        SenderSide& sender = impl_->sender;
        sender.drop_begun_image();
        if (sender.name.empty() || sender.name.size() > kMaxNameBytes) return false;
        if (!spout::gl::is_host_framebuffer(host_fbo)) return false;
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        const spout::gl::PublishRequest request{texture_id, width, height, invert};
        using GpuResult = spout::gpu::GpuSender::Result;
        const GpuResult gpu = sender.gpu.publish(channel, request, *capabilities, sender.row_scratch);
        if (gpu == GpuResult::refused) return false;
        if (gpu == GpuResult::not_offered &&
            !spout::gl::publish_texture(channel, request, *capabilities, sender.row_scratch)) {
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

bool Spout::SendImage(const void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                      std::ptrdiff_t row_stride, RowOrder order) {
    try {
        SenderSide& sender = impl_->sender;
        sender.drop_begun_image();
        const auto geometry = image_frame_geometry(width, height, layout);
        if (!pixels || !geometry || !known_row_order(order) || !sender.usable_name()) return false;
        const spout::image::Conversion conversion = spout::image::plan_send(layout)->conversion;
        if (!spout::image::valid_row_stride(row_stride, std::size_t{width} * conversion.source_bytes_per_pixel,
                                            height)) {
            return false;
        }
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* slot = channel.begin_frame(*geometry);
        if (!slot) return false;
        const std::size_t frame_row = std::size_t{width} * geometry->bytes_per_pixel;
        spout::image::copy_rows({static_cast<const std::byte*>(pixels), row_stride},
                                spout::image::slot_rows(slot, height, frame_row, order), width, height, conversion);
        channel.commit_frame();
        sender.published(channel);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Spout::BeginImage(unsigned int width, unsigned int height, PixelLayout layout, ImageView& view) {
    try {
        SenderSide& sender = impl_->sender;
        sender.drop_begun_image();
        const auto geometry = image_frame_geometry(width, height, layout);
        if (!geometry || !spout::image::is_frame_layout(layout) || !sender.usable_name()) return false;
        const std::size_t frame_row = std::size_t{width} * geometry->bytes_per_pixel;
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* pixels = nullptr;
        if (channel.publishes(*geometry)) {
            pixels = channel.begin_frame(*geometry);
            if (!pixels) return false;
            sender.begun = SenderSide::BegunImage{&channel, *geometry};
        } else {
            // Told now rather than at CommitImage; CommitImage checks again.
            if (!channel.registered() && spout::shm::find_sender(sender.name)) return false;
            const std::size_t bytes = frame_row * height;
            if (sender.staging.size() < bytes) sender.staging.resize(bytes);
            pixels = sender.staging.data();
            sender.begun = SenderSide::BegunImage{nullptr, *geometry};
        }
        const auto rows = spout::image::slot_rows(pixels, height, frame_row, RowOrder::TopFirst);
        view = ImageView{rows.first, rows.stride, width, height, layout};
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Spout::CommitImage() {
    try {
        SenderSide& sender = impl_->sender;
        if (!sender.begun) return false;
        const SenderSide::BegunImage image = *sender.begun;
        sender.begun.reset();
        if (image.in_slot) {
            image.in_slot->commit_frame();
            sender.published(*image.in_slot);
            return true;
        }
        if (!sender.usable_name()) return false;
        spout::shm::SenderChannel& channel = sender.channel_for_name();
        std::byte* slot = channel.begin_frame(image.geometry);
        if (!slot) return false;
        std::memcpy(slot, sender.staging.data(), static_cast<std::size_t>(*spout::shm::frame_bytes(image.geometry)));
        channel.commit_frame();
        sender.published(channel);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Spout::AbortImage() { impl_->sender.drop_begun_image(); }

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
            if (!receiver.connect()) {
                receiver.gpu.release();  // a sender gone takes its ring along
                return false;
            }
            auto gpu_result = receiver.gpu.receive_texture(*receiver.channel, texture_id, *level, invert, guard);
            const auto result = gpu_result ? *gpu_result
                                           : spout::gl::receive_newest_frame(*receiver.channel, *level, invert,
                                                                             guard, receiver.private_copy);
            using spout::gl::ReceiveOutcome;
            if (result.outcome == ReceiveOutcome::copied || result.outcome == ReceiveOutcome::size_differs) {
                receiver.sender_width = result.geometry.width;
                receiver.sender_height = result.geometry.height;
                if (result.outcome == ReceiveOutcome::copied) receiver.copied = result.frame;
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

bool Spout::GetGpuSharing() { return impl_->sender.gpu.active() || impl_->receiver.gpu.active(); }

bool Spout::GetFrameInfo(FrameInfo& info) {
    try {
        spout::shm::ReceiverChannel& channel = impl_->receiver.channel_following_name();
        if (!channel.refresh()) return false;
        // The stamps are read with the slot's sequence even; a slot
        // overwritten meanwhile holds a newer frame, so look again.
        for (int attempt = 0; attempt < kFrameInfoAttempts; ++attempt) {
            const auto read = channel.begin_read();
            if (!read) return false;
            if (!channel.end_read(*read)) continue;
            info = FrameInfo{read->geometry.width, read->geometry.height, read->geometry.gl_internal_format,
                             read->frame_number, read->publish_time_ns};
            return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool Spout::ReceiveImage(void* pixels, unsigned int width, unsigned int height, PixelLayout layout,
                         std::ptrdiff_t row_stride, RowOrder order, FrameInfo* info) {
    try {
        const auto bytes_per_pixel = spout::image::layout_bytes_per_pixel(layout);
        if (!pixels || !bytes_per_pixel || !known_row_order(order)) return false;
        if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return false;
        if (!spout::image::valid_row_stride(row_stride, std::size_t{width} * *bytes_per_pixel, height)) return false;
        ReceiverSide& receiver = impl_->receiver;
        if (!receiver.connect()) {
            receiver.gpu.release();
            return false;
        }
        receiver.gpu.need_pixels(*receiver.channel);
        const spout::image::ImageRequest request{static_cast<std::byte*>(pixels), width, height, layout, row_stride,
                                                 order};
        const auto result = spout::image::receive_newest_image(*receiver.channel, request, receiver.private_copy);
        using spout::image::ImageOutcome;
        if (result.outcome == ImageOutcome::copied || result.outcome == ImageOutcome::size_differs ||
            result.outcome == ImageOutcome::layout_unavailable) {
            receiver.sender_width = result.geometry.width;
            receiver.sender_height = result.geometry.height;
            if (info) {
                *info = FrameInfo{result.geometry.width, result.geometry.height, result.geometry.gl_internal_format,
                                  result.frame_number, result.publish_time_ns};
            }
        }
        if (result.outcome != ImageOutcome::copied) return false;
        receiver.copied = {result.frame_number, result.publish_time_ns};
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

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
