// The GPU path's texture copy on its own: both ways of inverting the rows
// (one inverted blit, and a plain blit per row, which CPU renderers get),
// each texel compared, in the formats a ring carries, at an odd size, with
// the state a blit depends on set by the application and found as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gl_test_context.h"
#include "gpu/gl/texture_copy.h"

namespace {

using spout::gpu::FlipMethod;
using spout::gpu::TextureCopier;
using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

constexpr int kWidth = 37;
constexpr int kHeight = 23;

struct CopyCase {
    const char* name;
    ClientFormat format;
};

// Float texels from the noise with every bit pattern finite and normal, so
// that a copy through a shader has nothing to flush or make canonical.
std::vector<std::byte> texels_for(const ClientFormat& f, std::size_t count) {
    std::vector<std::byte> bytes = spout_test::noise_bytes(count * f.bytes_per_pixel, 7);
    if (f.type == GL_FLOAT) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const float value = static_cast<float>(std::to_integer<unsigned>(bytes[i]) * 256 +
                                                   std::to_integer<unsigned>(bytes[i + 1])) /
                                    64.0f +
                                1.0f;
            std::memcpy(&bytes[i], &value, sizeof value);
        }
    } else if (f.type == GL_HALF_FLOAT) {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            std::uint16_t half = 0;
            std::memcpy(&half, &bytes[i], sizeof half);
            half = static_cast<std::uint16_t>((half & 0xBBFFu) | 0x0400u);  // exponent 1..15
            std::memcpy(&bytes[i], &half, sizeof half);
        }
    }
    return bytes;
}

class GpuTextureCopy : public ::testing::TestWithParam<CopyCase> {
protected:
    GlContext context;
};

TEST_P(GpuTextureCopy, EveryTexelArrivesUprightOrInvertedWithTheApplicationsStateKept) {
    const ClientFormat& f = GetParam().format;
    const auto pixels = texels_for(f, std::size_t{kWidth} * kHeight);
    Texture source;
    Texture destination;
    spout_test::specify_texture(source, f, kWidth, kHeight, pixels.data());
    // Level 0 only and the default filter: not mipmap-complete, as an
    // application's texture often is.
    spout_test::specify_texture(destination, f, kWidth, kHeight, nullptr);

    // State a blit would obey: a scissor box that clips it, sRGB writes that
    // would encode an sRGB destination again, framebuffers of the caller's.
    GLuint own[2];
    glGenFramebuffers(2, own);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, own[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, own[1]);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 1, 1);
    glEnable(GL_FRAMEBUFFER_SRGB);

    const std::size_t row = std::size_t{kWidth} * f.bytes_per_pixel;
    for (FlipMethod method : {FlipMethod::one_blit, FlipMethod::blit_per_row, FlipMethod::for_renderer}) {
        TextureCopier copier(method);
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::string(flip ? "inverted" : "upright") + ", method " +
                         std::to_string(static_cast<int>(method)));
            ASSERT_TRUE(copier.copy(source.id(), destination.id(), kWidth, kHeight, flip));
            const auto copied = spout_test::texture_bytes(destination, f, kWidth, kHeight);
            EXPECT_TRUE(copied == (flip ? spout_test::rows_reversed(pixels, row) : pixels));
            GLint read = 0;
            GLint draw = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
            EXPECT_EQ(read, static_cast<GLint>(own[0]));
            EXPECT_EQ(draw, static_cast<GLint>(own[1]));
            EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
            EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
        }
        copier.release();
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, own);
}

INSTANTIATE_TEST_SUITE_P(RingFormats, GpuTextureCopy,
                         ::testing::Values(CopyCase{"rgba8", spout_test::kRgba8},
                                           CopyCase{"srgb8_alpha8", {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}},
                                           CopyCase{"rgba16f", {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8}},
                                           CopyCase{"rgba32f", {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16}},
                                           CopyCase{"rgb10_a2",
                                                    {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4}},
                                           CopyCase{"rgba16", {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 8}},
                                           CopyCase{"r8", {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1}}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
