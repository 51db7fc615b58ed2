#include "gpu/gl/gpu_receiver.h"

#include <epoxy/gl.h>

#include "gl/current_context.h"
#include "gl/pixel_formats.h"
#include "gl/texture_transfer.h"
#include "gpu/gl/gl_memory.h"
#include "gpu/gl/spare_texture.h"
#include "gpu/gl/texture_copy.h"
#include "gpu/ring/descriptor_socket.h"
#include "gpu/ring/gpu_sharing.h"
#include "gpu/ring/ring_checks.h"
#include "shm/gpu_area.h"
#include "shm/validation.h"

namespace spout::gpu {
namespace {

// As on the memory path: a frame overtaken while it was copied is copied
// again, a bounded number of times.
constexpr int kCopyAttempts = 32;

// How long a receiver that joins waits for the sender's answer when the
// newest frame is on the GPU only (see receive_texture): a sender answers at
// its next frame, so this covers senders down to four frames a second.
constexpr int kRingAnswerWaitMs = 250;

enum class Link {
    none,    // not connected to this segment's sender
    pixels,  // connected, reading pixels
    wanted,  // asked for the ring, reading pixels until it arrives
    ready,   // imported the ring
};

}  // namespace

struct GpuReceiver::Impl {
    std::uint64_t segment_id = 0;  // the segment the link belongs to
    std::optional<RingClient> client;
    Link link = Link::none;
    std::vector<ImportedTexture> ring;
    bool ring_rows_top_first = false;  // as the sender said
    const void* ring_context = nullptr;
    TextureCopier copier;
    const void* copier_context = nullptr;
    bool active = false;
    bool frame_without_ring = false;  // set by copy_newest
    // The frame as copied out of the ring and checked, before it goes on
    // into the caller's texture; in the ring's context, of its geometry.
    unsigned int staging = 0;
    gl::ImageSize staging_size;
    unsigned int staging_format = 0;

    unsigned int staging_texture(const gl::PixelFormat& format, gl::ImageSize size, gl::StateGuard& guard) {
        if (staging && staging_size.width == size.width && staging_size.height == size.height &&
            staging_format == format.internal_format) {
            return staging;
        }
        if (staging) glDeleteTextures(1, &staging);
        glGenTextures(1, &staging);
        guard.bind_texture_2d(staging);
        glTexStorage2D(GL_TEXTURE_2D, 1, format.internal_format, size.width, size.height);
        staging_size = size;
        staging_format = format.internal_format;
        return staging;
    }
    // Why this receiver reads the pixels of the segment `refusal_segment`
    // although its sender offers the ring; `ring_refused` when it was what
    // the sender handed over. Kept across a dropped link, so that a sender
    // that hands over something unusable is not asked again for the same
    // segment.
    std::uint64_t refusal_segment = 0;
    std::string refusal;
    bool ring_refused = false;
    bool answer_awaited = false;  // this link waited for the ring once
    SpareTexture spare;           // in the ring's context, of its geometry

    // A direct copy submitted and not yet vouched for: the fence tells when
    // the GPU has done it, and then the slot's sequence whether the sender
    // left the slot alone meanwhile.
    struct QueuedCopy {
        GLsync fence = nullptr;
        const void* context = nullptr;  // the fence's
        shm::ReceiverChannel::FrameRead read;
        std::uint64_t segment_id = 0;
    };
    std::optional<QueuedCopy> queued;

    // A fence is only ever used where glIsSync vouches for it: its context
    // may be gone, and another made at the same address, where a stale
    // name would set an error the caller did not cause.
    bool fence_usable() const { return queued && queued->context == gl::current_context() && glIsSync(queued->fence); }
    void drop_queued() {
        if (fence_usable()) glDeleteSync(queued->fence);
        queued.reset();
    }

    void drop_ring() {
        if (ring_context && gl::current_context() == ring_context) {
            for (ImportedTexture& texture : ring) texture.release();
            if (staging) glDeleteTextures(1, &staging);
            if (spare.texture) glDeleteTextures(1, &spare.texture);
        }
        staging = 0;
        spare = {};
        ring.clear();
        ring_context = nullptr;
    }
    void drop_link() {
        drop_ring();
        client.reset();
        link = Link::none;
        segment_id = 0;
        active = false;
        answer_awaited = false;
    }
    void drop_all() {
        drop_queued();
        drop_link();
        if (copier_context && gl::current_context() == copier_context) {
            copier.release();
        } else {
            copier.abandon();
        }
        copier_context = nullptr;
    }

    // Connected to the current segment's sender when it offers the ring;
    // the offer, or nothing (no offer, or no connection possible).
    std::optional<shm::GpuOffer> follow(const shm::ReceiverChannel& channel) {
        const shm::SegmentLayout* layout = channel.segment_layout();
        if (!layout) {
            drop_link();
            return std::nullopt;
        }
        if (layout->segment_id != segment_id) drop_link();
        // A sender that dropped the ring closed the socket first: the
        // textures imported from it hold none of the frames it sends now.
        if (client && client->sender_closed()) drop_link();
        if (refusal_segment != layout->segment_id) {
            refusal_segment = 0;
            refusal.clear();
            ring_refused = false;
        }
        auto offer = shm::read_gpu_offer(channel.segment_image(), *layout);
        if (!offer) return std::nullopt;
        if (!client) {
            client = RingClient::connect(offer->socket_name, channel.sender_pid());
            if (!client) return std::nullopt;
            segment_id = layout->segment_id;
            link = Link::none;
        }
        return offer;
    }

    void tell(ReceiverNeed need, Link now) {
        if (!client) return;
        if (client->tell(need, segment_id)) {
            link = now;
        } else {
            drop_link();
        }
    }

    // Imports the ring if the sender's answer arrived (nothing to say then,
    // also when it has not yet); otherwise why this receiver reads pixels.
    // Every field and descriptor is checked before the driver sees one.
    std::optional<std::string> take_ring(const shm::SegmentLayout& layout, gl::StateGuard& guard) {
        bool closed = false;
        auto answer = client->poll(closed);
        if (closed) {
            drop_link();
            return "the sender closed its socket or answered with a malformed message";
        }
        if (!answer) return std::nullopt;  // not yet
        const RingMessage& m = answer->message;
        if (auto refused = refuse_ring_message(m, answer->fds.size(), layout)) return refused;
        const shm::FrameGeometry& g = layout.geometry;
        const auto image_bytes = ring_image_bytes(g);
        if (!image_bytes) return "the sender's frames have a size or format no ring image can have";
        for (std::uint32_t slot = 0; slot < m.slot_count; ++slot) {
            if (auto refused = refuse_ring_memory(answer->fds[slot].get(), m.memory_size[slot], *image_bytes)) {
                return refused;
            }
        }
        std::vector<ImportedTexture> imported;
        for (std::uint32_t slot = 0; slot < m.slot_count; ++slot) {
            auto texture = ImportedTexture::import(answer->fds[slot].get(), m.memory_size[slot], m.dedicated != 0,
                                                   g.gl_internal_format, g.width, g.height, guard);
            if (!texture) {
                for (ImportedTexture& t : imported) t.release();
                return "OpenGL did not import the sender's ring";
            }
            imported.push_back(std::move(*texture));
        }
        // The descriptors in `answer` close here: OpenGL holds its own.
        ring = std::move(imported);
        ring_rows_top_first = m.rows_top_first != 0;
        ring_context = gl::current_context();
        tell(ReceiverNeed::gpu_ready, Link::ready);
        if (link != Link::ready) return "the sender's socket failed";
        return std::nullopt;
    }

    // The link asked for the ring and the sender has not answered: whether
    // the newest frame is one the pixel path cannot read, because the
    // sender wrote it to the ring only (every receiver it knew of took the
    // ring; this one it hears of at its next frame).
    bool newest_frame_on_ring_only(const shm::ReceiverChannel& channel) const {
        const auto read = channel.begin_read();
        return read && read->ring_written && !read->pixels_written;
    }

    void refuse(const shm::SegmentLayout& layout, std::string reason) {
        drop_ring();
        refusal_segment = layout.segment_id;
        refusal = std::move(reason);
        ring_refused = true;
        tell(ReceiverNeed::pixels, Link::pixels);
    }

    // Whatever copy_newest_attempts ends with, the caller's texture holds
    // one whole frame or is as it was (unless direct): a straight copy the
    // sender overtook, not covered by a checked one since, is covered by
    // the spare.
    std::optional<gl::ReceiveResult> copy_newest(const shm::ReceiverChannel& channel, unsigned int texture,
                                                 const gl::TextureLevel& level, bool invert, bool direct, bool queue,
                                                 gl::StateGuard& guard) {
        bool mixed = false;
        auto result = copy_newest_attempts(channel, texture, level, invert, direct, queue, guard, mixed);
        if (mixed && (!result || result->outcome != gl::ReceiveOutcome::copied)) {
            copier.copy(spare.texture, texture, spare.size.width, spare.size.height, invert != ring_rows_top_first);
        }
        return result;
    }

    std::optional<gl::ReceiveResult> copy_newest_attempts(const shm::ReceiverChannel& channel, unsigned int texture,
                                                          gl::TextureLevel level, bool invert, bool direct, bool queue,
                                                          gl::StateGuard& guard, bool& mixed) {
        const shm::SegmentLayout& layout = *channel.segment_layout();
        const gl::PixelFormat* format = gl::find_pixel_format(layout.geometry.gl_internal_format);
        if (!format || format->bytes_per_pixel != layout.geometry.bytes_per_pixel) return std::nullopt;
        const gl::ImageSize size{static_cast<int>(layout.geometry.width), static_cast<int>(layout.geometry.height)};
        if (copier_context != gl::current_context()) {
            copier.abandon();  // the old context's framebuffers are its own
            copier_context = gl::current_context();
        }
        int straight_attempts = 0;
        for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
            const auto read = channel.begin_read();
            // A sender with frames whose newest slot stays mid-write is
            // overtaking us, not silent (as on the pixel path).
            if (!read) {
                return gl::ReceiveResult{
                    channel.newest_frame_number() ? gl::ReceiveOutcome::torn : gl::ReceiveOutcome::no_frame, {}, {}};
            }
            gl::ReceiveResult result{
                gl::ReceiveOutcome::copied, {read->frame_number, read->publish_time_ns}, read->geometry};
            if (read->slot >= ring.size()) return std::nullopt;
            // Published without the ring (an image from memory): this one
            // frame comes from the pixels.
            if (!read->ring_written) {
                frame_without_ring = true;
                return std::nullopt;
            }
            if (level.has_storage() && (level.width != size.width || level.height != size.height)) {
                result.outcome = gl::ReceiveOutcome::size_differs;
                return result;
            }
            if (!level.has_storage()) {
                guard.bind_texture_2d(texture);
                gl::allocate_bound_texture(*format, size, nullptr, guard);
                level = {size.width, size.height, format->internal_format};
            }
            // The ring may hold the rows in the order asked for already (a
            // sender that inverts, to a receiver that does too).
            const bool flip = invert != ring_rows_top_first;
            if (direct) {
                // One copy, into the caller's texture, vouched for after it
                // is over; an overtaken one is made again over it.
                if (!copier.copy(ring[read->slot].texture(), texture, size.width, size.height, flip)) {
                    return std::nullopt;
                }
                if (queue) {
                    if (GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) {
                        // Flushed now, so that the GPU starts on it and a
                        // later wait needs no flush of its own.
                        glFlush();
                        queued = QueuedCopy{fence, gl::current_context(), *read, layout.segment_id};
                        result.outcome = gl::ReceiveOutcome::queued;
                        return result;
                    }
                    // Without a fence the copy is waited for here.
                }
                finish_gpu_work();
                if (!channel.end_read(*read)) continue;
                return result;
            }
            if (straight_attempts < gl::kStraightCopyAttempts && spare.covers(size, format->internal_format)) {
                // Straight into the caller's texture, one copy, vouched for
                // once it is over; the spare stands by should the sender
                // overtake this copy and the ones after it.
                ++straight_attempts;
                if (!copier.copy(ring[read->slot].texture(), texture, size.width, size.height, flip)) {
                    return std::nullopt;
                }
                finish_gpu_work();
                if (channel.end_read(*read)) {
                    mixed = false;
                    return result;
                }
                mixed = true;
                continue;
            }
            // The slot is copied as it is into a texture of our own first,
            // and only a copy the sequence vouches for goes on into the
            // caller's: a sender that overtakes us spoils our texture, never
            // theirs. It also keeps the slower flipping blit out of the
            // window in which the sender can overtake us.
            const unsigned int staged = staging_texture(*format, size, guard);
            if (!staged || !copier.copy(ring[read->slot].texture(), staged, size.width, size.height, false)) {
                return std::nullopt;
            }
            // The copy has to be over before the sequence can vouch for it.
            finish_gpu_work();
            if (!channel.end_read(*read)) continue;
            if (!copier.copy(staged, texture, size.width, size.height, flip)) {
                return std::nullopt;
            }
            mixed = false;
            // The checked frame stays as the spare, in the ring's row order.
            spare.take(staging, staging_size, staging_format);
            return result;
        }
        return gl::ReceiveResult{gl::ReceiveOutcome::torn, {}, {}};
    }
};

GpuReceiver::GpuReceiver() : impl_(std::make_unique<Impl>()) {}
GpuReceiver::~GpuReceiver() { release(); }

bool GpuReceiver::active() const { return impl_->active; }
void GpuReceiver::release() { impl_->drop_all(); }

void GpuReceiver::need_pixels(const shm::ReceiverChannel& channel) {
    Impl& s = *impl_;
    s.drop_queued();
    s.active = false;
    if (!s.follow(channel)) return;
    if (s.link == Link::ready) s.drop_ring();
    if (s.link != Link::pixels) s.tell(ReceiverNeed::pixels, Link::pixels);
}

std::optional<gl::ReceiveResult> GpuReceiver::receive_texture(const shm::ReceiverChannel& channel, unsigned int texture,
                                                              const gl::TextureLevel& level, bool invert, bool direct,
                                                              bool queue, gl::StateGuard& guard) {
    Impl& s = *impl_;
    s.drop_queued();
    s.active = false;
    const auto offer = s.follow(channel);
    if (!offer) return std::nullopt;
    const shm::SegmentLayout& layout = *channel.segment_layout();
    if (s.link == Link::ready && s.ring_context != gl::current_context()) {
        // Another context than the one the ring was imported into.
        s.drop_ring();
        s.link = Link::none;
    }
    // Decided for this segment: pixels. (The device check below scans the
    // extension list, too slow for every frame.)
    if (s.link == Link::pixels) return std::nullopt;
    if (s.link == Link::none) {
        const auto ids = context_device_ids(/*for_receiver=*/true);
        const bool same_device = ids && ids->device == offer->device_uuid && ids->driver == offer->driver_uuid;
        if (!gpu_sharing_allowed() || !same_device || s.ring_refused) {
            if (!s.ring_refused) {
                s.refusal_segment = layout.segment_id;
                s.refusal = !gpu_sharing_allowed()
                                ? "SPOUT_GPU_SHARING=0 turns the GPU path off"
                                : "this context cannot import the sender's GPU memory (another device "
                                  "or driver, or no GL_EXT_memory_object_fd)";
            }
            s.tell(ReceiverNeed::pixels, Link::pixels);
            return std::nullopt;
        }
        s.tell(ReceiverNeed::gpu_wanted, Link::wanted);
    }
    if (s.link == Link::wanted) {
        auto refused = s.take_ring(layout, guard);
        // The first receive after asking: the sender answers at its next
        // frame, and a newest frame it wrote to the ring only is out of the
        // pixel path's reach until then. Waited for (once per link, for a
        // bounded time) rather than failing the receive of a frame that is
        // there.
        if (!refused && s.link == Link::wanted && !s.answer_awaited && s.newest_frame_on_ring_only(channel)) {
            s.answer_awaited = true;
            if (s.client->wait_for_answer(kRingAnswerWaitMs)) refused = s.take_ring(layout, guard);
        }
        if (refused) {
            // Unusable answer: pixels for the rest of this segment.
            s.refuse(layout, std::move(*refused));
            return std::nullopt;
        }
    }
    if (s.link != Link::ready) return std::nullopt;
    s.frame_without_ring = false;
    auto result = s.copy_newest(channel, texture, level, invert, direct, queue, guard);
    if (result && s.client->sender_closed()) {
        // Closed since the check before the copy: the frame may be one of a
        // new ring's, and the copy an old ring texture's. From the pixels.
        s.drop_queued();
        s.drop_link();
        return std::nullopt;
    }
    if (!result && s.frame_without_ring) return std::nullopt;
    if (!result) {
        s.refuse(layout, "the sender's ring could not be copied from");
        return std::nullopt;
    }
    s.active = result->outcome == gl::ReceiveOutcome::copied || result->outcome == gl::ReceiveOutcome::queued;
    return result;
}

GpuReceiver::Queued GpuReceiver::finish_queued(const shm::ReceiverChannel& channel, std::uint64_t timeout_ns) {
    Impl& s = *impl_;
    if (!s.queued) return Queued::none;
    if (gl::current_context() != s.queued->context) return Queued::failed;
    if (!s.fence_usable()) {
        s.queued.reset();
        return Queued::failed;
    }
    const GLenum waited = glClientWaitSync(s.queued->fence, 0, timeout_ns);
    if (waited == GL_TIMEOUT_EXPIRED) return Queued::pending;
    const Impl::QueuedCopy copy = *s.queued;
    s.drop_queued();
    if (waited == GL_WAIT_FAILED) return Queued::failed;
    // A segment replaced meanwhile (another size, or the sender gone and
    // back) says nothing of the slot the copy read.
    const shm::SegmentLayout* layout = channel.segment_layout();
    if (!layout || layout->segment_id != copy.segment_id || !channel.end_read(copy.read)) return Queued::overtaken;
    return Queued::whole;
}

const std::string& GpuReceiver::refusal() const { return impl_->refusal; }

bool GpuReceiver::has_queued() const { return impl_->queued.has_value(); }
void GpuReceiver::drop_queued() { impl_->drop_queued(); }

}  // namespace spout::gpu
