#include "gpu/gl/texture_copy.h"

#include <epoxy/gl.h>

#include <cstdint>
#include <cstring>

namespace spout::gpu {
namespace {

// Saves what a blit depends on and puts it back: the framebuffer bindings,
// the scissor test (which clips blits) and sRGB writes (which would encode
// the values of an sRGB destination a second time).
class BlitState {
public:
    BlitState() {
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_);
        scissor_ = glIsEnabled(GL_SCISSOR_TEST);
        srgb_ = glIsEnabled(GL_FRAMEBUFFER_SRGB);
        if (scissor_) glDisable(GL_SCISSOR_TEST);
        if (srgb_) glDisable(GL_FRAMEBUFFER_SRGB);
    }
    ~BlitState() {
        if (scissor_) glEnable(GL_SCISSOR_TEST);
        if (srgb_) glEnable(GL_FRAMEBUFFER_SRGB);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_));
    }
    BlitState(const BlitState&) = delete;
    BlitState& operator=(const BlitState&) = delete;

private:
    GLint read_ = 0;
    GLint draw_ = 0;
    GLboolean scissor_ = GL_FALSE;
    GLboolean srgb_ = GL_FALSE;
};

}  // namespace

bool renderer_draws_on_cpu() {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe"));
}

bool TextureCopier::copy(unsigned int source, unsigned int destination, int width, int height, bool flip) {
    // Always a blit: glCopyImageSubData refuses textures that are not
    // mipmap-complete, which an application's texture with only level 0 and
    // the default filter is. A NEAREST blit between equal formats, without
    // sRGB writes, copies the texels exactly.
    BlitState saved;
    if (!read_fbo_) {
        glGenFramebuffers(1, &read_fbo_);
        rows_one_by_one_ =
            method_ == FlipMethod::blit_per_row || (method_ == FlipMethod::for_renderer && renderer_draws_on_cpu());
    }
    if (!draw_fbo_) glGenFramebuffers(1, &draw_fbo_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo_);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, destination, 0);
    // The draw buffer and read buffer of a new framebuffer are attachment 0.
    bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                    glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete && flip && rows_one_by_one_) {
        // Each row unscaled and upright: the driver's plain copy.
        for (int y = 0; y < height; ++y) {
            glBlitFramebuffer(0, y, width, y + 1, 0, height - 1 - y, width, height - y, GL_COLOR_BUFFER_BIT,
                              GL_NEAREST);
        }
    } else if (complete) {
        glBlitFramebuffer(0, 0, width, height, 0, flip ? height : 0, width, flip ? 0 : height, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    }
    // Detached, so that the framebuffers hold no reference to textures the
    // application or the ring may delete.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return complete;
}

void TextureCopier::release() {
    if (read_fbo_) glDeleteFramebuffers(1, &read_fbo_);
    if (draw_fbo_) glDeleteFramebuffers(1, &draw_fbo_);
    abandon();
}

void finish_gpu_work() {
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (!fence) {
        glFinish();
        return;
    }
    // Bounded only by our own GPU: the copies just queued.
    constexpr GLuint64 kOneSecondNs = 1'000'000'000;
    while (glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, kOneSecondNs) == GL_TIMEOUT_EXPIRED) {
    }
    glDeleteSync(fence);
}

}  // namespace spout::gpu
