// Puts back every OpenGL binding and pixel-store value that the library
// changes, when it goes out of scope: the caller's state is the same after a
// call as before it, whatever path the call took.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "gl/capabilities.h"

namespace spout::gl {

class StateGuard {
public:
    static constexpr std::size_t kMaxSavedPixelStores = 17;

    StateGuard() = default;
    ~StateGuard();

    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;

    // Binds the texture to GL_TEXTURE_2D of the active texture unit. Returns
    // whether the binding took: it does not when the texture has another
    // target, and OpenGL then records GL_INVALID_OPERATION.
    bool bind_texture_2d(unsigned int texture);

    // Client memory, tightly packed rows, no byte swapping; with pack_invert
    // (only when the context has it) rows come out bottom-up.
    void use_tight_packing(const Capabilities& capabilities, bool pack_invert);
    void use_tight_unpacking();

private:
    void set_pixel_store(unsigned int parameter, int wanted);
    void unbind_buffer(unsigned int target, unsigned int binding_query, std::optional<unsigned int>& saved);

    struct SavedPixelStore {
        unsigned int parameter = 0;
        int value = 0;
    };
    std::array<SavedPixelStore, kMaxSavedPixelStores> saved_pixel_stores_{};
    std::size_t saved_pixel_store_count_ = 0;
    std::optional<unsigned int> saved_texture_2d_;
    std::optional<unsigned int> saved_pack_buffer_;
    std::optional<unsigned int> saved_unpack_buffer_;
};

}  // namespace spout::gl
