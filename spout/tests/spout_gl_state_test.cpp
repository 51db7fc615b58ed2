// The caller's OpenGL state across every kind of call: whatever path a
// Send or Receive takes, bindings and pixel-store values are as they were,
// no GL error is raised and a pending one is not consumed.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

using spout_test::kRgba8;

// All sixteen pack and unpack parameters, which the snapshot compares before and after every call.
constexpr std::array kPixelStores{
    GL_PACK_SWAP_BYTES,   GL_PACK_LSB_FIRST,     GL_PACK_ROW_LENGTH,    GL_PACK_IMAGE_HEIGHT,
    GL_PACK_SKIP_ROWS,    GL_PACK_SKIP_PIXELS,   GL_PACK_SKIP_IMAGES,   GL_PACK_ALIGNMENT,
    GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST,   GL_UNPACK_ROW_LENGTH,  GL_UNPACK_IMAGE_HEIGHT,
    GL_UNPACK_SKIP_ROWS,  GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_IMAGES, GL_UNPACK_ALIGNMENT,
};
// Bindings and selectors compared along with the pixel store: the active unit, 2D texture, pixel
// buffers, both framebuffers and the read buffer.
constexpr std::array kBindings{
    GL_ACTIVE_TEXTURE,
    GL_TEXTURE_BINDING_2D,
    GL_PIXEL_PACK_BUFFER_BINDING,
    GL_PIXEL_UNPACK_BUFFER_BINDING,
    GL_DRAW_FRAMEBUFFER_BINDING,
    GL_READ_FRAMEBUFFER_BINDING,
    GL_READ_BUFFER,
};

// Flattens the queried values in a fixed order, so two snapshots compare with ==; the MESA value
// is added only when the extension exists, since querying it otherwise raises GL_INVALID_ENUM.
std::vector<GLint> snapshot(bool pack_invert) {
    std::vector<GLint> values;
    // The comma expression appends a 0 and then lets the query overwrite it.
    for (const GLenum name : kPixelStores) values.push_back(0), glGetIntegerv(name, &values.back());
    for (const GLenum name : kBindings) values.push_back(0), glGetIntegerv(name, &values.back());
    if (pack_invert) values.push_back(0), glGetIntegerv(GL_PACK_INVERT_MESA, &values.back());
    return values;
}

// Run in a core and in a compatibility context: drivers answer queries
// differently between the two (Mesa refuses GL_TEXTURE_TARGET in the latter).
class SpoutGlState : public ::testing::TestWithParam<spout_test::GlApi> {
protected:
    void SetUp() override {
        image = spout_test::noise_bytes(kWidth * kHeight * 4, 5);
        spout_test::specify_texture(source, kRgba8, kWidth, kHeight, image.data());
        spout_test::specify_texture(same_size, kRgba8, kWidth, kHeight, nullptr);
        // 7x5 against the sender's 6x5; receiving into it is expected to succeed.
        spout_test::specify_texture(other_size, kRgba8, kWidth + 1, kHeight, nullptr);
        spout_test::bind_once(storage_less);
        spout_test::bind_once(cube_map, GL_TEXTURE_CUBE_MAP);
        pack_invert = epoxy_has_gl_extension("GL_MESA_pack_invert");
        sender.SetSenderName("gl-state");
        receiver.SetReceiverName("gl-state");
        // Names a sender that never exists, for the failing receive paths.
        absent.SetReceiverName("gl-state-absent");
    }

    // Everything away from its default, and apart from every other value.
    void set_distinctive_state() {
        // Non-zero pack and unpack buffers: any call that unbinds them or binds others changes the
        // snapshot.
        glGenBuffers(2, buffers.data());
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[0]);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
        // Booleans can only be 1 and alignments only 1, 2, 4 or 8 (8 is used); the rest count up
        // from 2, so pack row length is 2 through pack skip images 6, and unpack row length 7
        // through unpack skip images 11.
        GLint value = 2;
        for (const GLenum name : kPixelStores) {
            const bool boolean = name == GL_PACK_SWAP_BYTES || name == GL_PACK_LSB_FIRST ||
                                 name == GL_UNPACK_SWAP_BYTES || name == GL_UNPACK_LSB_FIRST;
            const bool alignment = name == GL_PACK_ALIGNMENT || name == GL_UNPACK_ALIGNMENT;
            glPixelStorei(name, boolean ? 1 : alignment ? 8 : value++);
        }
        if (pack_invert) glPixelStorei(GL_PACK_INVERT_MESA, GL_TRUE);
        glGenFramebuffers(2, framebuffers.data());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[0]);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
        // A read buffer that is not the default, so a call that resets it shows up in the
        // snapshot.
        glReadBuffer(GL_COLOR_ATTACHMENT3);
        glActiveTexture(GL_TEXTURE3);
        // Unit 3 with bystander bound, so an allocation meant for another texture but made on the
        // current binding would land here.
        glBindTexture(GL_TEXTURE_2D, bystander.id());
    }

    static constexpr int kWidth = 6, kHeight = 5;
    GlContext context{GetParam()};
    Texture source, same_size, other_size, storage_less, cube_map, bystander;
    std::vector<std::byte> image;
    std::array<GLuint, 2> buffers{}, framebuffers{};
    bool pack_invert = false;
    Spout sender, receiver, absent;
};

TEST_P(SpoutGlState, EveryPathLeavesBindingsAndPixelStoreAsFound) {
    // The first send registers the sender outside the distinctive state, so
    // that each receive below has a frame waiting.
    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    set_distinctive_state();
    struct Call {
        const char* what;
        bool expected;
        std::function<bool()> call;
    };
    // The "is updated" entry sends inside its lambda and ignores that result, so the check can
    // only fail on a new frame going unseen or the state changing.
    const std::vector<Call> calls{
        {"send", true, [&] { return sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); }},
        {"send inverted", true,
         [&] { return sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, true, 0); }},
        {"send of the wrong size", false,
         [&] { return sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, 1, false, 0); }},
        {"send of a cube map", false,
         [&] { return sender.SendTexture(cube_map.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0); }},
        {"receive", true, [&] { return receiver.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, 0); }},
        {"receive inverted", true, [&] { return receiver.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, true, 0); }},
        {"receive allocating", true,
         [&] { return receiver.ReceiveTexture(storage_less.id(), GL_TEXTURE_2D, false, 0); }},
        {"receive of another size", true,
         [&] { return receiver.ReceiveTexture(other_size.id(), GL_TEXTURE_2D, false, 0); }},
        {"receive into a cube map", false,
         [&] { return receiver.ReceiveTexture(cube_map.id(), GL_TEXTURE_2D, false, 0); }},
        {"receive without a sender", false,
         [&] { return absent.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, 0); }},
        {"is updated", true,
         [&] {
             sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0);
             return receiver.IsUpdated();
         }},
    };
    // Taken after the distinctive state is set and compared after every call.
    const std::vector<GLint> before = snapshot(pack_invert);
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(snapshot(pack_invert), before);
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
    // Last, since the checks bind: the allocation went to the texture given.
    EXPECT_EQ(spout_test::texture_level0(storage_less, GL_TEXTURE_WIDTH), kWidth);
    // bystander, bound at unit 3 during every call, gained no storage.
    EXPECT_EQ(spout_test::texture_level0(bystander, GL_TEXTURE_WIDTH), 0);
}

// An error the caller raised and has not yet read must still be there after calls that succeed and
// calls that fail.
TEST_P(SpoutGlState, PendingErrorOfTheCallerSurvives) {
    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    glEnable(0x7fff);  // GL_INVALID_ENUM, left for the caller to find
    EXPECT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    EXPECT_FALSE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth + 1, kHeight, false, 0));
    // Without a target query (compatibility profile) a texture of another
    // target is found only by binding it, and the error that raises has to
    // be taken back, which takes a pending one with it.
    if (GetParam() == spout_test::GlApi::desktop_core) {
        EXPECT_FALSE(sender.SendTexture(cube_map.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    }
    EXPECT_TRUE(receiver.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_FALSE(absent.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, 0));
    // Exactly the caller's GL_INVALID_ENUM remains; the second query shows nothing else was
    // queued.
    EXPECT_EQ(glGetError(), GLenum{GL_INVALID_ENUM});
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

// A non-zero host framebuffer is GL_FRAMEBUFFER when a successful call
// returns; one that is not a framebuffer fails the call, which then changes
// nothing; zero leaves the framebuffer bindings alone.
TEST_P(SpoutGlState, HostFramebufferIsBoundOnSuccessAndMustBeAFramebuffer) {
    GLuint host = 0, draw = 0;
    glGenFramebuffers(1, &host);
    glBindFramebuffer(GL_FRAMEBUFFER, host);
    glGenFramebuffers(1, &draw);
    // Binding draw last leaves it as both the draw and read framebuffer, the state called as_set
    // below.
    glBindFramebuffer(GL_FRAMEBUFFER, draw);
    GLuint never_bound = 0;
    // Generated but never bound, so the name is not yet a framebuffer object.
    glGenFramebuffers(1, &never_bound);
    const auto bindings = [] {
        GLint draw_binding = 0, read_binding = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_binding);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_binding);
        return std::array{draw_binding, read_binding};
    };
    const std::array<GLint, 2> as_set{static_cast<GLint>(draw), static_cast<GLint>(draw)};
    const std::array<GLint, 2> host_bound{static_cast<GLint>(host), static_cast<GLint>(host)};

    // One name that was generated but never bound and one that was never generated; neither is a
    // framebuffer.
    for (const GLuint bad : {never_bound, GLuint{4321}}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, bad));
        // No send has succeeded yet in this test, so an empty list shows the refused call
        // registered nothing.
        EXPECT_TRUE(sender.GetSenderList().empty()) << "nothing published";
        EXPECT_EQ(bindings(), as_set);
    }
    // A host of 0 leaves both framebuffer bindings as they were.
    EXPECT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, 0));
    EXPECT_EQ(bindings(), as_set);
    // A valid host ends up bound to GL_FRAMEBUFFER, so it is both the draw and the read binding.
    EXPECT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, kWidth, kHeight, false, host));
    EXPECT_EQ(bindings(), host_bound);

    // Restores as_set, so the failed receive can be checked against it.
    glBindFramebuffer(GL_FRAMEBUFFER, draw);
    EXPECT_FALSE(receiver.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, never_bound));
    EXPECT_EQ(bindings(), as_set);
    // The sends above left a frame pending, and the failed receive must not have consumed it.
    EXPECT_TRUE(receiver.IsUpdated()) << "the failed receive copied nothing";
    EXPECT_TRUE(receiver.ReceiveTexture(same_size.id(), GL_TEXTURE_2D, false, host));
    EXPECT_EQ(bindings(), host_bound);
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    // Unbound before deletion, so the context is not left holding deleted names.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &host);
    glDeleteFramebuffers(1, &draw);
    glDeleteFramebuffers(1, &never_bound);
}

// Every test runs under both profiles, and the test names carry "core" or "compatibility".
INSTANTIATE_TEST_SUITE_P(Profiles, SpoutGlState,
                         testing::Values(spout_test::GlApi::desktop_core, spout_test::GlApi::desktop_compatibility),
                         [](const auto& info) {
                             return info.param == spout_test::GlApi::desktop_core ? "core" : "compatibility";
                         });

}  // namespace
