// The sending half of the package's native part: one library sender that
// publishes images from memory, or lends its next frame slot for the
// caller to fill (frame_block.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Spout.h"

namespace vemo_native {

class ImageSender {
public:
    explicit ImageSender(const std::string& name);
    ~ImageSender();
    ImageSender(const ImageSender&) = delete;
    ImageSender& operator=(const ImageSender&) = delete;

    // Publishes the buffer's image (top row first) as the next frame.
    // Both wait at most sync_timeout_ms for frame-sync receivers first.
    void send(const pybind11::buffer& pixels, unsigned int layout, unsigned int sync_timeout_ms);
    // The next frame slot as a writable array over the slot itself, top row
    // first; its memory stays mapped while the array or a view of it lives,
    // after the block and after close() too. One slot is lent at a time:
    // until finish(), send, close and another begin are refused.
    pybind11::array begin(unsigned int width, unsigned int height, PixelLayout layout);
    // Publishes the lent slot (waiting for frame-sync receivers first), or
    // drops it unpublished.
    void finish(bool publish, unsigned int sync_timeout_ms);
    // Live receivers in the sender's frame-sync set.
    unsigned int frame_sync_receivers();
    // Withdraws the sender; refused while a slot is lent, since the
    // caller's array points into the sender's shared memory.
    void close();

private:
    Spout& open_spout();
    void release();

    std::string name_;
    // The library's object serves one thread at a time, and its calls run
    // without the interpreter lock while pixels are copied.
    std::mutex mutex_;
    std::unique_ptr<Spout> spout_;
    bool slot_lent_ = false;
};

void register_image_sender(pybind11::module_& module);

}  // namespace vemo_native
