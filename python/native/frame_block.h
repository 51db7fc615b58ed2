// What ImageSender.frame() returns: a with block around one lent frame
// slot. Native, and entered and left in one call each, because publishing
// without a copy should cost next to nothing, and each Python layer between
// the caller and the library costs microseconds once the frame's own
// copies have pushed the interpreter out of the caches.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Spout.h"

namespace vemo_native {

class ImageSender;

class FrameBlock {
public:
    // `sender` is the Python side of a native ImageSender and `keep` what
    // must outlive the block with it (the package's sender, whose collection
    // would close this one); the block holds both.
    FrameBlock(pybind11::object sender, pybind11::object keep, unsigned int width, unsigned int height,
               PixelLayout layout, unsigned int sync_timeout_ms);
    // A block entered and dropped without being left (entered by hand)
    // gives its slot back unpublished, so that the sender can go on.
    ~FrameBlock();
    FrameBlock(FrameBlock&&) = default;
    FrameBlock(const FrameBlock&) = delete;
    FrameBlock& operator=(const FrameBlock&) = delete;
    FrameBlock& operator=(FrameBlock&&) = delete;

    // Lends the slot: a writable (height, width, 4) array, top row first.
    pybind11::array enter();
    // Publishes the slot when the block ended without an exception, else
    // drops it; the array is read-only afterwards either way, so that what
    // keeps it cannot write into a slot that may by now hold another frame.
    void exit(const pybind11::object& exception_type);

private:
    pybind11::object owner_;
    pybind11::object keep_;
    ImageSender& sender_;
    unsigned int width_;
    unsigned int height_;
    PixelLayout layout_;
    unsigned int sync_timeout_ms_;
    bool entered_ = false;
    pybind11::object image_;
};

void register_frame_block(pybind11::module_& module);

}  // namespace vemo_native
