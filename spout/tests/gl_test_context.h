// Headless OpenGL for the native tests: a Mesa surfaceless EGL display and
// contexts on it, no window system or GPU needed. Textures made here leave
// GL_TEXTURE_2D bound to 0.
#pragma once

// EGL straight from libEGL: libepoxy cannot resolve EGL 1.5 entry points
// before a display exists.
// libepoxy's GL header must come before any other Khronos header.
#include <epoxy/gl.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace spout_test {

enum class GlApi { desktop_core, desktop_compatibility, gles };

inline EGLDisplay surfaceless_display() {
    static const EGLDisplay display = [] {
        EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
            throw std::runtime_error("no surfaceless EGL display");
        }
        return d;
    }();
    return display;
}

// A context of its own, current on the constructing thread until destroyed.
class GlContext {
public:
    explicit GlContext(GlApi api = GlApi::desktop_core) {
        const EGLDisplay display = surfaceless_display();
        eglBindAPI(api == GlApi::gles ? EGL_OPENGL_ES_API : EGL_OPENGL_API);
        const EGLint core[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        // What glfw and most windowing toolkits give by default.
        const EGLint compatibility[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                        EGL_NONE};
        const EGLint gles[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        const EGLint* attributes = api == GlApi::gles                    ? gles
                                   : api == GlApi::desktop_compatibility ? compatibility
                                                                         : core;
        context_ = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ == EGL_NO_CONTEXT) throw std::runtime_error("eglCreateContext failed");
        make_current();
    }
    ~GlContext() {
        if (eglGetCurrentContext() == context_) release_current();
        eglDestroyContext(surfaceless_display(), context_);
    }
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    void make_current() const { eglMakeCurrent(surfaceless_display(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_); }
    static void release_current() {
        eglMakeCurrent(surfaceless_display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }

private:
    EGLContext context_ = EGL_NO_CONTEXT;
};

// A texture name owned by the test; deleted with the current context.
class Texture {
public:
    Texture() { glGenTextures(1, &id_); }
    ~Texture() { glDeleteTextures(1, &id_); }
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    GLuint id() const { return id_; }

private:
    GLuint id_ = 0;
};

// Client layout of the test images: tight rows.
struct ClientFormat {
    GLenum internal_format;
    GLenum format;
    GLenum type;
    std::size_t bytes_per_pixel;
};

// The formats most tests send.
inline constexpr ClientFormat kRgba8{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
inline constexpr ClientFormat kRgb8{GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3};

inline void specify_texture(const Texture& texture, const ClientFormat& f, int width, int height, const void* pixels) {
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f.internal_format), width, height, 0, f.format, f.type, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// glIsTexture is true only once a name has been bound.
inline void bind_once(const Texture& texture, GLenum target = GL_TEXTURE_2D) {
    glBindTexture(target, texture.id());
    glBindTexture(target, 0);
}

inline std::vector<std::byte> texture_bytes(const Texture& texture, const ClientFormat& f, int width, int height) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(width) * height * f.bytes_per_pixel);
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, f.format, f.type, bytes.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return bytes;
}

inline GLint texture_level0(const Texture& texture, GLenum parameter) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
}

// Deterministic bytes with no pattern a transfer could preserve by accident
// (row or channel mix-ups show as mismatches).
inline std::vector<std::byte> noise_bytes(std::size_t size, unsigned seed) {
    std::vector<std::byte> bytes(size);
    unsigned state = seed * 2654435761u + 1;
    for (std::byte& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::byte>(state >> 24);
    }
    return bytes;
}

inline std::vector<std::byte> rows_reversed(const std::vector<std::byte>& image, std::size_t row_bytes) {
    std::vector<std::byte> out(image.size());
    const std::size_t rows = image.size() / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(out.data() + r * row_bytes, image.data() + (rows - 1 - r) * row_bytes, row_bytes);
    }
    return out;
}

}  // namespace spout_test
