// Sender and receiver channels in one process: publishing, reading, the
// failures begin_frame reports, geometry changes and release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm_test_process.h"

using namespace spout::shm;

namespace {

// Geometry fields are width, height, format and bytes per pixel, so this frame is 4 × 2 × 4 = 32
// bytes, the size checked in the reads and the abandon test below.
const FrameGeometry kSmall{4, 2, 0x8058 /* GL_RGBA8 */, 4};

// A failed ASSERT here returns from this helper only, so the calling test goes on. The frame_bytes
// value is dereferenced only after begin_frame has succeeded for the same geometry. Every byte is
// set to fill, so readers can check the first byte and know which publish they got.
void publish(SenderChannel& sender, const FrameGeometry& geometry, std::uint8_t fill) {
    Outcome status;
    std::byte* pixels = sender.begin_frame(geometry, &status);
    ASSERT_NE(pixels, nullptr) << status.detail;
    ASSERT_EQ(status.status, SpoutStatus::Ok);
    std::memset(pixels, fill, *frame_bytes(geometry));
    sender.commit_frame();
}

// Reads the newest frame the way a receiver must: copy, then check.
std::optional<std::vector<std::uint8_t>> read_frame(ReceiverChannel& receiver) {
    // If end_read reports false, the copy is thrown away, because the bytes may have changed while
    // they were being copied.
    auto read = receiver.begin_read();
    if (!read) return std::nullopt;
    std::vector<std::uint8_t> copy(read->size_bytes);
    std::memcpy(copy.data(), read->pixels, copy.size());
    if (!receiver.end_read(*read)) return std::nullopt;
    return copy;
}

}  // namespace

// The sender registers only on its first published frame, so the receiver follows a name that is
// not registered yet. Frame numbers start at 1 and go up by one on each commit.
TEST(ShmChannel, ReceiverGetsTheNewestFrameWithItsNumber) {
    SenderChannel sender("channel basic");
    ReceiverChannel receiver;
    receiver.follow("channel basic");
    EXPECT_FALSE(receiver.refresh()) << "nothing registered before the first frame";
    EXPECT_FALSE(sender.registered());

    publish(sender, kSmall, 7);
    EXPECT_TRUE(sender.registered());
    ASSERT_TRUE(receiver.refresh());
    ASSERT_NE(receiver.sender(), nullptr);
    EXPECT_EQ(receiver.sender()->name, "channel basic");
    EXPECT_EQ(receiver.sender()->geometry, kSmall);
    EXPECT_EQ(receiver.newest_frame_number(), 1u);

    publish(sender, kSmall, 9);
    publish(sender, kSmall, 11);
    ASSERT_TRUE(receiver.refresh());
    auto read = receiver.begin_read();
    ASSERT_TRUE(read);
    // Three commits give frame number 3, and size_bytes is 4 × 2 × 4 = 32.
    EXPECT_EQ(read->frame_number, 3u);
    EXPECT_EQ(read->size_bytes, 32u);
    EXPECT_LE(read->publish_time_ns, monotonic_ns());
    EXPECT_GT(read->publish_time_ns, 0);
    EXPECT_EQ(std::to_integer<int>(read->pixels[0]), 11);
    EXPECT_TRUE(receiver.end_read(*read));
}

// The name limit is 255 bytes: 256 is refused here, and 255 is accepted at the end of the test. A
// NUL byte inside the name counts as invalid UTF-8. The geometry limits shown are width 16385,
// bytes per pixel 0 or 17, and 16384 × 16384 × 16 = 4 GiB, which is over the 2 GiB cap.
TEST(ShmChannel, BeginFrameRefusals) {
    struct Case {
        std::string name;
        FrameGeometry geometry;
        SpoutStatus expected;
    };
    const std::vector<Case> cases = {
        {"", kSmall, SpoutStatus::NameEmpty},
        {std::string(256, 'n'), kSmall, SpoutStatus::NameTooLong},
        {std::string("nul\0inside", 10), kSmall, SpoutStatus::NameNotUtf8},
        {"latin-1 \xe9t\xe9", kSmall, SpoutStatus::NameNotUtf8},
        {"overlong \xc0\xaf", kSmall, SpoutStatus::NameNotUtf8},
        {"surrogate \xed\xa0\x80", kSmall, SpoutStatus::NameNotUtf8},
        {"cut short \xe2\x82", kSmall, SpoutStatus::NameNotUtf8},
        {"zero width", {0, 2, 0, 4}, SpoutStatus::UnusableFrame},
        {"too wide", {16385, 1, 0, 4}, SpoutStatus::UnusableFrame},
        {"too many bytes per pixel", {4, 4, 0, 17}, SpoutStatus::UnusableFrame},
        {"no bytes per pixel", {4, 4, 0, 0}, SpoutStatus::UnusableFrame},
        {"over 2 GiB", {16384, 16384, 0, 16}, SpoutStatus::UnusableFrame},
    };
    for (const Case& c : cases) {
        // Long names are shortened in the trace so that test failure output stays readable.
        SCOPED_TRACE(c.name.size() > 40 ? "long name" : c.name);
        SenderChannel sender(c.name);
        Outcome status;
        EXPECT_EQ(sender.begin_frame(c.geometry, &status), nullptr);
        EXPECT_EQ(status.status, c.expected);
        EXPECT_FALSE(sender.registered());
    }
    // None of the refused senders registered, so the directory is still empty.
    EXPECT_TRUE(list_senders().empty());

    SenderChannel longest(std::string(255, 'n'));
    EXPECT_NE(longest.begin_frame(kSmall), nullptr) << "255 bytes is allowed";
    SenderChannel accented("caf\xc3\xa9 \xf0\x9f\x8e\xa5");
    EXPECT_NE(accented.begin_frame(kSmall), nullptr) << "UTF-8 beyond ASCII is allowed";
}

TEST(ShmChannel, NameHeldByAnotherLiveSenderIsRefused) {
    SenderChannel first("taken");
    publish(first, kSmall, 1);
    SenderChannel second("taken");
    Outcome status;
    EXPECT_EQ(second.begin_frame(kSmall, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::NameTaken);
    // The refusal names the pid of the process that holds the name. Here that is this test
    // process.
    EXPECT_NE(status.detail.find("pid " + std::to_string(::getpid())), std::string::npos) << status.detail;

    // Releasing the first sender frees the name, and the same refused SenderChannel can then retry
    // begin_frame.
    first.release();
    EXPECT_NE(second.begin_frame(kSmall, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::Ok);
}

// Going from 32 to 64 × 32 × 16 = 32768 bytes forces the receiver to map the new size. The frame
// number still goes from 1 to 2 instead of starting again.
TEST(ShmChannel, GeometryChangeRemapsReceiverAndKeepsNumbering) {
    SenderChannel sender("reshaped");
    ReceiverChannel receiver;
    receiver.follow("reshaped");
    publish(sender, kSmall, 1);
    ASSERT_TRUE(receiver.refresh());

    const FrameGeometry bigger{64, 32, 0x8814 /* GL_RGBA32F */, 16};
    publish(sender, bigger, 2);
    ASSERT_TRUE(receiver.refresh());
    EXPECT_EQ(receiver.sender()->geometry, bigger);
    auto frame = read_frame(receiver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 64u * 32u * 16u);
    EXPECT_EQ(frame->front(), 2);
    EXPECT_EQ(receiver.newest_frame_number(), 2u);

    // The directory summary shows the new geometry too, not only the receiver.
    auto summary = find_sender("reshaped");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->geometry, bigger);
}

// A refused begin_frame does not unpublish anything. A receiver that attaches afterwards still
// sees kSmall and fill 5.
TEST(ShmChannel, FailedRepublishLeavesThePublishedFrameIntact) {
    SenderChannel sender("kept");
    publish(sender, kSmall, 5);
    Outcome status;
    EXPECT_EQ(sender.begin_frame({0, 0, 0, 0}, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::UnusableFrame);

    ReceiverChannel receiver;
    receiver.follow("kept");
    ASSERT_TRUE(receiver.refresh());
    EXPECT_EQ(receiver.sender()->geometry, kSmall);
    auto frame = read_frame(receiver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->front(), 5);
}

// The 99s written before abandon_frame must never be seen: the reader gets fill 1, frame number 1,
// and frames_sent stays at 1.
TEST(ShmChannel, AbandonedFrameIsNeverDelivered) {
    SenderChannel sender("abandoning");
    publish(sender, kSmall, 1);
    std::byte* pixels = sender.begin_frame(kSmall);
    ASSERT_NE(pixels, nullptr);
    std::memset(pixels, 99, 32);
    sender.abandon_frame();

    ReceiverChannel receiver;
    receiver.follow("abandoning");
    ASSERT_TRUE(receiver.refresh());
    auto frame = read_frame(receiver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->front(), 1);
    EXPECT_EQ(receiver.newest_frame_number(), 1u);
    EXPECT_EQ(find_sender("abandoning")->frames_sent, 1u);
}

TEST(ShmChannel, ReleaseIsIdempotentAndDisconnectsReceivers) {
    // With no follow call, refresh tracks whichever sender is active.
    ReceiverChannel receiver;  // follows the active sender
    {
        SenderChannel sender("released");
        publish(sender, kSmall, 1);
        ASSERT_TRUE(receiver.refresh());
        EXPECT_EQ(receiver.sender()->name, "released");
        // The second release has no further effect. After release the receiver loses its sender,
        // and begin_read returns nothing.
        sender.release();
        sender.release();
        EXPECT_FALSE(sender.registered());
        EXPECT_FALSE(receiver.refresh());
        EXPECT_EQ(receiver.sender(), nullptr);
        EXPECT_FALSE(receiver.begin_read());

        // A released SenderChannel can publish again, and doing so registers the name anew.
        publish(sender, kSmall, 2);  // registers again
        EXPECT_TRUE(receiver.refresh());
    }  // the destructor releases too
    // Destroying the sender unregisters it, so the directory is empty again. Releasing the
    // receiver twice is also allowed.
    EXPECT_FALSE(receiver.refresh());
    EXPECT_TRUE(list_senders().empty());
    receiver.release();
    receiver.release();
}

// The active sender is the one registered most recently, not the one that published most recently.
TEST(ShmChannel, ActiveSenderIsTheMostRecentlyRegistered) {
    SenderChannel first("first");
    SenderChannel second("second");
    publish(first, kSmall, 1);
    publish(second, kSmall, 2);
    ReceiverChannel receiver;
    ASSERT_TRUE(receiver.refresh());
    EXPECT_EQ(receiver.sender()->name, "second");
    EXPECT_EQ(active_sender()->name, "second");

    // Sending more frames does not make a sender more active.
    publish(first, kSmall, 3);
    ASSERT_TRUE(receiver.refresh());
    EXPECT_EQ(receiver.sender()->name, "second");

    // Once "second" is gone, the active sender falls back to "first". Its newest frame carries
    // fill 3.
    second.release();
    ASSERT_TRUE(receiver.refresh());
    EXPECT_EQ(receiver.sender()->name, "first");
    auto frame = read_frame(receiver);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->front(), 3);
}

// A sender that is not publishing still keeps its last committed frame readable for receivers that
// arrive later.
TEST(ShmChannel, LateReceiverGetsTheLastFrameOfAQuietSender) {
    SenderChannel sender("quiet");
    publish(sender, kSmall, 42);
    ReceiverChannel late;
    late.follow("quiet");
    ASSERT_TRUE(late.refresh());
    auto frame = read_frame(late);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->front(), 42);
}

// b publishes first, so it is listed first even though a was constructed first. a sends 1 + 4 = 5
// frames.
TEST(ShmChannel, DirectoryListsInRegistrationOrderWithFrameFigures) {
    SenderChannel a("dir a");
    SenderChannel b("dir b");
    publish(b, kSmall, 1);
    publish(a, kSmall, 1);
    for (int i = 0; i < 4; ++i) publish(a, kSmall, 1);
    auto senders = list_senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0].name, "dir b");
    EXPECT_EQ(senders[1].name, "dir a");
    EXPECT_EQ(senders[1].frames_sent, 5u);
    EXPECT_EQ(senders[1].pid, ::getpid());
    EXPECT_GT(senders[1].newest_frame_time_ns, 0);
    EXPECT_GT(senders[1].fps, 0.0);
    // A rate needs at least two frames, so b, with a single frame, reports an fps of 0.
    EXPECT_EQ(senders[0].fps, 0.0) << "one frame gives no rate";
    EXPECT_FALSE(find_sender("dir c"));
}

// A 3840 × 2160 frame at 16 bytes per pixel is 132,710,400 bytes, well under the 2 GiB cap. Only
// the last byte is written, to show that the whole span is mapped on both sides.
TEST(ShmChannel, LargestCommonFrameFits) {
    const FrameGeometry uhd_float{3840, 2160, 0x8814, 16};
    SenderChannel sender("uhd");
    std::byte* pixels = sender.begin_frame(uhd_float);
    ASSERT_NE(pixels, nullptr);
    pixels[*frame_bytes(uhd_float) - 1] = std::byte{0x5a};
    sender.commit_frame();
    ReceiverChannel receiver;
    receiver.follow("uhd");
    ASSERT_TRUE(receiver.refresh());
    auto read = receiver.begin_read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size_bytes, 3840ull * 2160 * 16);
    EXPECT_EQ(read->pixels[read->size_bytes - 1], std::byte{0x5a});
    EXPECT_TRUE(receiver.end_read(*read));
}

// The test fills every per-process slot, so the next sender is refused with TooManySenders.
// Releasing the sender at index 30 frees one slot. The newcomer then takes that slot and is listed
// last, since it registered most recently.
TEST(ShmChannel, OneProcessCannotTakeMoreThanItsShare) {
    shm_test::ScopedNamespace ns;
    std::vector<std::unique_ptr<SenderChannel>> senders;
    for (std::uint32_t i = 0; i < layout::kMaxEntriesPerProcess; ++i) {
        senders.push_back(std::make_unique<SenderChannel>("share " + std::to_string(i)));
        ASSERT_NE(senders.back()->begin_frame(kSmall), nullptr) << i;
        senders.back()->commit_frame();
    }
    SenderChannel one_too_many("one too many");
    Outcome status;
    EXPECT_EQ(one_too_many.begin_frame(kSmall, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::TooManySenders);

    senders[30]->release();
    EXPECT_NE(one_too_many.begin_frame(kSmall, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::Ok);
    EXPECT_EQ(list_senders().back().name, "one too many");
}
