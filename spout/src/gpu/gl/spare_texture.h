// A texture receiver's last frame out of the GPU ring that the slot's
// sequence vouched for, in a texture of its own (the ring's context). As on
// the memory path (gl/spare_frame.h): while it holds a frame of the ring's
// size and format, a receive copies straight from the ring into the caller's
// texture and checks afterwards, one copy; when the sender overtakes that
// copy and every checked one after it, this frame goes into the caller's
// texture, so that a failed receive never leaves parts of two frames there.
#pragma once

#include <utility>

#include "gl/texture_transfer.h"

namespace spout::gpu {

struct SpareTexture {
    unsigned int texture = 0;  // 0: none
    gl::ImageSize size;
    unsigned int format = 0;  // its internal format
    bool held = false;        // holds a vouched frame

    bool covers(gl::ImageSize frame_size, unsigned int frame_format) const {
        return held && texture && size.width == frame_size.width && size.height == frame_size.height &&
               format == frame_format;
    }
    // Takes the texture a checked copy just went through (of that size and
    // format) as the spare, and hands back the old spare's (perhaps 0) to
    // be the next checked copy's: no copy.
    void take(unsigned int& checked, gl::ImageSize& checked_size, unsigned int& checked_format) {
        std::swap(texture, checked);
        std::swap(size, checked_size);
        std::swap(format, checked_format);
        held = texture != 0;
    }
};

}  // namespace spout::gpu
