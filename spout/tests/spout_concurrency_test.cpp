// A receiver racing a sender that publishes as fast as it can: every frame a
// successful ReceiveTexture delivers is whole, never two frames mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"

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

}  // namespace
