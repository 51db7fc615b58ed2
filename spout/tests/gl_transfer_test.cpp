// The OpenGL layer on its own, in client memory: the paths a Spout round trip
// on this machine does not take (no GL_MESA_pack_invert, no direct state
// access) are forced through Capabilities.
#include <gtest/gtest.h>

#include <vector>

#include "gl/capabilities.h"
#include "gl/pixel_formats.h"
#include "gl/state_guard.h"
#include "gl/texture_level.h"
#include "gl/texture_transfer.h"
#include "gl_test_context.h"

namespace {

using spout::gl::Capabilities;
using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

using spout_test::kRgb8;
using spout_test::kRgba8;

class GlTransfer : public ::testing::Test {
protected:
    GlContext context;
};

// Mesa gives 4.5 in both profiles, but answers GL_TEXTURE_TARGET only in
// the core one.
TEST_F(GlTransfer, DirectStateAccessIsUsedInCoreProfilesOnly) {
    const auto core = spout::gl::current_capabilities();
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->direct_state_access);
    GlContext compatibility(spout_test::GlApi::desktop_compatibility);
    const auto compat = spout::gl::current_capabilities();
    ASSERT_TRUE(compat);
    EXPECT_FALSE(compat->direct_state_access);
    context.make_current();
}

// Readback, with and without OpenGL inverting: rows come out in the order
// asked for, whatever the caller's pack state.
TEST_F(GlTransfer, ReadbackHonoursInvertWithAndWithoutPackInvert) {
    const bool have_pack_invert = spout::gl::current_capabilities()->pack_invert;
    struct Case {
        bool pack_invert;
        bool invert;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        if (c.pack_invert && !have_pack_invert) continue;
        SCOPED_TRACE(testing::Message() << "pack_invert " << c.pack_invert << " invert " << c.invert);
        constexpr int w = 5, h = 7;  // odd rows of 15 bytes: alignment matters
        const auto image = spout_test::noise_bytes(w * h * 3, 11);
        Texture texture;
        spout_test::specify_texture(texture, kRgb8, w, h, image.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 8);
        glPixelStorei(GL_PACK_ROW_LENGTH, 9);

        std::vector<std::byte> out(image.size()), scratch;
        {
            spout::gl::StateGuard guard;
            const Capabilities capabilities{true, c.pack_invert};
            ASSERT_TRUE(spout::gl::bind_texture_2d_level0(texture.id(), capabilities, guard));
            spout::gl::read_bound_texture(*spout::gl::find_pixel_format(GL_RGB8), {w, h}, c.invert, capabilities, guard,
                                          out, scratch);
        }
        EXPECT_EQ(out, c.invert ? spout_test::rows_reversed(image, w * 3) : image);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    }
}

// Without direct state access a texture of another target can only be told
// by binding it; the error that raises must not be left for the caller.
TEST_F(GlTransfer, WrongTargetWithoutDirectStateAccessLeavesNoErrorAndNoBinding) {
    Texture cube, flat;
    spout_test::bind_once(cube, GL_TEXTURE_CUBE_MAP);
    spout_test::specify_texture(flat, kRgba8, 2, 3, nullptr);
    glBindTexture(GL_TEXTURE_2D, flat.id());
    for (const bool dsa : {false, true}) {
        SCOPED_TRACE(dsa ? "direct state access" : "binding");
        {
            spout::gl::StateGuard guard;
            EXPECT_FALSE(spout::gl::bind_texture_2d_level0(cube.id(), Capabilities{dsa, false}, guard));
        }
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(bound, static_cast<GLint>(flat.id()));
        {
            spout::gl::StateGuard guard;
            const auto level = spout::gl::bind_texture_2d_level0(flat.id(), Capabilities{dsa, false}, guard);
            ASSERT_TRUE(level);
            EXPECT_EQ(level->width, 2);
            EXPECT_EQ(level->height, 3);
            EXPECT_EQ(level->internal_format, GLenum{GL_RGBA8});
        }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace
