// Frames through the whole library: Spout::SendTexture in one object,
// Spout::ReceiveTexture in another, real shared memory between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

class SpoutRoundTrip : public ::testing::Test {
protected:
    GlContext context;
};

constexpr ClientFormat kFormats[] = {
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16},
    {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4},
    {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 8},
    {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
    {GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
    {GL_RGB16F, GL_RGB, GL_HALF_FLOAT, 6},
    {GL_RGB32F, GL_RGB, GL_FLOAT, 12},
    {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2},
    {GL_RG16F, GL_RG, GL_HALF_FLOAT, 4},
    {GL_RG32F, GL_RG, GL_FLOAT, 8},
    {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1},
    {GL_R16F, GL_RED, GL_HALF_FLOAT, 2},
    {GL_R32F, GL_RED, GL_FLOAT, 4},
};

// Every format, at a size whose rows are not a multiple of 4 bytes and at
// 1x1: the first frame goes into a texture without storage (allocated at the
// frame's size and format), the second into the texture that now exists.
// Noise bytes, not values: NaN and denormal patterns must survive as well.
// Both ways of receiving: through the checked private copy, and uploaded
// straight from the slot (a direct receive).
TEST_F(SpoutRoundTrip, EveryFormatArrivesBitForBit) {
    struct Size {
        int width, height;
    };
    unsigned seed = 1;
    for (const ClientFormat& format : kFormats) {
        for (const Size size : {Size{37, 19}, Size{1, 1}}) {
            for (const bool direct : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << format.internal_format << std::dec << " "
                                                << size.width << "x" << size.height << (direct ? ", direct" : ""));
                const std::string name = "roundtrip-" + std::to_string(format.internal_format) + "-" +
                                         std::to_string(size.width) + (direct ? "-direct" : "");
                Spout sender, receiver;
                sender.SetSenderName(name.c_str());
                receiver.SetReceiverName(name.c_str());
                receiver.SetDirectReceive(direct);
                Texture source, target;
                spout_test::bind_once(target);
                const std::size_t bytes = static_cast<std::size_t>(size.width) * size.height * format.bytes_per_pixel;

                for (int frame = 0; frame < 2; ++frame) {
                    const auto image = spout_test::noise_bytes(bytes, seed++);
                    spout_test::specify_texture(source, format, size.width, size.height, image.data());
                    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, size.width, size.height, false, 0));
                    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
                    EXPECT_EQ(spout_test::texture_level0(target, GL_TEXTURE_INTERNAL_FORMAT),
                              static_cast<GLint>(format.internal_format));
                    EXPECT_EQ(spout_test::texture_bytes(target, format, size.width, size.height), image);
                }

                unsigned int width = 0, height = 0;
                void* handle = &width;
                unsigned long internal_format = 0;
                ASSERT_TRUE(receiver.GetSenderInfo(name.c_str(), width, height, handle, internal_format));
                EXPECT_EQ(width, static_cast<unsigned>(size.width));
                EXPECT_EQ(height, static_cast<unsigned>(size.height));
                EXPECT_EQ(handle, nullptr);
                EXPECT_EQ(internal_format, format.internal_format);
                EXPECT_EQ(receiver.GetSenderWidth(), static_cast<unsigned>(size.width));
                EXPECT_STREQ(receiver.GetSenderName(), name.c_str());
                EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
            }
        }
    }
}

// Textures made the old way, with an unsized internal format, are stored
// in 8-bit channels: they send as, and receive from, the sized format.
TEST_F(SpoutRoundTrip, UnsizedFormatsTravelAsTheirSizedEquivalents) {
    constexpr int w = 5, h = 3;
    for (const ClientFormat unsized :
         {ClientFormat{GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 4}, ClientFormat{GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 3}}) {
        SCOPED_TRACE(unsized.internal_format);
        const GLenum sized = unsized.internal_format == GL_RGBA ? GL_RGBA8 : GL_RGB8;
        Spout sender, receiver;
        sender.SetSenderName("unsized");
        receiver.SetReceiverName("unsized");
        const auto image = spout_test::noise_bytes(w * h * unsized.bytes_per_pixel, 77);
        Texture source, target;
        spout_test::specify_texture(source, unsized, w, h, image.data());
        spout_test::specify_texture(target, unsized, w, h, nullptr);
        ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        unsigned int width = 0, height = 0;
        void* handle = nullptr;
        unsigned long format = 0;
        ASSERT_TRUE(receiver.GetSenderInfo("unsized", width, height, handle, format));
        EXPECT_EQ(format, sized);
        ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        EXPECT_EQ(spout_test::texture_bytes(target, unsized, w, h), image);
    }
}

}  // namespace
