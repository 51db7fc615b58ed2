// Images in memory meet textures: a memory sender's frames arrive in
// texture receivers exactly as a texture sender's would, and texture frames
// arrive in memory receivers exactly; in one process and across two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "image_test_support.h"
#include "shm_test_process.h"

namespace {

using image_test::bytes_per_pixel;
using image_test::flipped;
using image_test::Spacing;
using image_test::StridedImage;
using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

// Float client formats; the last field is bytes per pixel. Four halves make 8 and four floats make
// 16, and it sizes rows such as w * format.bytes_per_pixel.
constexpr ClientFormat kRgba16f{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8};
constexpr ClientFormat kRgba32f{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16};

const ClientFormat& frame_format_of(PixelLayout layout) {
    if (layout == PixelLayout::RGBA16F) return kRgba16f;
    if (layout == PixelLayout::RGBA32F) return kRgba32f;
    return spout_test::kRgba8;
}

// Each test gets its own GL context and a sender and receiver joined by a name built from the
// test's name, so frames of one test are not looked up under another's.
class SpoutImageGl : public ::testing::Test {
protected:
    void SetUp() override {
        name = std::string("image-gl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sender.SetSenderName(name.c_str());
        receiver.SetReceiverName(name.c_str());
    }
    GlContext context;
    std::string name;
    Spout sender, receiver;
};

// Each layout, each row order, at an odd size: the texture receiver's
// texture gets the frame's format and holds the image the right way up for
// OpenGL (its first row the image's bottom row).
TEST_F(SpoutImageGl, MemoryFramesReachTextureReceiversExactly) {
    // A width of 7 gives odd row lengths in every layout (21 bytes for RGB8, 7 for GRAY8). Each
    // case takes the next seed, so every frame differs from the last.
    constexpr unsigned w = 7, h = 5;
    unsigned seed = 1;
    for (const PixelLayout layout :
         {PixelLayout::RGBA8, PixelLayout::BGRA8, PixelLayout::RGBX8, PixelLayout::BGRX8, PixelLayout::RGB8,
          PixelLayout::BGR8, PixelLayout::GRAY8, PixelLayout::RGBA16F, PixelLayout::RGBA32F}) {
        for (const RowOrder order : {RowOrder::TopFirst, RowOrder::BottomFirst}) {
            SCOPED_TRACE(testing::Message() << image_test::layout_name(layout) << " order " << static_cast<int>(order));
            const std::size_t row = w * bytes_per_pixel(layout);
            const auto image = image_test::noise(row * h, seed++);
            // Upward spacing makes the sender follow the given first row and stride rather than
            // rely on packed rows.
            StridedImage source(row, h, order, Spacing::upward);
            source.fill_from(image);
            ASSERT_TRUE(sender.SendImage(source.first_row, w, h, layout, source.stride, order));

            const ClientFormat& format = frame_format_of(layout);
            Texture target;
            spout_test::bind_once(target);
            // The receiver sizes and formats the texture; afterwards only level 0's internal
            // format and bytes are checked.
            ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
            EXPECT_EQ(spout_test::texture_level0(target, GL_TEXTURE_INTERNAL_FORMAT),
                      static_cast<GLint>(format.internal_format));
            // 8-bit layouts are expected as the RGBA8 their bytes name; float layouts pass through
            // unchanged. The top-first expectation is then flipped by texture rows (7 RGBA8 pixels
            // = 28 bytes a row) to match OpenGL's bottom-first storage.
            const auto top_first =
                format.internal_format == GL_RGBA8 ? image_test::expected_rgba8(image, layout) : image;
            EXPECT_EQ(spout_test::texture_bytes(target, format, w, h), flipped(top_first, w * format.bytes_per_pixel));
            // A successful receive consumes the update, so the same frame is not reported again.
            EXPECT_FALSE(receiver.IsUpdated());
        }
    }
    // A size change reaches the texture receiver as a texture sender's does.
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    // The receiver has just taken a 7x5 frame; the sender now drops to 3x2, and the next receive
    // still succeeds while reporting the new size and an update.
    const auto small = image_test::noise(3 * 2 * 4, 50);
    ASSERT_TRUE(sender.SendImage(small.data(), 3, 2, PixelLayout::RGBA8, 12, RowOrder::TopFirst));
    EXPECT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(receiver.GetSenderWidth(), 3u);
    EXPECT_EQ(receiver.GetSenderHeight(), 2u);
    EXPECT_TRUE(receiver.IsUpdated());
    // None of the receives may leave an OpenGL error pending.
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

// Texture frames in every format a memory receiver can take: the 8-bit
// layouts from RGBA8, RGB8 and their sRGB textures (bytes as stored, alpha
// 255 from RGB), and the float layouts bit for bit (noise: NaN and denormal
// patterns included).
TEST_F(SpoutImageGl, TextureFramesReachMemoryReceiversExactly) {
    constexpr int w = 6, h = 3;
    struct Case {
        ClientFormat format;
        PixelLayout layout;
    };
    // Textures of 4 and 3 bytes per texel are crossed with layouts of either channel order and of
    // 3 or 4 bytes, so each conversion direction is exercised. Float textures pair only with their
    // own layout.
    const Case cases[] = {
        {spout_test::kRgba8, PixelLayout::RGBA8},
        {spout_test::kRgba8, PixelLayout::BGRA8},
        {spout_test::kRgba8, PixelLayout::RGBX8},
        {spout_test::kRgba8, PixelLayout::BGR8},
        {{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}, PixelLayout::RGB8},
        {spout_test::kRgb8, PixelLayout::RGBA8},
        {spout_test::kRgb8, PixelLayout::BGRX8},
        {spout_test::kRgb8, PixelLayout::RGB8},
        {spout_test::kRgb8, PixelLayout::BGR8},
        {{GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3}, PixelLayout::BGRA8},
        {kRgba16f, PixelLayout::RGBA16F},
        {kRgba32f, PixelLayout::RGBA32F},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (const RowOrder order : {RowOrder::TopFirst, RowOrder::BottomFirst}) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << c.format.internal_format << " as " << image_test::layout_name(c.layout)
                         << " order " << static_cast<int>(order));
            // The noise is sized by the texture format, not the memory layout; kRgb8 at 6x3 is
            // 6*3*3 = 54 bytes.
            const auto texels = image_test::noise(std::size_t{w} * h * c.format.bytes_per_pixel, seed++);
            Texture source;
            spout_test::specify_texture(source, c.format, w, h, texels.data());
            ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));

            // Padded rows: the receive may write only each row's w pixels, which padding_untouched
            // checks.
            StridedImage target(w * bytes_per_pixel(c.layout), h, order, Spacing::padded);
            FrameInfo info;
            ASSERT_TRUE(receiver.ReceiveImage(target.first_row, w, h, c.layout, target.stride, order, &info));
            EXPECT_EQ(info.gl_internal_format, c.format.internal_format);
            // Texels are specified bottom row first, as OpenGL stores them, so flipping by texel
            // rows gives the top-first image a memory receiver should hold.
            const auto top_first = flipped(texels, w * c.format.bytes_per_pixel);
            // RGB texels are RGBA ones with an opaque alpha.
            const auto expected = c.format.bytes_per_pixel == 4 ? image_test::expected_from_rgba8(top_first, c.layout)
                                  : c.format.bytes_per_pixel == 3
                                      ? image_test::expected_from_rgba8(
                                            image_test::expected_rgba8(top_first, PixelLayout::RGB8), c.layout)
                                      : top_first;
            EXPECT_EQ(target.logical(), expected);
            EXPECT_TRUE(target.padding_untouched());
        }
    }
}

// Float frames asked for as 8-bit come out as OpenGL itself converts them
// when reading the texture back as bytes: every half value, and floats
// around each rounding tie and outside 0..1.
TEST_F(SpoutImageGl, FloatFramesConvertToEightBitAsOpenGLDoes) {
    // OpenGL's own readback of the float texture as RGBA8 is the reference. Receiving bottom-first
    // gives the same row order, so the two compare byte for byte. Mismatches are counted, so a
    // failure reports one number instead of thousands.
    const auto check = [&](const ClientFormat& format, const std::vector<std::byte>& texels, int w, int h) {
        Texture source;
        spout_test::specify_texture(source, format, w, h, texels.data());
        ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        const auto by_opengl = spout_test::texture_bytes(source, spout_test::kRgba8, w, h);
        std::vector<std::byte> ours(by_opengl.size());
        ASSERT_TRUE(
            receiver.ReceiveImage(ours.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst, nullptr));
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) mismatches += ours[i] != by_opengl[i];
        EXPECT_EQ(mismatches, 0u);
    };
    {
        SCOPED_TRACE("every half");
        // 65536 halves fill a 128x128 RGBA16F texture exactly (128*128 texels of 4 channels).
        std::vector<std::uint16_t> halves(65536);
        for (std::uint32_t i = 0; i < halves.size(); ++i)
            halves[i] = static_cast<std::uint16_t>(i * 40503u);  // odd: a permutation
        std::vector<std::byte> texels(halves.size() * 2);
        std::memcpy(texels.data(), halves.data(), texels.size());
        check(kRgba16f, texels, 128, 128);
    }
    {
        SCOPED_TRACE("floats at the ties");
        std::vector<float> floats;
        // For each 8-bit value k come the float halfway to k+1, the floats just below and above
        // it, and k/255 itself. For k = 0 that is 0.5/255, its two neighbours, and 0.
        for (int k = 0; k <= 255; ++k) {
            const float tie = (static_cast<float>(k) + 0.5f) / 255.0f;
            floats.insert(floats.end(),
                          {tie, std::nextafter(tie, 0.0f), std::nextafter(tie, 1.0f), static_cast<float>(k) / 255.0f});
        }
        std::mt19937 random(3);
        std::uniform_real_distribution<float> wide(-2.0f, 3.0f);
        while (floats.size() < 64 * 32 * 4) floats.push_back(wide(random));
        // Indices 5 and 6 are the two neighbours of the k = 1 tie; they are replaced by the
        // infinities.
        floats[5] = std::numeric_limits<float>::infinity();
        floats[6] = -std::numeric_limits<float>::infinity();
        std::vector<std::byte> texels(floats.size() * 4);
        std::memcpy(texels.data(), floats.data(), texels.size());
        check(kRgba32f, texels, 64, 32);
    }
}

// Across real processes: a memory sender in one, a texture receiver in the
// other, and the other way round. The child does no OpenGL at all.
TEST_F(SpoutImageGl, MemoryAndTextureFramesCrossProcesses) {
    constexpr unsigned w = 11, h = 7;
    const auto bgr = image_test::noise(w * h * 3, 21);
    {
        // The child sends one BGR8 frame, reports, then blocks on the pipe. Its sender therefore
        // stays published while the parent receives.
        shm_test::Pipe release;
        shm_test::Child child([&](int report_fd) {
            Spout memory_sender;
            memory_sender.SetSenderName(name.c_str());
            // _exit skips the child's exit handlers and static destructors; status 2 marks a
            // failed send.
            if (!memory_sender.SendImage(bgr.data(), w, h, PixelLayout::BGR8, w * 3, RowOrder::TopFirst)) ::_exit(2);
            shm_test::report(report_fd);
            release.wait_for_release();
        });
        // The parent goes on to receive only once the child reports ready.
        ASSERT_TRUE(child.ready());
        Texture target;
        spout_test::bind_once(target);
        ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        EXPECT_EQ(spout_test::texture_bytes(target, spout_test::kRgba8, w, h),
                  flipped(image_test::expected_rgba8(bgr, PixelLayout::BGR8), w * 4));
        // Closing the write end releases the child; exit status 0 means it got through without
        // failing.
        release.close_write();
        EXPECT_EQ(child.wait(), 0);
    }
    {
        const auto texels = image_test::noise(w * h * 4, 22);
        Texture source;
        spout_test::specify_texture(source, spout_test::kRgba8, w, h, texels.data());
        // The texture sender publishes before the child starts, so the child's memory receiver
        // finds the frame without any OpenGL of its own.
        ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        // The expectation is computed in the parent and compared in the child: exit 3 for
        // different pixels, 2 for a failed receive.
        const auto expected = image_test::expected_from_rgba8(flipped(texels, w * 4), PixelLayout::BGR8);
        shm_test::Child child([&](int) {
            Spout memory_receiver;
            memory_receiver.SetReceiverName(name.c_str());
            std::vector<std::byte> out(w * h * 3);
            const bool received =
                memory_receiver.ReceiveImage(out.data(), w, h, PixelLayout::BGR8, w * 3, RowOrder::TopFirst, nullptr);
            ::_exit(!received ? 2 : out != expected ? 3 : 0);
        });
        EXPECT_EQ(child.wait(), 0);
    }
}

}  // namespace
