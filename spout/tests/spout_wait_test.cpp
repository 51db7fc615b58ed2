// WaitForFrame, CancelWait and frame sync through the Spout class and the C
// interface: what counts as received, and the sender's view of its sync set.
// (The waiting itself, across processes, is in shm_wait_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "spout_c.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spout_test::GlContext;
using spout_test::Texture;

// Each test gets its own context, a 4×4 source texture uploaded from noise pixels, and a target
// that receives copy into.
class SpoutWait : public ::testing::Test {
protected:
    static constexpr int kSize = 4;
    GlContext context;
    Texture source, target;
    // A default member initializer, so the 4×4×4 = 64 bytes already exist when SetUp uploads them.
    std::vector<std::byte> pixels = spout_test::noise_bytes(kSize * kSize * 4, 5);

    void SetUp() override {
        spout_test::specify_texture(source, spout_test::kRgba8, kSize, kSize, pixels.data());
        spout_test::bind_once(target);
    }
    // sync_timeout_ms goes through to SendTexture as the bound on how long a send waits for
    // frame-sync receivers; the timing checks below measure it.
    bool send(Spout& sender, unsigned int sync_timeout_ms = Spout::kDefaultFrameSyncTimeoutMs) {
        return sender.SendTexture(source.id(), GL_TEXTURE_2D, kSize, kSize, false, 0, sync_timeout_ms);
    }
    bool receive(Spout& receiver) { return receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0); }
};

TEST_F(SpoutWait, WaitsForAFrameNewerThanTheLastReceived) {
    Spout sender, receiver;
    sender.SetSenderName("spout wait");
    receiver.SetReceiverName("spout wait");
    ASSERT_TRUE(send(sender));
    // A zero timeout does not stop the call from reporting a frame that already exists.
    EXPECT_EQ(receiver.WaitForFrame(0), FrameWait::NewFrame) << "never received: the newest is new";
    ASSERT_TRUE(receive(receiver));
    // The frame just received is not new: a 50 ms wait runs out, and IsUpdated agrees.
    EXPECT_EQ(receiver.WaitForFrame(50), FrameWait::Timeout);
    EXPECT_FALSE(receiver.IsUpdated());

    ASSERT_TRUE(send(sender));
    // The 30 s bound is only a ceiling; the call returns as soon as the newer frame exists.
    EXPECT_EQ(receiver.WaitForFrame(30'000), FrameWait::NewFrame);
    ASSERT_TRUE(receive(receiver));

    // A cancel from another thread ends a long wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        receiver.CancelWait();
    });
    const auto start = Clock::now();
    EXPECT_EQ(receiver.WaitForFrame(30'000), FrameWait::Cancelled);
    // 10 s is far below the 30 s bound, so the wait ended because of the cancel and not because it
    // ran out.
    EXPECT_LT(Clock::now() - start, 10s);
    canceller.join();

    sender.ReleaseSender();
    // Told once, even when another call saw the sender go first; then the
    // wait is for a sender to come.
    EXPECT_FALSE(receiver.IsUpdated());
    EXPECT_EQ(receiver.WaitForFrame(30'000), FrameWait::SenderGone);
    EXPECT_EQ(receiver.WaitForFrame(50), FrameWait::Timeout);
    // The same object registers again under the name it kept, and the waiting receiver treats its
    // frame as new.
    ASSERT_TRUE(send(sender));
    EXPECT_EQ(receiver.WaitForFrame(30'000), FrameWait::NewFrame);
}

TEST_F(SpoutWait, FrameSyncCountsReceiversAndWaitsForThem) {
    Spout sender, receiver;
    sender.SetSenderName("spout sync");
    receiver.SetReceiverName("spout sync");
    // A sender that has not sent yet has no sync set and reports 0.
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 0u) << "not sending";
    ASSERT_TRUE(send(sender));
    // Frame sync is off until SetFrameSync(true) is called.
    EXPECT_FALSE(receiver.GetFrameSync());
    receiver.SetFrameSync(true);
    ASSERT_TRUE(receive(receiver));  // connects, joins, and takes frame 1
    // The receive with sync turned on is what placed the receiver in the sender's set.
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 1u);

    // Frame 1 was taken: the send does not wait out a long bound.
    constexpr unsigned int kLongBoundMs = 20'000;
    auto start = Clock::now();
    ASSERT_TRUE(send(sender, kLongBoundMs));
    // The 10 s check leaves room for slow machines while staying well below the 20 s bound.
    EXPECT_LT(Clock::now() - start, 10s);
    // Frame 2 was not: the next send waits out its whole bound.
    constexpr unsigned int kBoundMs = 150;
    start = Clock::now();
    // The send still succeeds after waiting out its bound, so a receiver that never takes the
    // frame does not fail the sender.
    ASSERT_TRUE(send(sender, kBoundMs));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kBoundMs));

    // Turning sync off leaves the set at once, and turning it back on rejoins at once, with no
    // receive in between.
    receiver.SetFrameSync(false);
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 0u);
    receiver.SetFrameSync(true);
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 1u);
    receiver.ReleaseReceiver();
    // Releasing the receiver removes it from the set without any further call on the sender.
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 0u) << "a released receiver leaves the set";
}

// A sender waits for 32 frame-sync receivers at most. The one beyond them
// is told so, rather than silently missing frames, and takes the place of
// one that leaves with the next frame it receives.
TEST(SpoutWaitImages, AReceiverBeyondTheSyncSetIsToldSo) {
    constexpr unsigned int kSize = 2;
    constexpr std::size_t kSyncSetSize = 32;
    std::vector<std::uint8_t> image(kSize * kSize * 4, 1), out(image.size());
    Spout sender;
    sender.SetSenderName("crowded");
    // Every send in this test passes 0 as the bound argument.
    const auto send = [&] {
        return sender.SendImage(image.data(), kSize, kSize, PixelLayout::RGBA8, kSize * 4, RowOrder::TopFirst, 0);
    };
    const auto receive = [&](Spout& receiver) {
        return receiver.ReceiveImage(out.data(), kSize, kSize, PixelLayout::RGBA8, kSize * 4, RowOrder::TopFirst,
                                     nullptr);
    };
    ASSERT_TRUE(send());
    std::vector<std::unique_ptr<Spout>> receivers;
    // i runs from 0 through 32 inclusive, which makes 33 receivers, one more than the set holds.
    for (std::size_t i = 0; i <= kSyncSetSize; ++i) {
        // Each receiver is held through unique_ptr, so growing the vector never moves a Spout.
        receivers.push_back(std::make_unique<Spout>());
        Spout& receiver = *receivers.back();
        receiver.SetReceiverName("crowded");
        EXPECT_FALSE(receiver.IsFrameSynced()) << "frame sync is off";
        receiver.SetFrameSync(true);
        ASSERT_TRUE(receive(receiver));
    }
    Spout& last = *receivers.back();
    // The first 32 to receive joined the set; the 33rd asked for sync but got no place.
    for (std::size_t i = 0; i < kSyncSetSize; ++i) EXPECT_TRUE(receivers[i]->IsFrameSynced()) << i;
    EXPECT_FALSE(last.IsFrameSynced());
    EXPECT_TRUE(last.GetFrameSync()) << "still asked for";
    EXPECT_EQ(sender.GetFrameSyncReceivers(), kSyncSetSize);

    // Releasing the first receiver frees a place, but last does not take it until its next receive
    // after a new send.
    receivers.front()->ReleaseReceiver();
    EXPECT_FALSE(receivers.front()->IsFrameSynced());
    ASSERT_TRUE(send());
    ASSERT_TRUE(receive(last));
    EXPECT_TRUE(last.IsFrameSynced());
    // One receiver left and one joined, so the count stays at 32.
    EXPECT_EQ(sender.GetFrameSyncReceivers(), kSyncSetSize);

    // A handle that never connected is not frame-synced, and a null handle reports false.
    spout_handle* handle = spout_create();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(spout_is_frame_synced(handle));
    EXPECT_FALSE(spout_is_frame_synced(nullptr));
    spout_destroy(handle);
}

// Memory receives take part exactly like texture ones (no context needed).
TEST(SpoutWaitImages, ImageReceivesCountAsReceivedAndTaken) {
    constexpr unsigned int kSize = 4;
    std::vector<std::uint8_t> image(kSize * kSize * 4, 9), out(image.size());
    Spout sender, receiver;
    sender.SetSenderName("image sync");
    receiver.SetReceiverName("image sync");
    // Sync is asked for before any connection; it takes effect at the first receive.
    receiver.SetFrameSync(true);
    const auto send = [&](unsigned int bound_ms) {
        return sender.SendImage(image.data(), kSize, kSize, PixelLayout::RGBA8, kSize * 4, RowOrder::TopFirst,
                                bound_ms);
    };
    const auto receive = [&] {
        return receiver.ReceiveImage(out.data(), kSize, kSize, PixelLayout::RGBA8, kSize * 4, RowOrder::TopFirst,
                                     nullptr);
    };
    ASSERT_TRUE(send(0));
    EXPECT_EQ(receiver.WaitForFrame(30'000), FrameWait::NewFrame);
    ASSERT_TRUE(receive());
    // The zero-timeout wait shows that the image receive marked the frame as received.
    EXPECT_EQ(receiver.WaitForFrame(0), FrameWait::Timeout) << "the received frame is not new";
    EXPECT_EQ(sender.GetFrameSyncReceivers(), 1u);
    const auto start = Clock::now();
    ASSERT_TRUE(send(20'000));
    // A 20 s bound that returns in under 10 s means the wait ended because the frame was taken,
    // not because the bound ran out.
    EXPECT_LT(Clock::now() - start, 10s) << "the image receive counted as taken";
    // Zero-copy sending waits like the others.
    ImageView view;
    ASSERT_TRUE(sender.BeginImage(kSize, kSize, PixelLayout::RGBA8, view));
    const auto commit_start = Clock::now();
    ASSERT_TRUE(sender.CommitImage(100));
    // The frame sent with the 20 s bound was never received, so CommitImage waits out its full 100
    // ms.
    EXPECT_GE(Clock::now() - commit_start, 100ms) << "frame 2 was not taken";
}

TEST_F(SpoutWait, CInterface) {
    EXPECT_EQ(spout_wait_for_frame(nullptr, 0), SPOUT_WAIT_ERROR);
    spout_cancel_wait(nullptr);
    spout_set_frame_sync(nullptr, true);
    EXPECT_FALSE(spout_get_frame_sync(nullptr));
    EXPECT_EQ(spout_frame_sync_receivers(nullptr), 0u);
    // Null handles: waits report SPOUT_WAIT_ERROR, getters return false or 0, the setter and
    // cancel simply return.
    EXPECT_FALSE(spout_send_texture_synced(nullptr, source.id(), GL_TEXTURE_2D, kSize, kSize, false, 0, 10));

    spout_handle* sender = spout_create();
    spout_handle* receiver = spout_create();
    spout_set_sender_name(sender, "c wait");
    spout_set_receiver_name(receiver, "c wait");
    // Sync is asked for before the receiver connects; the receive on the next line makes it count.
    spout_set_frame_sync(receiver, true);
    EXPECT_TRUE(spout_get_frame_sync(receiver));
    ASSERT_TRUE(spout_send_texture_synced(sender, source.id(), GL_TEXTURE_2D, kSize, kSize, false, 0, 10));
    EXPECT_EQ(spout_wait_for_frame(receiver, 30'000), SPOUT_WAIT_NEW_FRAME);
    ASSERT_TRUE(spout_receive_texture(receiver, target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(spout_frame_sync_receivers(sender), 1u);
    EXPECT_EQ(spout_wait_for_frame(receiver, 0), SPOUT_WAIT_TIMEOUT);
    // A caller that tracks frame numbers itself.
    spout_frame_info info{};
    ASSERT_TRUE(spout_get_frame_info(receiver, &info));
    EXPECT_EQ(spout_wait_for_frame_after(receiver, info.frame_number, 0), SPOUT_WAIT_TIMEOUT);
    EXPECT_EQ(spout_wait_for_frame_after(receiver, info.frame_number - 1, 30'000), SPOUT_WAIT_NEW_FRAME);
    // This cancel comes before any wait is running, and the next wait still ends as cancelled, so
    // it is kept until then.
    spout_cancel_wait(receiver);
    EXPECT_EQ(spout_wait_for_frame(receiver, 30'000), SPOUT_WAIT_CANCELLED);
    spout_destroy(sender);
    // Destroying the sender is enough for the receiver's wait to report that the sender is gone.
    EXPECT_EQ(spout_wait_for_frame(receiver, 30'000), SPOUT_WAIT_SENDER_GONE);
    spout_destroy(receiver);
}

}  // namespace
