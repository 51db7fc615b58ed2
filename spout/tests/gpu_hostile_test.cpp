// A receiver against a sender that hands over a GPU ring it must refuse
// (gpu_hostile_peer: a process of the same user, so every ownership check
// passes). Whatever it hands over, no receive waits on it or dies of it:
// each one returns at once, delivers the sender's frame from its pixels, off
// the GPU path, and the receiver says why it refused the ring.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Spout.h"
#include "gl_test_context.h"
#include "gpu_peer_process.h"
#include "gpu_sharing_frames.h"
#include "process_descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far below the peer's 10 s hold of what a receiver could block on, far
// above a receive on a loaded machine.
constexpr auto kLongestReceive = std::chrono::seconds(3);

struct Case {
    const char* kind;    // what the peer hands over (gpu_hostile_peer.cpp)
    const char* reason;  // part of the refusal's sentence
};

const Case kCases[] = {
    {"fifo", "special file"},
    {"socket", "special file"},
    {"truncated", "not sealed against shrinking"},
    {"file", "not a memfd"},
    {"small", "for an image of 16384 bytes"},
    {"count", "malformed"},
    {"huge", "in a memfd of"},
    {"understated", "declares 4096 bytes for an image of 16384"},
    {"reserved", "no known meaning"},
};

// One process per case under ctest: a case that kills the receiver shows
// as that case's failure alone.
using spout_test::open_descriptors;

// Mappings of memfds other than frame segments and their control objects
// (the ring memory lavapipe exports is a memfd).
std::size_t memfd_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/memfd:") != std::string::npos && line.find("spout-frames") == std::string::npos &&
                 line.find("spout-control") == std::string::npos;
    }
    return count;
}

class GpuHostileSender : public ::testing::TestWithParam<Case> {
protected:
    spout_test::GlContext context;
};

class GpuHostileSenderControl : public ::testing::Test {
protected:
    spout_test::GlContext context;
};

TEST_P(GpuHostileSender, RefusedRingFallsBackToPixelsWithAReason) {
    const Case& c = GetParam();
    constexpr int kSize = 64;
    const auto expected = spout_test::noise_bytes(std::size_t{kSize} * kSize * 4, 77);
    const std::string name = std::string("gpu-hostile-") + c.kind;
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    spout_test::Texture target;
    spout_test::bind_once(target);
    // What the library keeps for the process (the registry, the hand-over
    // thread's wake-up) is counted before.
    ASSERT_TRUE(spout_test::keep_library_descriptors());
    const std::size_t fds_before = open_descriptors();
    const std::size_t maps_before = memfd_mappings();
    gpu_test::PeerProcess peer(GPU_HOSTILE_PEER, {name, c.kind});
    ASSERT_TRUE(peer.started());
    // Receives for a while after the first frame: long enough for the
    // receiver to have asked for the ring, been answered, and (had it
    // imported it) for the peer to have cut the memory short.
    int received = 0, on_gpu = 0, wrong = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (received < 50 && Clock::now() < deadline) {
        const auto start = Clock::now();
        const bool ok = receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
        ASSERT_LT(Clock::now() - start, kLongestReceive) << "a receive waited on the sender";
        if (ok) {
            ++received;
            on_gpu += receiver.GetGpuSharing();
            wrong += spout_test::texture_bytes(target, spout_test::kRgba8, kSize, kSize) != expected;
        }
        const timespec two_ms{0, 2'000'000};
        nanosleep(&two_ms, nullptr);
    }
    EXPECT_EQ(received, 50);
    EXPECT_EQ(on_gpu, 0) << "receives that took the ring";
    EXPECT_EQ(wrong, 0) << "receives that delivered something else than the sender's frame";
    EXPECT_NE(std::string(receiver.GetGpuSharingRefusal()).find(c.reason), std::string::npos)
        << "refusal: " << receiver.GetGpuSharingRefusal();
    // Nothing refused was mapped, and nothing handed over is kept.
    EXPECT_EQ(memfd_mappings(), maps_before);
    receiver.ReleaseReceiver();
    EXPECT_EQ(open_descriptors(), fds_before);
}

// The control: the peer's memory with nothing wrong in it is taken, so each
// case above is refused for what it changes, not for being the peer's.
// (The peer never draws into its ring: frames from it are blank.)
TEST_F(GpuHostileSenderControl, FaithfulRingIsTaken) {
    const std::string name = "gpu-hostile-faithful";
    gpu_test::PeerProcess peer(GPU_HOSTILE_PEER, {name, "faithful"});
    ASSERT_TRUE(peer.started());
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    spout_test::Texture target;
    spout_test::bind_once(target);
    bool on_gpu = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!on_gpu && Clock::now() < deadline) {
        on_gpu = receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0) && receiver.GetGpuSharing();
        const timespec two_ms{0, 2'000'000};
        nanosleep(&two_ms, nullptr);
    }
    EXPECT_TRUE(on_gpu);
    EXPECT_STREQ(receiver.GetGpuSharingRefusal(), "");
}

// A sender whose frames are on its ring only and that never answers: a
// receiver that joins waits for the answer once, for a bounded time, and
// then no more (each receive finds no frame, quickly).
TEST_F(GpuHostileSenderControl, SilentSenderCostsOneBoundedWait) {
    const std::string name = "gpu-hostile-silent";
    gpu_test::PeerProcess peer(GPU_HOSTILE_PEER, {name, "silent"});
    ASSERT_TRUE(peer.started());
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    spout_test::Texture target;
    spout_test::bind_once(target);
    // Until the receiver has found the sender and its offer.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && receiver.GetLastStatus() != SpoutStatus::NoFrame) {
        const auto start = Clock::now();
        EXPECT_FALSE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        ASSERT_LT(Clock::now() - start, kLongestReceive) << "a receive waited on the sender";
    }
    ASSERT_EQ(receiver.GetLastStatus(), SpoutStatus::NoFrame);
    // Twenty more: each waiting the whole bound again would take 5 s.
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GpuHostileSender, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.kind); });

}  // namespace
