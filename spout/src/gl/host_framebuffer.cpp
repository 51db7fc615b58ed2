/*
 * Checks and binds the caller's host framebuffer; zero passes the check and binds nothing.
 */
#include "gl/host_framebuffer.h"

#include <epoxy/gl.h>

namespace spout::gl {

bool is_host_framebuffer(unsigned int host_fbo) { return host_fbo == 0 || glIsFramebuffer(host_fbo); }

void bind_host_framebuffer(unsigned int host_fbo) {
    if (host_fbo != 0) glBindFramebuffer(GL_FRAMEBUFFER, host_fbo);
}

}  // namespace spout::gl
