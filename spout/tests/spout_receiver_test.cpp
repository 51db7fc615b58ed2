// What a receiver sees: the size-mismatch rule, IsUpdated, inverted frames,
// and a sender that goes away and comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

using spout_test::kRgb8;
using spout_test::kRgba8;

class SpoutReceiver : public ::testing::Test {
protected:
    // Gives `source` a new noise image of this size and sends it.
    std::vector<std::byte> send(Spout& spout, const ClientFormat& format, int width, int height, bool invert = false) {
        auto image = spout_test::noise_bytes(width * height * format.bytes_per_pixel, ++seed);
        spout_test::specify_texture(source, format, width, height, image.data());
        EXPECT_TRUE(spout.SendTexture(source.id(), GL_TEXTURE_2D, width, height, invert, 0));
        return image;
    }

    GlContext context;
    Texture source;
    unsigned seed = 0;
};

// A texture of another size gets nothing, the call still succeeds and the
// frame stays new until the caller has reallocated and received it; a new
// frame is seen by IsUpdated before any ReceiveTexture.
TEST_F(SpoutReceiver, SizeMismatchCopiesNothingUntilTheCallerReallocates) {
    Spout sender, receiver;
    sender.SetSenderName("resize");
    receiver.SetReceiverName("resize");
    EXPECT_FALSE(receiver.IsUpdated()) << "nothing sent yet";
    const auto first = send(sender, kRgba8, 9, 3);
    EXPECT_TRUE(receiver.IsUpdated()) << "connects by itself";

    Texture target;
    const auto old_content = spout_test::noise_bytes(4 * 4 * 4, 99);
    spout_test::specify_texture(target, kRgba8, 4, 4, old_content.data());
    EXPECT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 4, 4), old_content);
    EXPECT_TRUE(receiver.IsUpdated());
    EXPECT_EQ(receiver.GetSenderWidth(), 9u);
    EXPECT_EQ(receiver.GetSenderHeight(), 3u);
    EXPECT_STREQ(receiver.GetSenderName(), "resize");

    spout_test::specify_texture(target, kRgba8, receiver.GetSenderWidth(), receiver.GetSenderHeight(), nullptr);
    EXPECT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 9, 3), first);
    EXPECT_FALSE(receiver.IsUpdated());

    // The sender changes size and format: the geometry is republished.
    constexpr ClientFormat kRgba32f{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16};
    const auto resized = send(sender, kRgba32f, 5, 6);
    EXPECT_TRUE(receiver.IsUpdated());
    unsigned int width = 0, height = 0;
    void* handle = nullptr;
    unsigned long format = 0;
    ASSERT_TRUE(receiver.GetSenderInfo("resize", width, height, handle, format));
    EXPECT_EQ(std::vector<unsigned long>({width, height, format}), std::vector<unsigned long>({5, 6, GL_RGBA32F}));
    EXPECT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_TRUE(receiver.IsUpdated()) << "still 9x3";
    Texture fresh;
    spout_test::bind_once(fresh);
    EXPECT_TRUE(receiver.ReceiveTexture(fresh.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_test::texture_bytes(fresh, kRgba32f, 5, 6), resized);
    EXPECT_FALSE(receiver.IsUpdated());
}

// Invert flips rows on either side; both together cancel out. RGB8 at an
// odd width, so rows are not 4-byte aligned.
TEST_F(SpoutReceiver, InvertFlipsRowsOnSendAndOnReceive) {
    struct Case {
        bool send_inverted, receive_inverted;
    };
    constexpr int w = 7, h = 5;
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "send " << c.send_inverted << " receive " << c.receive_inverted);
        Spout sender, receiver;
        sender.SetSenderName("invert");
        receiver.SetReceiverName("invert");
        const auto image = send(sender, kRgb8, w, h, c.send_inverted);
        Texture target;
        spout_test::bind_once(target);
        ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, c.receive_inverted, 0));
        const bool flipped = c.send_inverted != c.receive_inverted;
        EXPECT_EQ(spout_test::texture_bytes(target, kRgb8, w, h),
                  flipped ? spout_test::rows_reversed(image, w * 3) : image);
    }
}

// Frame numbers restart with the new sender, so the comeback's first frame
// has the number of the frame the receiver already holds.
TEST_F(SpoutReceiver, NamedReceiverFollowsItsSenderThroughReleaseAndComeback) {
    Spout receiver, bystander;
    receiver.SetReceiverName("comeback");
    bystander.SetSenderName("comeback-bystander");
    Texture target;
    spout_test::bind_once(target);
    std::vector<std::byte> before;
    {
        Spout sender;
        sender.SetSenderName("comeback");
        before = send(sender, kRgba8, 3, 2);
        ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        sender.ReleaseSender();
        send(bystander, kRgba8, 3, 2);  // an active sender of another name
        EXPECT_FALSE(receiver.IsUpdated());
        EXPECT_FALSE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        EXPECT_EQ(receiver.GetSenderName(), nullptr);
        EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 3, 2), before);
    }
    Spout sender;
    sender.SetSenderName("comeback");
    const auto after = send(sender, kRgba8, 3, 2);
    EXPECT_TRUE(receiver.IsUpdated());
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_STREQ(receiver.GetSenderName(), "comeback");
    EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 3, 2), after);
}

// Without a name the receiver takes the most recently registered sender,
// and moves on when that one goes away.
TEST_F(SpoutReceiver, UnnamedReceiverFollowsTheActiveSender) {
    Spout first, second, receiver;
    first.SetSenderName("active-first");
    second.SetSenderName("active-second");
    send(first, kRgba8, 2, 2);
    const auto from_second = send(second, kRgba8, 2, 2);
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_STREQ(receiver.GetSenderName(), "active-second");
    EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 2, 2), from_second);

    second.ReleaseSender();
    const auto from_first = send(first, kRgba8, 2, 2);
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_STREQ(receiver.GetSenderName(), "active-first");
    EXPECT_EQ(spout_test::texture_bytes(target, kRgba8, 2, 2), from_first);
}

}  // namespace
