#include "gl/receive_frame.h"

#include <epoxy/gl.h>

#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "gl/pixel_formats.h"
#include "gl/row_order.h"
#include "gl/spare_frame.h"
#include "gl/texture_transfer.h"

namespace spout::gl {
namespace {

// A receive uploads straight from the slot into the caller's texture and
// asks the slot's sequence afterwards: OpenGL has read the client memory when
// the upload returns. An upload the sender overtook (it published twice
// during it: a receiver that began just before a publish and runs about as
// fast as its sender, one descheduled mid-upload, or a sender rewriting its
// slots on purpose) is made straight once more (kStraightCopyAttempts), and
// only then does the receive copy the frame out and check it before it goes
// into the texture. The texture is mixed after an overtaken upload until a
// whole frame covers it: the newest, when a later upload or checked copy
// holds, or else the spare, the last frame a checked copy vouched for (kept
// by the caller across calls). The straight upload is made only while a
// spare covers it, so that whatever happens the texture ends holding one
// whole frame. A checked copy is retried many times; still bounded, against
// a sender that keeps rewriting its slots on purpose.
constexpr int kCopyAttempts = 32;

using Read = shm::ReceiverChannel::FrameRead;

// Another process wrote the frame's description: its format must be one of
// ours with the right pixel size, and its size must be what the geometry
// says, before a single byte is handed to OpenGL.
const PixelFormat* checked_format(const Read& read) {
    const PixelFormat* format = find_pixel_format(read.geometry.gl_internal_format);
    if (!format || format->bytes_per_pixel != read.geometry.bytes_per_pixel) return nullptr;
    const auto size_bytes = shm::frame_bytes(read.geometry);
    if (!size_bytes || *size_bytes != read.size_bytes || !read.pixels) return nullptr;
    if (read.geometry.width > INT_MAX || read.geometry.height > INT_MAX) return nullptr;
    return format;
}

bool fits_texture_limits(const shm::FrameGeometry& geometry) {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    return max_size > 0 && geometry.width <= static_cast<unsigned int>(max_size) &&
           geometry.height <= static_cast<unsigned int>(max_size);
}

class FrameUpload {
public:
    FrameUpload(const shm::ReceiverChannel& channel, TextureLevel level, bool invert, bool direct, StateGuard& guard,
                std::vector<std::byte>& private_copy, SpareFrame& spare)
        : channel_(channel),
          level_(level),
          invert_(invert),
          // Rows in the slot's order go to OpenGL as they are; a flip needs
          // a pass of its own, the private copy.
          direct_(direct && !invert),
          guard_(guard),
          private_copy_(private_copy),
          spare_(spare) {}

    ReceiveResult run() {
        const ReceiveResult result = attempts();
        // Overtaken mid-upload and never covered by a checked frame since:
        // the spare goes in, so that the texture holds one whole frame.
        if (mixed_ && result.outcome != ReceiveOutcome::copied) upload(*mixed_format_, mixed_size_, spare_.pixels());
        return result;
    }

private:
    ReceiveResult attempts() {
        for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
            const auto read = channel_.begin_read();
            // A sender with frames whose newest slot stays mid-write is
            // overtaking us, not silent.
            if (!read)
                return {channel_.newest_frame_number() ? ReceiveOutcome::torn : ReceiveOutcome::no_frame, {}, {}};
            // The frame went to the sender's GPU ring only; the next one will
            // carry pixels, now that this receiver asked for them.
            if (!read->pixels_written) return {ReceiveOutcome::no_frame, {}, {}};
            ReceiveResult result{ReceiveOutcome::copied, {read->frame_number, read->publish_time_ns}, read->geometry};
            const PixelFormat* format = checked_format(*read);
            if (!format) return with(result, ReceiveOutcome::unusable_frame);
            const ImageSize size{static_cast<int>(read->geometry.width), static_cast<int>(read->geometry.height)};
            if (level_.has_storage() && (size.width != level_.width || size.height != level_.height)) {
                return with(result, ReceiveOutcome::size_differs);
            }
            if (!level_.has_storage() && !fits_texture_limits(read->geometry)) {
                return with(result, ReceiveOutcome::unusable_frame);
            }
            const std::span<const std::byte> frame(read->pixels, static_cast<std::size_t>(read->size_bytes));
            if (direct_) {
                // Asked for by the caller: no spare, an overtaken upload is
                // made again over the last.
                upload(*format, size, frame.data());
                if (!channel_.end_read(*read)) continue;
                return result;
            }
            if (!invert_ && straight_attempts_ < kStraightCopyAttempts && spare_.covers(channel_, *read)) {
                ++straight_attempts_;
                upload(*format, size, frame.data());
                if (channel_.end_read(*read)) {
                    mixed_ = false;
                    return result;
                }
                mixed_format_ = format;
                mixed_size_ = size;
                mixed_ = true;
                continue;
            }
            if (!copy_out(frame, row_bytes(*format, size))) return with(result, ReceiveOutcome::unusable_frame);
            if (!channel_.end_read(*read)) continue;
            upload(*format, size, private_copy_.data());
            mixed_ = false;
            // In the slot's row order, it can stand in for the next
            // receive's straight upload.
            if (!invert_) spare_.keep(channel_, *read, private_copy_);
            return result;
        }
        return {ReceiveOutcome::torn, {}, {}};
    }

    static ReceiveResult with(ReceiveResult result, ReceiveOutcome outcome) {
        result.outcome = outcome;
        return result;
    }

    void upload(const PixelFormat& format, ImageSize size, const std::byte* pixels) {
        if (level_.has_storage()) {
            upload_bound_texture(format, size, pixels, guard_);
        } else {
            allocate_bound_texture(format, size, pixels, guard_);
            level_ = {size.width, size.height, format.internal_format};
        }
    }

    bool copy_out(std::span<const std::byte> frame, std::size_t row_size) {
        try {
            if (private_copy_.size() < frame.size()) private_copy_.resize(frame.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        const std::span<std::byte> copy(private_copy_.data(), frame.size());
        if (invert_) {
            copy_rows_reversed(frame, copy, row_size);
        } else {
            std::memcpy(copy.data(), frame.data(), frame.size());
        }
        return true;
    }

    const shm::ReceiverChannel& channel_;
    TextureLevel level_;
    bool invert_;
    bool direct_;
    StateGuard& guard_;
    std::vector<std::byte>& private_copy_;
    SpareFrame& spare_;
    // Set while the texture may hold parts of two frames: after a straight
    // upload the sender overtook, until a checked frame goes in. The spare
    // covered that upload's frame, so it has this format and size.
    bool mixed_ = false;
    const PixelFormat* mixed_format_ = nullptr;
    ImageSize mixed_size_;
    int straight_attempts_ = 0;
};

}  // namespace

ReceiveResult receive_newest_frame(const shm::ReceiverChannel& channel, const TextureLevel& level, bool invert,
                                   bool direct, StateGuard& guard, std::vector<std::byte>& private_copy,
                                   SpareFrame& spare) {
    return FrameUpload(channel, level, invert, direct, guard, private_copy, spare).run();
}

}  // namespace spout::gl
