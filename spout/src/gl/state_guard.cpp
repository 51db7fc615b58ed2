#include "gl/state_guard.h"

#include <epoxy/gl.h>

namespace spout::gl {
namespace {

unsigned int current_binding(GLenum query) {
    GLint name = 0;
    glGetIntegerv(query, &name);
    return static_cast<unsigned int>(name);
}

// Everything that moves client pixels away from tight, top-row-first
// packing. The compressed-block parameters are left alone: they apply only
// to compressed images, which the library never transfers.
struct PixelStoreValue {
    GLenum parameter;
    GLint value;
};
constexpr std::array kTightPacking{
    PixelStoreValue{GL_PACK_SWAP_BYTES, GL_FALSE}, PixelStoreValue{GL_PACK_LSB_FIRST, GL_FALSE},
    PixelStoreValue{GL_PACK_ROW_LENGTH, 0},        PixelStoreValue{GL_PACK_IMAGE_HEIGHT, 0},
    PixelStoreValue{GL_PACK_SKIP_ROWS, 0},         PixelStoreValue{GL_PACK_SKIP_PIXELS, 0},
    PixelStoreValue{GL_PACK_SKIP_IMAGES, 0},       PixelStoreValue{GL_PACK_ALIGNMENT, 1},
};
constexpr std::array kTightUnpacking{
    PixelStoreValue{GL_UNPACK_SWAP_BYTES, GL_FALSE}, PixelStoreValue{GL_UNPACK_LSB_FIRST, GL_FALSE},
    PixelStoreValue{GL_UNPACK_ROW_LENGTH, 0},        PixelStoreValue{GL_UNPACK_IMAGE_HEIGHT, 0},
    PixelStoreValue{GL_UNPACK_SKIP_ROWS, 0},         PixelStoreValue{GL_UNPACK_SKIP_PIXELS, 0},
    PixelStoreValue{GL_UNPACK_SKIP_IMAGES, 0},       PixelStoreValue{GL_UNPACK_ALIGNMENT, 1},
};

}  // namespace

// Every parameter set can be saved (one more for GL_PACK_INVERT_MESA).
static_assert(kTightPacking.size() + 1 + kTightUnpacking.size() <= StateGuard::kMaxSavedPixelStores);

StateGuard::~StateGuard() {
    // Reverse order of change; restoring raises no GL error, since every
    // value restored was read from the same context.
    while (saved_pixel_store_count_ > 0) {
        const SavedPixelStore& saved = saved_pixel_stores_[--saved_pixel_store_count_];
        glPixelStorei(saved.parameter, saved.value);
    }
    if (saved_unpack_buffer_) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, *saved_unpack_buffer_);
    if (saved_pack_buffer_) glBindBuffer(GL_PIXEL_PACK_BUFFER, *saved_pack_buffer_);
    if (saved_texture_2d_) glBindTexture(GL_TEXTURE_2D, *saved_texture_2d_);
}

bool StateGuard::bind_texture_2d(unsigned int texture) {
    const unsigned int bound = current_binding(GL_TEXTURE_BINDING_2D);
    if (bound == texture) return true;
    if (!saved_texture_2d_) saved_texture_2d_ = bound;
    glBindTexture(GL_TEXTURE_2D, texture);
    return current_binding(GL_TEXTURE_BINDING_2D) == texture;
}

void StateGuard::use_tight_packing(const Capabilities& capabilities, bool pack_invert) {
    unbind_buffer(GL_PIXEL_PACK_BUFFER, GL_PIXEL_PACK_BUFFER_BINDING, saved_pack_buffer_);
    for (const PixelStoreValue& wanted : kTightPacking) set_pixel_store(wanted.parameter, wanted.value);
    // Querying GL_PACK_INVERT_MESA without the extension would be an error;
    // and with it, the caller may have left it on.
    if (capabilities.pack_invert) set_pixel_store(GL_PACK_INVERT_MESA, pack_invert ? GL_TRUE : GL_FALSE);
}

void StateGuard::use_tight_unpacking() {
    unbind_buffer(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING, saved_unpack_buffer_);
    for (const PixelStoreValue& wanted : kTightUnpacking) set_pixel_store(wanted.parameter, wanted.value);
}

void StateGuard::set_pixel_store(unsigned int parameter, int wanted) {
    GLint value = 0;
    glGetIntegerv(parameter, &value);
    if (value == wanted) return;
    // Each parameter is saved once: its first value is the caller's.
    bool already_saved = false;
    for (std::size_t i = 0; i < saved_pixel_store_count_; ++i) {
        already_saved = already_saved || saved_pixel_stores_[i].parameter == parameter;
    }
    if (!already_saved) {
        saved_pixel_stores_[saved_pixel_store_count_++] = {parameter, value};
    }
    glPixelStorei(parameter, wanted);
}

void StateGuard::unbind_buffer(unsigned int target, unsigned int binding_query, std::optional<unsigned int>& saved) {
    const unsigned int bound = current_binding(binding_query);
    if (bound == 0) return;
    if (!saved) saved = bound;
    glBindBuffer(target, 0);
}

}  // namespace spout::gl
