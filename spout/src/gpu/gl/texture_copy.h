// Copying level 0 of one texture into another on the GPU: a blit through two
// framebuffers of the library's own (OpenGL converts between formats). Every binding and enable the
// blit needs is put back before returning.
#pragma once

namespace spout::gpu {

// How a copy that inverts the rows is made. One blit with the rows inverted
// is a single pass on a GPU; a renderer that draws on the CPU (llvmpipe,
// softpipe) runs it as a shader over every texel, up to ten times slower
// than a plain copy, while a plain blit is a memory copy there: so it gets
// one plain blit per row, each row into its mirrored place.
enum class FlipMethod { for_renderer, one_blit, blit_per_row };

class TextureCopier {
public:
    explicit TextureCopier(FlipMethod method = FlipMethod::for_renderer) : method_(method) {}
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
    void abandon() {
        read_fbo_ = draw_fbo_ = 0;
        rows_one_by_one_ = false;
    }

private:
    FlipMethod method_;
    unsigned int read_fbo_ = 0;
    unsigned int draw_fbo_ = 0;
    // Decided with the framebuffers, in their context: its renderer's.
    bool rows_one_by_one_ = false;
};

// Whether the current context's renderer draws on the CPU.
bool renderer_draws_on_cpu();

// Blocks until the GPU finished every command queued so far in this context
// (our own GPU work only: never another process's).
void finish_gpu_work();

}  // namespace spout::gpu
