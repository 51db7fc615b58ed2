// Calls that need OpenGL, made where no desktop OpenGL context is current:
// they return false, and libepoxy never gets to abort the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Spout.h"
#include "gl_test_context.h"

namespace {

using spout_test::GlApi;
using spout_test::GlContext;
using spout_test::Texture;

bool library_loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Texture 1 exists in the fixture's context; here it must not matter.
bool every_gl_call_fails(unsigned int texture = 1) {
    Spout sender, receiver;
    sender.SetSenderName("no-context");
    const bool sent = sender.SendTexture(texture, GL_TEXTURE_2D, 4, 4, false, 0);
    const bool received = receiver.ReceiveTexture(texture, GL_TEXTURE_2D, false, 0);
    sender.ReleaseSender();
    receiver.ReleaseReceiver();
    return !sent && !received && sender.GetSenderList().empty();
}

// A process that never made a context (a fresh run of this test binary),
// and must not come to load GLX either just to find that out.
TEST(SpoutNoContext, ProcessThatNeverMadeAContextGetsFalse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool glx_before = library_loaded("libGLX.so.0") || library_loaded("libGL.so.1");
            const bool failed = every_gl_call_fails();
            const bool glx_after = library_loaded("libGLX.so.0") || library_loaded("libGL.so.1");
            std::_Exit(failed ? (glx_after && !glx_before ? 2 : 0) : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SpoutNoContext, ThreadWithoutAContextAndReleasedContextGetFalse) {
    GlContext context;
    Texture texture;
    spout_test::specify_texture(texture, {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}, 4, 4, nullptr);
    bool failed_elsewhere = false;
    std::thread([&] { failed_elsewhere = every_gl_call_fails(texture.id()); }).join();
    EXPECT_TRUE(failed_elsewhere);

    GlContext::release_current();
    EXPECT_TRUE(every_gl_call_fails(texture.id()));
    context.make_current();
}

// OpenGL ES has no texture readback; its contexts are refused up front.
TEST(SpoutNoContext, OpenGlEsContextGetsFalse) {
    GlContext context(GlApi::gles);
    Texture texture;
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_TRUE(every_gl_call_fails(texture.id()));
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

}  // namespace
