#include "headless_gl_context.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    char message[160];
    std::snprintf(message, sizeof message, "%s (EGL error 0x%x)", what, static_cast<unsigned>(eglGetError()));
    throw std::runtime_error(message);
}

// The surfaceless platform renders off-screen with no display at all; fall
// back to the default display where the extension is missing.
EGLDisplay open_display() {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
        EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY) return display;
    }
    return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

HeadlessGlContext::HeadlessGlContext() {
    display_ = open_display();
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) fail("no EGL display");
    try {
        if (!eglBindAPI(EGL_OPENGL_API)) fail("EGL offers no desktop OpenGL");

        // The default surface type asks for windows, which a headless display
        // has none of; pbuffer configs exist everywhere.
        const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                            EGL_NONE};
        EGLConfig config = nullptr;
        EGLint config_count = 0;
        if (!eglChooseConfig(display_, config_attributes, &config, 1, &config_count) || config_count < 1)
            fail("no EGL config for desktop OpenGL");

        const EGLint context_attributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
        if (context_ == EGL_NO_CONTEXT) fail("cannot create an OpenGL 3.3 core context");

        // No surface: everything this program draws goes into textures.
        if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            fail("cannot make the OpenGL context current");
    } catch (...) {
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
        eglTerminate(display_);
        throw;
    }
}

HeadlessGlContext::~HeadlessGlContext() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglTerminate(display_);
}
