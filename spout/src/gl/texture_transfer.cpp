/*
 * Wraps the GL transfers of the bound GL_TEXTURE_2D level 0. Each one first sets tight pixel-store
 * state through the guard, which puts the caller's values back, and then reads, replaces or
 * allocates.
 */
#include "gl/texture_transfer.h"

#include <epoxy/gl.h>

#include "gl/row_order.h"

namespace spout::gl {

void read_bound_texture(const PixelFormat& format, ImageSize size, bool invert, const Capabilities& capabilities,
                        StateGuard& guard, std::span<std::byte> destination, std::vector<std::byte>& row_scratch) {
    // OpenGL inverts only when the context has pack_invert; otherwise the rows are read in
    // OpenGL's order and reversed afterwards in client memory, with row_scratch.
    const bool invert_in_gl = invert && capabilities.pack_invert;
    guard.use_tight_packing(capabilities, invert_in_gl);
    glGetTexImage(GL_TEXTURE_2D, 0, format.format, format.type, destination.data());
    if (invert && !invert_in_gl) reverse_rows_in_place(destination, row_bytes(format, size), row_scratch);
}

void upload_bound_texture(const PixelFormat& pixels_format, ImageSize size, const std::byte* pixels,
                          StateGuard& guard) {
    guard.use_tight_unpacking();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.width, size.height, pixels_format.format, pixels_format.type, pixels);
}

void allocate_bound_texture(const PixelFormat& format, ImageSize size, const std::byte* pixels, StateGuard& guard) {
    guard.use_tight_unpacking();
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format.internal_format), size.width, size.height, 0,
                 format.format, format.type, pixels);
}

}  // namespace spout::gl
