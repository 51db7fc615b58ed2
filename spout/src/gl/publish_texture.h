// Sending: level 0 of a texture read back straight into the next frame slot
// of a sender's shared memory, then published.
#pragma once

#include <cstddef>
#include <vector>

#include "gl/capabilities.h"
#include "gl/texture_level.h"
#include "shm/outcome.h"
#include "shm/sender_channel.h"

namespace spout::gl {

struct PublishRequest {
    unsigned int texture = 0;  // must be a GL_TEXTURE_2D texture
    unsigned int width = 0;    // must equal level 0's size
    unsigned int height = 0;
    bool invert = false;  // publish the image upside down
};

// True once the frame is published. False when the texture is not a 2D
// texture of exactly that size in a supported format, or the channel cannot
// take the frame (the name is invalid or taken, shared memory failed): then
// nothing is published and the GL state is as it was. `row_scratch` is
// kept by the caller so that inverting allocates only once.
// The reason for a false return is in `outcome`.
bool publish_texture(shm::SenderChannel& channel, const PublishRequest& request, const Capabilities& capabilities,
                     std::vector<std::byte>& row_scratch, shm::Outcome& outcome);

// Grows `row_scratch` for reading a frame of `sent` back upside down where
// the driver cannot invert the read itself. Called before a slot is taken,
// so that nothing can throw while a frame is begun and not yet committed.
void reserve_row_scratch(const SentTexture& sent, bool invert, const Capabilities& capabilities,
                         std::vector<std::byte>& row_scratch);

}  // namespace spout::gl
