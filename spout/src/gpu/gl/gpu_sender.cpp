#include "gpu/gl/gpu_sender.h"

#include <epoxy/gl.h>

#include <optional>
#include <span>

#include "gl/current_context.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "gl/texture_transfer.h"
#include "gpu/gl/gl_memory.h"
#include "gpu/gl/texture_copy.h"
#include "gpu/ring/gpu_sharing.h"
#include "gpu/ring/ring_formats.h"
#include "gpu/ring/ring_handover.h"
#include "gpu/ring/vulkan_device.h"
#include "shm/frame_geometry.h"
#include "shm/gpu_area.h"
#include "shm/layout.h"
#include "shm/validation.h"

namespace spout::gpu {

namespace {

struct Ring {
    std::vector<ExportedImage> images;
    std::vector<ImportedTexture> textures;
    // The images' row order (RingMessage::rows_top_first) is that of the
    // caller's texture at the ring's first frame, so that a sender that
    // inverts copies without flipping.
    RingHandover handover;
};

}  // namespace

struct GpuSender::Impl {
    const void* context = nullptr;  // the ring's textures and the copier live there
    std::optional<DeviceIds> ids;
    std::shared_ptr<VulkanDevice> device;
    std::optional<Ring> ring;
    // A geometry that could not be exported is not tried again every frame.
    std::optional<shm::FrameGeometry> refused_geometry;
    TextureCopier copier;
    bool active = false;

    void drop_ring() {
        if (ring && context && gl::current_context() == context) {
            for (ImportedTexture& texture : ring->textures) texture.release();
        }
        ring.reset();
        if (device) device->free_images();
        active = false;
    }
    void drop_all() {
        drop_ring();
        if (context && gl::current_context() == context) {
            copier.release();
        } else {
            copier.abandon();
        }
        device.reset();
        ids.reset();
        context = nullptr;
        refused_geometry.reset();
    }

    bool make_ring(const shm::FrameGeometry& geometry, bool rows_top_first, gl::StateGuard& guard) {
        drop_ring();
        if (refused_geometry == geometry) return false;
        refused_geometry = geometry;  // until it worked
        if (!device) return false;
        auto handover = RingHandover::listen(geometry, rows_top_first);
        if (!handover) return false;
        Ring made{{}, {}, std::move(*handover)};
        for (std::uint32_t slot = 0; slot < shm::layout::kSlotCount; ++slot) {
            auto image = device->export_image(geometry.gl_internal_format, geometry.width, geometry.height);
            if (!image) return false;
            auto texture = ImportedTexture::import(image->memory_fd.get(), image->memory_size, image->dedicated,
                                                   geometry.gl_internal_format, geometry.width, geometry.height, guard);
            if (!texture) {
                for (ImportedTexture& t : made.textures) t.release();
                device->free_images();
                return false;
            }
            made.handover.add_image(image->memory_fd.get(), image->memory_size, image->dedicated);
            made.images.push_back(std::move(*image));
            made.textures.push_back(std::move(*texture));
        }
        ring = std::move(made);
        refused_geometry.reset();
        return true;
    }

    // The device of the current context, found once per context.
    bool device_for_context() {
        const void* current = gl::current_context();
        if (current == context && device) return true;
        if (current != context) drop_all();
        context = current;
        if (device) return true;
        if (ids) return false;  // looked already: no match
        ids = context_device_ids();
        if (!ids) {
            ids = DeviceIds{};  // remembered as "no extensions"
            return false;
        }
        device = VulkanDevice::matching(*ids);
        return device != nullptr;
    }
};

GpuSender::GpuSender() : impl_(std::make_unique<Impl>()) {}
GpuSender::~GpuSender() { release(); }

bool GpuSender::active() const { return impl_->active; }
std::size_t GpuSender::gpu_receivers() const { return impl_->ring ? impl_->ring->handover.gpu_receivers() : 0; }
void GpuSender::release() { impl_->drop_all(); }

GpuSender::Result GpuSender::publish(shm::SenderChannel& channel, const gl::PublishRequest& request,
                                     const gl::Capabilities& capabilities, std::vector<std::byte>& row_scratch,
                                     shm::Outcome& outcome) {
    Impl& s = *impl_;
    if (!gpu_sharing_allowed()) {
        s.drop_all();
        return Result::not_offered;
    }
    gl::StateGuard guard;
    // Whatever keeps the frame off the ring, the memory path says why.
    shm::Outcome unused;
    const auto sent =
        gl::describe_sent_texture(request.texture, request.width, request.height, capabilities, guard, unused);
    if (!sent) return Result::not_offered;
    const shm::FrameGeometry& geometry = sent->geometry;
    const std::uint32_t vk_format = vulkan_format_for(geometry.gl_internal_format);
    if (vk_format == 0 || !s.device_for_context()) {
        s.drop_ring();
        return Result::not_offered;
    }
    if (!s.ring || s.ring->handover.geometry() != geometry) {
        if (!s.make_ring(geometry, request.invert, guard)) return Result::not_offered;
    }
    Ring& ring = *s.ring;
    gl::reserve_row_scratch(*sent, request.invert, capabilities, row_scratch);

    std::byte* slot_pixels = channel.begin_frame(geometry, &outcome);
    if (!slot_pixels) return Result::refused;
    const shm::SegmentLayout* layout = channel.segment_layout();
    const auto slot = channel.slot_in_progress();
    if (!layout || !slot || *slot >= ring.textures.size()) {
        channel.abandon_frame();
        return Result::not_offered;
    }
    if (!ring.handover.offer(channel.segment_image(), *layout, vk_format, *s.ids)) {
        channel.abandon_frame();
        return Result::not_offered;
    }
    // Receivers that connected or changed their mind since the last frame
    // are heard before deciding whether this one needs pixels.
    ring.handover.serve();

    // Flipped only when this frame's row order is not the ring's.
    const bool flip = request.invert != ring.handover.rows_top_first();
    if (!s.copier.copy(request.texture, ring.textures[*slot].texture(), sent->level.width, sent->level.height, flip)) {
        channel.abandon_frame();
        s.drop_ring();
        return Result::not_offered;
    }
    const bool pixels = ring.handover.pixels_needed();
    if (pixels) {
        // From the caller's texture, as the memory path reads it (making
        // the ring bound other textures).
        guard.bind_texture_2d(request.texture);
        gl::read_bound_texture(*sent->format, sent->size(), request.invert, capabilities, guard,
                               std::span<std::byte>(slot_pixels, static_cast<std::size_t>(sent->frame_bytes)),
                               row_scratch);
    }
    shm::mark_slot_pixels(channel.segment_image(), *layout, *slot, pixels);
    shm::mark_slot_ring(channel.segment_image(), *layout, *slot, true);
    // The ring texture must hold the frame before the slot says it does.
    finish_gpu_work();
    channel.commit_frame();
    s.active = true;
    outcome.set(SpoutStatus::Ok);
    return Result::published;
}

}  // namespace spout::gpu
