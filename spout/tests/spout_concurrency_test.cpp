// A receiver racing a sender that publishes as fast as it can: every frame a
// successful ReceiveTexture delivers is whole, never two frames mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Spout.h"
#include "gl_test_context.h"
#include "shm/frame_slots.h"
#include "shm/layout.h"
#include "shm/registry.h"
#include "shm/sender_channel.h"
#include "shm_test_process.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

using spout_test::kRgba8;
constexpr int kSize = 256;

// Each frame is one byte value throughout, so any mix of two frames shows.
TEST(SpoutConcurrency, ReceiverNeverDeliversATornFrame) {
    std::atomic<bool> stop{false};
    std::atomic<bool> sender_ready{false};
    std::thread sender_thread([&] {
        GlContext context;
        Texture texture;
        spout_test::specify_texture(texture, kRgba8, kSize, kSize, nullptr);
        Spout sender;
        sender.SetSenderName("race");
        for (unsigned frame = 0; !stop.load(); ++frame) {
            const unsigned char value = static_cast<unsigned char>(frame);
            const unsigned char colour[4] = {value, value, value, value};
            glClearTexImage(texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, colour);
            sender.SendTexture(texture.id(), GL_TEXTURE_2D, kSize, kSize, false, 0);
            sender_ready.store(true);
        }
    });
    while (!sender_ready.load()) std::this_thread::yield();

    GlContext context;
    Spout receiver;
    receiver.SetReceiverName("race");
    Texture target;
    spout_test::specify_texture(target, kRgba8, kSize, kSize, nullptr);
    int received = 0, torn = 0;
    for (int attempt = 0; attempt < 400; ++attempt) {
        for (const bool invert : {false, true}) {
            if (!receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, invert, 0)) continue;
            ++received;
            const auto bytes = spout_test::texture_bytes(target, kRgba8, kSize, kSize);
            torn += std::any_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b != bytes[0]; });
        }
    }
    stop.store(true);
    sender_thread.join();
    EXPECT_GT(received, 0);
    EXPECT_EQ(torn, 0);
}

// A sender's own newest slot, through the sender's own mapping (nobody can
// map a segment writable once more, not even its sender), to rewrite it in
// place as only a hostile sender does.
struct NewestSlot {
    std::byte* pixels = nullptr;
    std::uint64_t* sequence = nullptr;

    [[noreturn]] void rewrite_forever(unsigned char a, unsigned char b) const {
        std::atomic_ref<std::uint64_t> word(*sequence);
        for (unsigned value = 0;; ++value) {
            word.fetch_add(1);  // odd: being written
            std::memset(pixels, value % 2 ? a : b, kSize * kSize * 4);
            word.fetch_add(1);  // even: whole again
        }
    }
};

NewestSlot newest_slot_of(spout::shm::SenderChannel& sender) {
    std::byte* image = sender.segment_image();
    const spout::shm::SegmentLayout* layout = sender.segment_layout();
    if (!image || !layout) ::_exit(4);
    auto* header = reinterpret_cast<spout::shm::layout::SegmentHeader*>(image);
    const std::uint32_t slot = header->newest_slot;
    auto* slot_header = reinterpret_cast<spout::shm::layout::SlotHeader*>(image + sizeof *header) + slot;
    return {spout::shm::slot_pixels(image, *layout, slot), &slot_header->sequence};
}

}  // namespace

// A sender that rewrites its newest frame over and over, as only a hostile
// one does: every copy may be overtaken. A texture receive that gives up
// before any frame of this sender was whole leaves the caller's texture
// exactly as it was, unless it was a direct one. Whatever succeeds delivers one whole frame. An image receive converts
// straight into the caller's memory first, to cost one copy, so one that
// gives up says so and may leave a mixed image; one that succeeds delivers
// one whole frame either way.
TEST(SpoutConcurrency, OvertakenReceiveNeverDeliversAMixedFrame) {
    shm_test::ScopedNamespace ns;
    const spout::shm::FrameGeometry geometry{kSize, kSize, GL_RGBA8, 4};
    shm_test::Child rewriter([&](int report_fd) {
        spout::shm::SenderChannel sender("rewriter");
        if (!shm_test::publish(sender, geometry, 0x22)) ::_exit(2);
        const NewestSlot slot = newest_slot_of(sender);
        shm_test::report(report_fd);
        slot.rewrite_forever(0x33, 0x22);
    });
    ASSERT_TRUE(rewriter.ready());

    GlContext context;
    Texture target;
    const std::vector<std::byte> before(kSize * kSize * 4, std::byte{0x11});
    spout_test::specify_texture(target, kRgba8, kSize, kSize, before.data());
    Spout receiver;
    receiver.SetReceiverName("rewriter");
    std::vector<std::byte> image(kSize * kSize * 4, std::byte{0x11});
    int refused = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        // Every third texture receive is direct: straight from the slot.
        const bool direct = attempt % 3 == 2;
        receiver.SetDirectReceive(direct);
        const bool texture_received = receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
        if (!texture_received) {
            ++refused;
            EXPECT_EQ(receiver.GetLastStatus(), SpoutStatus::FrameOvertaken);
        }
        auto bytes = spout_test::texture_bytes(target, kRgba8, kSize, kSize);
        const bool uniform = std::all_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b == bytes[0]; });
        // A refused direct receive may have left anything; any other
        // outcome leaves one whole frame or the texture as it was.
        if (texture_received || !direct) {
            ASSERT_TRUE(uniform) << "a partial frame in the texture after attempt " << attempt;
        }
        if (!texture_received && !direct) {
            ASSERT_EQ(bytes[0], std::byte{0x11}) << "a refused receive changed the texture";
        }

        const bool image_received = receiver.ReceiveImage(image.data(), kSize, kSize, PixelLayout::RGBA8, kSize * 4,
                                                          RowOrder::BottomFirst, nullptr);
        const bool image_uniform = std::all_of(image.begin(), image.end(), [&](std::byte b) { return b == image[0]; });
        if (image_received) {
            ASSERT_TRUE(image_uniform) << "a partial frame in the image after attempt " << attempt;
        } else {
            ++refused;
            EXPECT_EQ(receiver.GetLastStatus(), SpoutStatus::FrameOvertaken);
        }
        // Back to the marker, so that the next refusal shows.
        spout_test::specify_texture(target, kRgba8, kSize, kSize, before.data());
        std::fill(image.begin(), image.end(), std::byte{0x11});
    }
    std::printf("overtaken receives refused: %d of 120\n", refused);
}

// Once a receive has held (so that the receiver keeps a whole frame of the
// sender), every receive uploads straight from the slot first; with the slot
// rewritten all the time, those uploads are overtaken, and so is every
// checked copy after them. The texture must still hold one whole frame after
// each receive, whatever it returns: the one it had, a new one, or the kept
// one. The same once the sender is killed mid-rewrite.
TEST(SpoutConcurrency, OvertakenStraightUploadsLeaveAWholeFrame) {
    shm_test::ScopedNamespace ns;
    const spout::shm::FrameGeometry geometry{kSize, kSize, GL_RGBA8, 4};
    shm_test::Pipe go;
    shm_test::Child rewriter([&](int report_fd) {
        spout::shm::SenderChannel sender("straight");
        if (!shm_test::publish(sender, geometry, 0x22)) ::_exit(2);
        const NewestSlot slot = newest_slot_of(sender);
        shm_test::report(report_fd);
        go.wait_for_release();
        slot.rewrite_forever(0x33, 0x44);
    });
    ASSERT_TRUE(rewriter.ready());

    GlContext context;
    Texture target;
    const std::vector<std::byte> before(kSize * kSize * 4, std::byte{0x11});
    spout_test::specify_texture(target, kRgba8, kSize, kSize, before.data());
    Spout receiver;
    receiver.SetReceiverName("straight");
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    ASSERT_EQ(spout_test::texture_bytes(target, kRgba8, kSize, kSize)[0], std::byte{0x22});
    go.close_write();

    const auto whole = [&] {
        const auto bytes = spout_test::texture_bytes(target, kRgba8, kSize, kSize);
        return std::all_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b == bytes[0]; });
    };
    int refused = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (!receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0)) {
            ++refused;
            EXPECT_EQ(receiver.GetLastStatus(), SpoutStatus::FrameOvertaken);
        }
        ASSERT_TRUE(whole()) << "parts of two frames in the texture after attempt " << attempt;
        // A marker of its own again, so that a straight upload has something to mix with.
        spout_test::specify_texture(target, kRgba8, kSize, kSize, before.data());
    }
    EXPECT_GT(refused, 0) << "the rewriter never overtook a receive";

    ::kill(rewriter.pid(), SIGKILL);
    rewriter.wait();
    for (int attempt = 0; attempt < 4; ++attempt) {
        receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
        ASSERT_TRUE(whole()) << "parts of two frames after the sender died, attempt " << attempt;
    }
    std::printf("straight uploads overtaken and refused: %d of 60\n", refused);
}
