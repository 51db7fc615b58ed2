// The ways SendTexture and ReceiveTexture refuse: false, nothing published
// or copied, no GL error raised.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "shm/sender_channel.h"
#include "spout_c.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

using spout_test::kRgba8;
// An 8x4 image: the RGBA8 source is 8*4*4 = 128 bytes, and the "wider" and "lower" cases step one
// pixel off these sizes.
constexpr int kWidth = 8, kHeight = 4;

// One labelled call that must return false, paired with the status its object must report
// afterwards; each test loop runs every entry and checks them in turn.
struct FailingCall {
    const char* what;
    std::function<bool()> call;
    SpoutStatus expected;  // what the called object reports afterwards
};

// Each test gets its own GL context, textures in a range of states, and a sender and receiver that
// share the name "failure".
class SpoutFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // 8*4*4 = 128 bytes, one for each RGBA8 channel of the 8x4 source image.
        image = spout_test::noise_bytes(kWidth * kHeight * 4, 9);
        spout_test::specify_texture(good, kRgba8, kWidth, kHeight, image.data());
        spout_test::specify_texture(received, kRgba8, kWidth, kHeight, nullptr);
        // Only bound, never given an image, so it is a texture whose level 0 stays 0x0; the frame
        // test below reads that width to see whether anything was uploaded.
        spout_test::bind_once(storage_less);
        // Bound first to their own targets, so later naming them with GL_TEXTURE_2D has to be
        // refused as NotATexture.
        spout_test::bind_once(cube_map, GL_TEXTURE_CUBE_MAP);
        spout_test::bind_once(rectangle, GL_TEXTURE_RECTANGLE);
        // Both have storage of the right size, so only their formats can make the calls refuse
        // them.
        spout_test::specify_texture(integer, {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4}, kWidth, kHeight,
                                    nullptr);
        spout_test::specify_texture(depth, {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 4}, kWidth,
                                    kHeight, nullptr);
        // Generated but never bound, so the name is not yet a texture object; this differs from
        // 9999, which was never generated at all.
        glGenTextures(1, &never_bound);
        sender.SetSenderName("failure");
        receiver.SetReceiverName("failure");
    }
    // Runs before the members are destroyed, so the context is still current for the delete.
    void TearDown() override { glDeleteTextures(1, &never_bound); }

    // Declared first, so it is built before the textures and Spout objects and destroyed after
    // them.
    GlContext context;
    Texture good, received, storage_less, cube_map, rectangle, integer, depth;
    GLuint never_bound = 0;
    std::vector<std::byte> image;
    Spout sender, receiver;
};

TEST_F(SpoutFailure, SendTextureRefusesWithoutPublishing) {
    // A successful send and receive come first, so the receiver has consumed the only frame and
    // IsUpdated turns true only if a refused call publishes.
    ASSERT_TRUE(sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    ASSERT_TRUE(receiver.ReceiveTexture(received.id(), GL_TEXTURE_2D, false, 0));
    // The cases cover bad targets, names that are not 2D textures, sizes that differ from the
    // texture's (0x0 included, even against a texture with no storage), formats outside RGBA8-like
    // color, and a host framebuffer name that is not a framebuffer.
    const std::vector<FailingCall> calls{
        {"cube map target",
         [&] { return sender.SendTexture(good.id(), GL_TEXTURE_CUBE_MAP, kWidth, kHeight, false, 0); },
         SpoutStatus::BadTarget},
        {"rectangle target",
         [&] { return sender.SendTexture(good.id(), GL_TEXTURE_RECTANGLE, kWidth, kHeight, false, 0); },
         SpoutStatus::BadTarget},
        {"target 0", [&] { return sender.SendTexture(good.id(), 0, kWidth, kHeight, false, 0); },
         SpoutStatus::BadTarget},
        {"texture 0", [&] { return sender.SendTexture(0, GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::NotATexture},
        {"name never bound", [&] { return sender.SendTexture(never_bound, GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::NotATexture},
        {"name never made", [&] { return sender.SendTexture(9999, GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::NotATexture},
        {"cube map texture",
         [&] { return sender.SendTexture(cube_map.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::NotATexture},
        {"rectangle texture",
         [&] { return sender.SendTexture(rectangle.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::NotATexture},
        {"wider", [&] { return sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth + 1, kHeight, false, 0); },
         SpoutStatus::TextureSizeMismatch},
        {"lower", [&] { return sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight - 1, false, 0); },
         SpoutStatus::TextureSizeMismatch},
        {"0x0", [&] { return sender.SendTexture(good.id(), GL_TEXTURE_2D, 0, 0, false, 0); },
         SpoutStatus::TextureSizeMismatch},
        {"huge", [&] { return sender.SendTexture(good.id(), GL_TEXTURE_2D, UINT_MAX, kHeight, false, 0); },
         SpoutStatus::TextureSizeMismatch},
        {"no storage, 0x0", [&] { return sender.SendTexture(storage_less.id(), GL_TEXTURE_2D, 0, 0, false, 0); },
         SpoutStatus::TextureSizeMismatch},
        {"integer format", [&] { return sender.SendTexture(integer.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::UnsupportedFormat},
        {"depth format", [&] { return sender.SendTexture(depth.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); },
         SpoutStatus::UnsupportedFormat},
        {"host fbo not a framebuffer",
         [&] { return sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 77); },
         SpoutStatus::BadFramebuffer},
    };
    for (const FailingCall& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        // The streamed status text names the actual status when it differs from the expected one.
        EXPECT_EQ(sender.GetLastStatus(), c.expected) << Spout::StatusText(sender.GetLastStatus());
        EXPECT_FALSE(receiver.IsUpdated()) << "a frame was published";
        // A refusal must leave no GL error behind, so every check happens before GL is touched or
        // any error it raises is taken back.
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
}

TEST_F(SpoutFailure, SendTextureRefusesUnusableNames) {
    // Registers "failure", so the last case collides with a live sender.
    ASSERT_TRUE(sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    struct NameCase {
        const char* what;
        bool set;
        const char* name;
        SpoutStatus expected;
    };
    // One byte over the limit; the 255-byte name at the end of the test is accepted.
    const std::string too_long(256, 'n');
    // "never set" and "null" differ: one never calls SetSenderName, the other passes nullptr to
    // it. "caf\xe9" ends in a lead byte with no continuation byte, so it is not valid UTF-8.
    for (const NameCase c :
         {NameCase{"never set", false, nullptr, SpoutStatus::NameEmpty},
          NameCase{"null", true, nullptr, SpoutStatus::NameEmpty}, NameCase{"empty", true, "", SpoutStatus::NameEmpty},
          NameCase{"256 bytes", true, too_long.c_str(), SpoutStatus::NameTooLong},
          NameCase{"not UTF-8", true, "caf\xe9", SpoutStatus::NameNotUtf8},
          NameCase{"another live sender's", true, "failure", SpoutStatus::NameTaken}}) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so no name or status carries over between cases.
        Spout other;
        if (c.set) other.SetSenderName(c.name);
        EXPECT_FALSE(other.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
        EXPECT_EQ(other.GetLastStatus(), c.expected) << other.GetLastStatusDetail();
        // The C interface reports the same, with a text for each status.
        EXPECT_STREQ(spout_status_text(static_cast<spout_status>(c.expected)), Spout::StatusText(c.expected));
        // The sender list still holds only the fixture's sender, so the refused call registered
        // nothing.
        EXPECT_EQ(other.GetSenderList(), std::vector<std::string>{"failure"});
    }
    // 255 bytes is the longest name accepted.
    const std::string longest(255, 'n');
    Spout other;
    other.SetSenderName(longest.c_str());
    EXPECT_TRUE(other.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
}

TEST_F(SpoutFailure, ReceiveTextureRefusesWithoutCopying) {
    // nobody asks for a named sender that never exists; anyone names none and so looks for an
    // active sender, of which there is none yet.
    Spout nobody, anyone;
    nobody.SetReceiverName("failure-nobody");
    EXPECT_FALSE(nobody.ReceiveTexture(received.id(), GL_TEXTURE_2D, false, 0)) << "no such sender";
    EXPECT_EQ(nobody.GetLastStatus(), SpoutStatus::NoSender);
    // The detail text names the sender that was looked for.
    EXPECT_NE(std::string(nobody.GetLastStatusDetail()).find("failure-nobody"), std::string::npos);
    EXPECT_EQ(nobody.GetSenderName(), nullptr);
    EXPECT_FALSE(anyone.ReceiveTexture(received.id(), GL_TEXTURE_2D, false, 0)) << "no active sender";

    // This frame is left unreceived, so IsUpdated must stay true through every refusal below; a
    // refused receive must not consume it.
    ASSERT_TRUE(sender.SendTexture(good.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    const std::vector<FailingCall> calls{
        {"cube map target", [&] { return receiver.ReceiveTexture(received.id(), GL_TEXTURE_CUBE_MAP, false, 0); },
         SpoutStatus::BadTarget},
        {"texture 0", [&] { return receiver.ReceiveTexture(0, GL_TEXTURE_2D, false, 0); }, SpoutStatus::NotATexture},
        {"name never bound", [&] { return receiver.ReceiveTexture(never_bound, GL_TEXTURE_2D, false, 0); },
         SpoutStatus::NotATexture},
        {"cube map texture", [&] { return receiver.ReceiveTexture(cube_map.id(), GL_TEXTURE_2D, false, 0); },
         SpoutStatus::NotATexture},
        {"integer format", [&] { return receiver.ReceiveTexture(integer.id(), GL_TEXTURE_2D, false, 0); },
         SpoutStatus::UnsupportedFormat},
        {"depth format", [&] { return receiver.ReceiveTexture(depth.id(), GL_TEXTURE_2D, false, 0); },
         SpoutStatus::UnsupportedFormat},
        {"host fbo not a framebuffer", [&] { return receiver.ReceiveTexture(received.id(), GL_TEXTURE_2D, false, 77); },
         SpoutStatus::BadFramebuffer},
    };
    for (const FailingCall& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(receiver.GetLastStatus(), c.expected) << Spout::StatusText(receiver.GetLastStatus());
        EXPECT_TRUE(receiver.IsUpdated()) << "a frame was copied";
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
    // The refused receive into the integer texture left its internal format as it was.
    EXPECT_EQ(spout_test::texture_level0(integer, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA8UI);
    // After all the refusals, the pending frame can still be received.
    EXPECT_TRUE(receiver.ReceiveTexture(received.id(), GL_TEXTURE_2D, false, 0));
}

// Frames whose description another process got wrong, and a sender that
// has registered but published nothing: all refused, nothing uploaded.
TEST_F(SpoutFailure, ReceiveTextureRefusesFramesItCannotTrust) {
    // The geometry is written straight through SenderChannel, so it bypasses Spout's own checks;
    // commit chooses between publishing the frame and abandoning it.
    struct FrameCase {
        const char* what;
        spout::shm::FrameGeometry geometry;
        bool commit;
    };
    // The third case keeps the byte count (8*2*8 = 128, the same as 8*4*4) but gives 8 bytes per
    // pixel against RGBA8's 4, so a size check alone would not catch it.
    for (const FrameCase c : {FrameCase{"no frame yet", {kWidth, kHeight, GL_RGBA8, 4}, false},
                              FrameCase{"format outside the table", {kWidth, kHeight, GL_RGBA8UI, 4}, true},
                              FrameCase{"pixel size against the format", {kWidth, kHeight / 2, GL_RGBA8, 8}, true}}) {
        SCOPED_TRACE(c.what);
        // Its scope ends with each iteration, so every case registers the channel anew.
        spout::shm::SenderChannel channel("failure-frame");
        std::byte* slot = channel.begin_frame(c.geometry);
        ASSERT_NE(slot, nullptr);
        // Abandoning leaves the sender registered without any published frame.
        c.commit ? channel.commit_frame() : channel.abandon_frame();
        Spout frame_receiver;
        frame_receiver.SetReceiverName("failure-frame");
        // storage_less is used as the target, so any upload would give it a non-zero width, which
        // the next line checks.
        EXPECT_FALSE(frame_receiver.ReceiveTexture(storage_less.id(), GL_TEXTURE_2D, false, 0));
        EXPECT_EQ(spout_test::texture_level0(storage_less, GL_TEXTURE_WIDTH), 0);
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
}

}  // namespace
