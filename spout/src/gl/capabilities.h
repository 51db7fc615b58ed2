// What the current context offers that the transfers rely on or use when
// present.
#pragma once

#include <optional>

namespace spout::gl {

struct Capabilities {
    // glGetTextureParameteriv(GL_TEXTURE_TARGET): tells a texture's target
    // without binding it, so a wrong one raises no GL error. Only trusted in
    // core profiles: Mesa refuses the query (GL_INVALID_ENUM) in
    // compatibility contexts even at 4.5.
    bool direct_state_access = false;
    // GL_PACK_INVERT_MESA: readback delivers rows bottom-up at no extra cost.
    bool pack_invert = false;
};

// Capabilities of the context current on this thread; nothing when no
// context is current or it is not desktop OpenGL (OpenGL ES lacks texture
// readback). Safe to call with no context current.
std::optional<Capabilities> current_capabilities();

}  // namespace spout::gl
