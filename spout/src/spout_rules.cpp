// The C interface's shared rules: what a sender name may be and what the
// formats frames travel in are called, answered by the same code the
// library applies itself, so that no part above it keeps a copy.
#include <epoxy/gl.h>

#include <string_view>

#include "gl/pixel_formats.h"
#include "image/image_formats.h"
#include "shm/shared_object.h"
#include "shm/validation.h"
#include "spout_c.h"

static_assert(SPOUT_GL_TEXTURE_2D == GL_TEXTURE_2D);
static_assert(SPOUT_GL_RGBA8 == GL_RGBA8 && SPOUT_GL_SRGB8_ALPHA8 == GL_SRGB8_ALPHA8);
static_assert(SPOUT_GL_RGB8 == GL_RGB8 && SPOUT_GL_SRGB8 == GL_SRGB8);
static_assert(SPOUT_GL_RGBA16F == GL_RGBA16F && SPOUT_GL_RGBA32F == GL_RGBA32F);
static_assert(SPOUT_MAX_NAME_BYTES == spout::shm::layout::kMaxNameBytes);

extern "C" spout_status spout_check_sender_name(const char* name, size_t length) {
    if (!name) return SPOUT_STATUS_NULL_ARGUMENT;
    return static_cast<spout_status>(spout::shm::sender_name_status(std::string_view(name, length)));
}

extern "C" const char* spout_format_name(unsigned int gl_internal_format) {
    const auto* format = spout::gl::find_pixel_format(gl_internal_format);
    return format ? format->name : nullptr;
}

extern "C" bool spout_format_receivable_in_memory(unsigned int gl_internal_format) {
    const auto* format = spout::gl::find_pixel_format(gl_internal_format);
    if (!format) return false;
    const spout::image::FrameFormat frame{format->internal_format, format->bytes_per_pixel};
    return spout::image::plan_receive(frame, PixelLayout::RGBA8).has_value();
}

extern "C" bool spout_check_namespace(const char* text, size_t length) {
    return text && spout::shm::valid_namespace(std::string_view(text, length));
}
