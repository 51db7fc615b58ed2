// Copying level 0 of one texture into another on the GPU: a blit through two
// framebuffers of the library's own (OpenGL converts between formats). Every binding and enable the
// blit needs is put back before returning.
#pragma once

namespace spout::gpu {

class TextureCopier {
public:
    TextureCopier() = default;
    ~TextureCopier() = default;  // the framebuffers go with their context
    TextureCopier(const TextureCopier&) = delete;
    TextureCopier& operator=(const TextureCopier&) = delete;

    // Copies the whole width x height image of `source` into `destination`
    // (both GL_TEXTURE_2D with storage of that size); with `flip` the rows
    // arrive in reverse order. False (nothing copied) when the formats need
    // a blit that the driver cannot do with them.
    bool copy(unsigned int source, unsigned int destination, int width, int height, bool flip);
    // Deletes the framebuffers; the context they were made in is current.
    void release();
    // Forgets them without deleting: their context is not current (they go
    // with it).
    void abandon() { read_fbo_ = draw_fbo_ = 0; }

private:
    unsigned int read_fbo_ = 0;
    unsigned int draw_fbo_ = 0;
};

// Blocks until the GPU finished every command queued so far in this context
// (our own GPU work only: never another process's).
void finish_gpu_work();

}  // namespace spout::gpu
