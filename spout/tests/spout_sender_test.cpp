// Sender names and lifetimes, discovery, and the C interface over them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "spout_c.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;
using Names = std::vector<std::string>;

using spout_test::kRgba8;

// Each test gets its own GL context and a 4×2 source texture; context is declared before source,
// so the texture is built after the context and destroyed before it.
class SpoutSender : public ::testing::Test {
protected:
    void SetUp() override { spout_test::specify_texture(source, kRgba8, 4, 2, nullptr); }
    // Returns SendTexture's result for the whole 4×2 source under whatever name was last set, so a
    // refused name shows up here as false.
    bool send(Spout& spout) { return spout.SendTexture(source.id(), GL_TEXTURE_2D, 4, 2, false, 0); }

    GlContext context;
    Texture source;
};

// A name is one live sender's; renaming to a taken name fails and leaves the
// sender as it was, renaming to a free one moves it.
TEST_F(SpoutSender, NamesBelongToOneLiveSender) {
    Spout first, second;
    first.SetSenderName("conflict");
    second.SetSenderName("conflict");
    // Setting a name did not claim it, since second set the same one without complaint; the first
    // successful send is what claims it.
    ASSERT_TRUE(send(first));
    // second asks for the name first now holds, so its send is refused while first keeps sending
    // under it.
    EXPECT_FALSE(send(second));
    EXPECT_TRUE(send(first));

    // Renaming alone does not move first's registration: it stays under "conflict" until a send
    // under a new name succeeds.
    first.SetSenderName("conflict-renamed");
    second.SetSenderName("conflict-other");
    ASSERT_TRUE(send(second));
    // first now asks for the name second claimed at its last send, so first's send fails and first
    // stays registered as "conflict".
    first.SetSenderName("conflict-other");
    EXPECT_FALSE(send(first));
    // The listing follows registration order: "conflict" was registered before "conflict-other".
    EXPECT_EQ(first.GetSenderList(), (Names{"conflict", "conflict-other"})) << "the old name stays";
    first.SetSenderName("conflict-renamed");
    EXPECT_TRUE(send(first));
    // A send under a free name moves the registration: "conflict" leaves the list and
    // "conflict-renamed" is added after "conflict-other".
    EXPECT_EQ(first.GetSenderList(), (Names{"conflict-other", "conflict-renamed"}));

    first.ReleaseSender();
    second.SetSenderName("conflict-renamed");
    EXPECT_TRUE(send(second)) << "free again once released";
}

// Release in any order, any number of times, with or without a context; a
// released sender can send again.
TEST_F(SpoutSender, ReleaseAndDestructionInAnyOrderWithOrWithoutContext) {
    Spout sender, receiver;
    sender.SetSenderName("release");
    ASSERT_TRUE(send(sender));
    Texture target;
    spout_test::bind_once(target);
    // No receiver name was set, yet the receive still connects to "release", the only live sender
    // in this run.
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    receiver.ReleaseReceiver();
    EXPECT_EQ(receiver.GetSenderName(), nullptr);
    EXPECT_TRUE(receiver.IsUpdated()) << "reconnected, and this frame is no longer known as copied";
    sender.ReleaseSender();
    // A second release in a row is allowed; the empty list below shows the first one already
    // withdrew the name.
    sender.ReleaseSender();
    EXPECT_TRUE(sender.GetSenderList().empty());
    // The same object sends again under the name it kept, and is listed again.
    ASSERT_TRUE(send(sender));
    EXPECT_EQ(sender.GetSenderList(), Names{"release"});

    // From here on no context is current: the releases below and the destruction at the end of the
    // block must all work without one.
    GlContext::release_current();
    receiver.ReleaseReceiver();
    sender.ReleaseSender();
    receiver.ReleaseReceiver();
    EXPECT_TRUE(receiver.GetSenderList().empty());
    {
        // An object that set a sender name but never sent is released as a receiver and then
        // destroyed, still with no context.
        Spout both;
        both.SetSenderName("release-both");
        both.ReleaseReceiver();
    }
    // Makes the context current again before the fixture's texture and context are destroyed.
    context.make_current();
}

TEST_F(SpoutSender, DiscoveryListsLiveSendersInRegistrationOrder) {
    Spout a, b, c;
    a.SetSenderName("directory-a");
    b.SetSenderName("directory-b");
    c.SetSenderName("directory-c");
    char active[256] = "untouched";
    EXPECT_FALSE(a.GetActiveSender(active));
    EXPECT_FALSE(a.GetActiveSender(nullptr));
    // && stops at the first failing send, so this one assert covers all three; the send order b,
    // a, c is what the list follows.
    ASSERT_TRUE(send(b) && send(a) && send(c));
    // The order follows the sends, not the order in which the names were set or the objects were
    // built.
    EXPECT_EQ(a.GetSenderList(), (Names{"directory-b", "directory-a", "directory-c"}));
    ASSERT_TRUE(a.GetActiveSender(active));
    // The active sender is the one registered most recently among the live ones: c now, and a once
    // c is released.
    EXPECT_STREQ(active, "directory-c");
    c.ReleaseSender();
    ASSERT_TRUE(a.GetActiveSender(active));
    EXPECT_STREQ(active, "directory-a");

    // Sentinel values, with handle pointing at width, so any write to an output would show in the
    // checks below.
    unsigned int width = 1, height = 2;
    void* handle = &width;
    unsigned long format = 3;
    EXPECT_FALSE(a.GetSenderInfo("directory-c", width, height, handle, format));
    EXPECT_FALSE(a.GetSenderInfo(nullptr, width, height, handle, format));
    EXPECT_EQ(std::vector<unsigned long>({width, height, format}), std::vector<unsigned long>({1, 2, 3}));
    EXPECT_EQ(handle, &width) << "outputs untouched";
}

TEST_F(SpoutSender, CInterfaceForwardsAndToleratesNull) {
    spout_handle* sender = spout_create();
    spout_handle* receiver = spout_create();
    ASSERT_TRUE(sender && receiver);
    spout_set_sender_name(sender, "c-api");
    spout_set_receiver_name(receiver, "c-api");
    ASSERT_TRUE(spout_send_texture(sender, source.id(), GL_TEXTURE_2D, 4, 2, false, 0));
    // The receiver reports an update before it has received anything.
    EXPECT_TRUE(spout_is_updated(receiver));
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(spout_receive_texture(receiver, target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_STREQ(spout_get_sender_name(receiver), "c-api");
    // Width and height come from the sender's 4×2 texture.
    EXPECT_EQ(spout_get_sender_width(receiver), 4u);
    EXPECT_EQ(spout_get_sender_height(receiver), 2u);
    // Begun, and finished within a second (the GPU's copy, or none for a
    // frame from shared memory).
    ASSERT_TRUE(spout_send_texture(sender, source.id(), GL_TEXTURE_2D, 4, 2, false, 0));
    ASSERT_TRUE(spout_begin_receive_texture(receiver, target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_finish_receive_texture(receiver, 1000), SPOUT_QUEUED_DELIVERED);
    // The first finish took the only queued receive, so with none pending a zero-timeout finish
    // reports nothing.
    EXPECT_EQ(spout_finish_receive_texture(receiver, 0), SPOUT_QUEUED_NOTHING);

    spout_sender_info infos[2] = {};
    // With a capacity of 0 the call still returns the number of live senders.
    EXPECT_EQ(spout_list_senders(infos, 0), 1u);
    ASSERT_EQ(spout_list_senders(infos, 2), 1u);
    EXPECT_STREQ(infos[0].name, "c-api");
    EXPECT_EQ(infos[0].width, 4u);
    EXPECT_EQ(infos[0].gl_internal_format, GLenum{GL_RGBA8});
    // Two spout_send_texture calls were made on this sender, hence 2.
    EXPECT_EQ(infos[0].frames_sent, 2u);
    EXPECT_GT(infos[0].newest_frame_time_ns, 0);
    // The newest frame time is compared with spout_monotonic_ns read afterwards, so it must not
    // lie in its future.
    EXPECT_LE(infos[0].newest_frame_time_ns, spout_monotonic_ns());
    // A null array is accepted and the count is still returned.
    EXPECT_EQ(spout_list_senders(nullptr, 5), 1u);

    spout_release_receiver(receiver);
    spout_release_sender(sender);
    // Once the sender is released the list is empty; the receiver alone keeps no entry.
    EXPECT_EQ(spout_list_senders(infos, 2), 0u);
    spout_destroy(sender);
    spout_destroy(receiver);

    // From here every call gets a null handle: each must return false, 0, null or
    // SPOUT_QUEUED_ERROR, or simply return.
    spout_set_sender_name(nullptr, "x");
    EXPECT_FALSE(spout_send_texture(nullptr, source.id(), GL_TEXTURE_2D, 4, 2, false, 0));
    EXPECT_FALSE(spout_receive_texture(nullptr, target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_FALSE(spout_begin_receive_texture(nullptr, target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_finish_receive_texture(nullptr, 0), SPOUT_QUEUED_ERROR);
    EXPECT_FALSE(spout_is_updated(nullptr));
    EXPECT_EQ(spout_get_sender_name(nullptr), nullptr);
    EXPECT_EQ(spout_get_sender_width(nullptr), 0u);
    spout_release_sender(nullptr);
    spout_release_receiver(nullptr);
    spout_destroy(nullptr);
}

}  // namespace
