// A desktop OpenGL context that needs no window, display server or GPU:
// EGL on Mesa's surfaceless platform. Current on the constructing thread
// for as long as the object lives.
#pragma once

#include <EGL/egl.h>

class HeadlessGlContext {
public:
    // Throws std::runtime_error when no OpenGL 3.3 core context can be made.
    HeadlessGlContext();
    ~HeadlessGlContext();

    HeadlessGlContext(const HeadlessGlContext&) = delete;
    HeadlessGlContext& operator=(const HeadlessGlContext&) = delete;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};
