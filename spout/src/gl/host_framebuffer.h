// The host framebuffer argument of SendTexture and ReceiveTexture: a
// non-zero value names the caller's framebuffer, which is bound to
// GL_FRAMEBUFFER (draw and read) when a successful call returns. Zero leaves
// the framebuffer bindings as they were.
#pragma once

namespace spout::gl {

// Zero, or the name of a framebuffer object (one that has been bound once).
bool is_host_framebuffer(unsigned int host_fbo);
// Binds a non-zero host framebuffer; does nothing for zero.
void bind_host_framebuffer(unsigned int host_fbo);

}  // namespace spout::gl
