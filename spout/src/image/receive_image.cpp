#include "image/receive_image.h"

#include <cstring>
#include <new>

#include "image/image_copy.h"
#include "image/image_formats.h"

namespace spout::image {
namespace {

// One copy goes straight into the caller's image, converted on the way, and
// counts once the slot's sequence check holds: the common case costs one
// pass. Once overtaken, the frame is copied out first and converted only
// after the check held, so that the next success overwrites the partial
// image. A copy is overtaken only when the sender publishes twice during
// it, so the copies are tried many times, still bounded against a sender
// that keeps rewriting its slots on purpose; should every one fail, the
// image is cleared rather than left holding part of a frame.
constexpr int kDirectAttempts = 1;
constexpr int kCopyAttempts = 32;

ImageResult found(const shm::ReceiverChannel::FrameRead& read, ImageOutcome outcome) {
    return {outcome, read.frame_number, read.publish_time_ns, read.geometry};
}

void clear_rows(Rows rows, std::size_t row_bytes, std::uint32_t height) {
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memset(rows.first + static_cast<std::ptrdiff_t>(row) * rows.stride, 0, row_bytes);
    }
}

// `wrote_partial` is set once the caller's image has been written from a
// copy that did not hold.
ImageResult run_attempts(const shm::ReceiverChannel& channel, const ImageRequest& request,
                         std::vector<std::byte>& private_copy, bool& wrote_partial) {
    const Rows destination{request.pixels, request.row_stride};
    for (int attempt = 0; attempt < kDirectAttempts + kCopyAttempts; ++attempt) {
        const auto read = channel.begin_read();
        if (!read) return {};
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

        if (attempt < kDirectAttempts) {
            copy_rows(slot_rows(read->pixels, request.height, frame_row, request.order), destination, request.width,
                      request.height, *conversion);
            if (channel.end_read(*read)) return found(*read, ImageOutcome::copied);
            wrote_partial = true;
            continue;
        }
        try {
            if (private_copy.size() < frame_bytes) private_copy.resize(frame_bytes);
        } catch (const std::bad_alloc&) {
            return found(*read, ImageOutcome::unusable_frame);
        }
        std::memcpy(private_copy.data(), read->pixels, frame_bytes);
        if (!channel.end_read(*read)) continue;
        copy_rows(slot_rows(static_cast<const std::byte*>(private_copy.data()), request.height, frame_row,
                            request.order),
                  destination, request.width, request.height, *conversion);
        return found(*read, ImageOutcome::copied);
    }
    return {ImageOutcome::torn, 0, 0, {}};
}

}  // namespace

ImageResult receive_newest_image(const shm::ReceiverChannel& channel, const ImageRequest& request,
                                 std::vector<std::byte>& private_copy) {
    bool wrote_partial = false;
    const ImageResult result = run_attempts(channel, request, private_copy, wrote_partial);
    // Whatever ended the attempts (every copy overtaken, the sender gone
    // mid-write, no memory for the private copy), a failure never leaves
    // part of a frame behind.
    if (wrote_partial && result.outcome != ImageOutcome::copied) {
        clear_rows({request.pixels, request.row_stride},
                   std::size_t{request.width} * *layout_bytes_per_pixel(request.layout), request.height);
    }
    return result;
}

}  // namespace spout::image
