#include "image/receive_image.h"

#include <cstring>
#include <new>

#include "image/image_copy.h"
#include "image/image_formats.h"

namespace spout::image {
namespace {

// The first attempt converts straight from the slot into the caller's image,
// the one copy a receive should cost, and is checked afterwards. A copy is
// overtaken only when the sender publishes twice during it; when that
// happens the caller's image may hold parts of two frames, so every further
// attempt copies the slot out first and converts into the caller's image only
// after the sequence check held, which overwrites the mixed image with a
// whole one. The attempts are bounded against a sender that keeps rewriting
// its slots on purpose; only then does a failed receive leave the image
// mixed, and it says so (torn).
constexpr int kCopyAttempts = 32;

ImageResult found(const shm::ReceiverChannel::FrameRead& read, ImageOutcome outcome) {
    return {outcome, read.frame_number, read.publish_time_ns, read.geometry};
}

}  // namespace

ImageResult receive_newest_image(const shm::ReceiverChannel& channel, const ImageRequest& request,
                                 std::vector<std::byte>& private_copy) {
    const Rows destination{request.pixels, request.row_stride};
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        const auto read = channel.begin_read();
        // A sender with frames whose newest slot stays mid-write is
        // overtaking us, not silent.
        if (!read) return channel.newest_frame_number() ? ImageResult{ImageOutcome::torn, 0, 0, {}} : ImageResult{};
        // The frame went to the sender's GPU ring only; the next one will
        // carry pixels, now that this receiver asked for them. The flag is
        // only true if the slot held still; after a failed first attempt the
        // caller's image is mixed, which it must be told.
        if (!read->pixels_written) {
            if (!channel.end_read(*read)) continue;
            return attempt == 0 ? ImageResult{} : ImageResult{ImageOutcome::torn, 0, 0, {}};
        }
        // Another process wrote the description: the size must be what the
        // geometry says before a byte is read.
        const auto size_bytes = shm::frame_bytes(read->geometry);
        if (!size_bytes || *size_bytes != read->size_bytes || !read->pixels) {
            return found(*read, ImageOutcome::unusable_frame);
        }
        if (read->geometry.width != request.width || read->geometry.height != request.height) {
            return found(*read, ImageOutcome::size_differs);
        }
        const auto conversion =
            plan_receive({read->geometry.gl_internal_format, read->geometry.bytes_per_pixel}, request.layout);
        if (!conversion) return found(*read, ImageOutcome::layout_unavailable);
        const std::size_t frame_row = std::size_t{request.width} * read->geometry.bytes_per_pixel;
        const auto frame_bytes = static_cast<std::size_t>(*size_bytes);

        const ConstRows slot =
            slot_rows(static_cast<const std::byte*>(read->pixels), request.height, frame_row, request.order);
        if (attempt == 0) {
            copy_rows(slot, destination, request.width, request.height, *conversion, stores_for(frame_bytes));
            if (channel.end_read(*read)) return found(*read, ImageOutcome::copied);
            continue;
        }
        try {
            if (private_copy.size() < frame_bytes) private_copy.resize(frame_bytes);
        } catch (const std::bad_alloc&) {
            return found(*read, ImageOutcome::unusable_frame);
        }
        std::memcpy(private_copy.data(), read->pixels, frame_bytes);
        if (!channel.end_read(*read)) continue;
        copy_rows(
            slot_rows(static_cast<const std::byte*>(private_copy.data()), request.height, frame_row, request.order),
            destination, request.width, request.height, *conversion, stores_for(frame_bytes));
        return found(*read, ImageOutcome::copied);
    }
    return {ImageOutcome::torn, 0, 0, {}};
}

}  // namespace spout::image
