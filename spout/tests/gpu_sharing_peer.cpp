// The other process of the GPU-sharing tests: a sender with an OpenGL
// context of its own, started with exec so that it shares nothing with the
// test process but the registry namespace (inherited SPOUT_NAMESPACE).
//
//   gpu_sharing_peer send NAME FORMAT WIDTH HEIGHT SEED [invert]
//       sends the same noise image (GL internal format FORMAT, decimal) until
//       killed; with `invert`, as a texture holding its top row first; with
//       GPU_SHARING_PEER_TEXTURE=K in the environment (RGBA8 only), from a
//       texture made as gpu_test::kTextureKinds[K] says; with
//       GPU_SHARING_PEER_OVERTAKE=1, once it gets SIGUSR1, a thread of its
//       own moves the slots' sequences on all the time, as a sender
//       rewriting them would (only the sender can write its segment, so the
//       overtaking is done here)
//   gpu_sharing_peer stream NAME WIDTH HEIGHT SWITCH_AT WIDTH2 HEIGHT2
//       sends RGBA8 frames that say which frame they are (the first pixel
//       holds the frame number, the rest is noise seeded by it); from frame
//       SWITCH_AT on at the second size; until killed
//   gpu_sharing_peer receive NAME FORMAT WIDTH HEIGHT SEED START_NS
//       a texture receiver that joins the sender NAME (which sends what
//       `send` does with these arguments) at CLOCK_MONOTONIC START_NS and
//       makes one ReceiveTexture: exits 0 when that first receive delivered
//       the image exactly, 4 when it failed, 5 when the image differs
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Spout.h"
#include "gl_test_context.h"
#include "gpu_sharing_frames.h"
#include "shm/layout.h"

namespace {

void pause_briefly() {
    const timespec two_ms{0, 2'000'000};
    nanosleep(&two_ms, nullptr);
}

// The slot headers of this process's own writable mapping of its segment
// (its only "spout-frames" memfd mapped read-write), bumped by two forever:
// each slot stays whole to a reader that starts, and never is at its end.
std::atomic<bool> overtaking{false};

[[noreturn]] void overtake_own_slots() {
    namespace layout = spout::shm::layout;
    while (!overtaking.load()) pause_briefly();
    for (;;) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find("/memfd:spout-frames") == std::string::npos || line.find(" rw-s ") == std::string::npos) {
                continue;
            }
            auto* header = reinterpret_cast<layout::SegmentHeader*>(std::strtoull(line.c_str(), nullptr, 16));
            auto* slots = reinterpret_cast<layout::SlotHeader*>(header + 1);
            const std::uint32_t count = std::min<std::uint32_t>(header->slot_count, layout::kSlotCount);
            for (;;) {
                for (std::uint32_t i = 0; i < count; ++i) std::atomic_ref(slots[i].sequence).fetch_add(2);
            }
        }
        pause_briefly();  // not mapped yet: the first send is still on its way
    }
}

int send_constant(const char* name, const spout_test::ClientFormat& format, int width, int height, unsigned seed,
                  bool invert) {
    spout_test::GlContext context;
    spout_test::Texture source;
    const auto image = gpu_test::format_noise(format, width, height, seed);
    if (const char* kind = std::getenv("GPU_SHARING_PEER_TEXTURE")) {
        const auto index = std::strtoul(kind, nullptr, 10);
        if (index >= std::size(gpu_test::kTextureKinds) || format.internal_format != GL_RGBA8) return 1;
        gpu_test::make_texture(source, gpu_test::kTextureKinds[index], width, height, image.data());
    } else {
        spout_test::specify_texture(source, format, width, height, image.data());
    }
    Spout sender;
    sender.SetSenderName(name);
    if (const char* overtake = std::getenv("GPU_SHARING_PEER_OVERTAKE"); overtake && overtake[0] == '1') {
        ::signal(SIGUSR1, [](int) { overtaking.store(true); });
        std::thread(overtake_own_slots).detach();
    }
    for (;;) {
        if (!sender.SendTexture(source.id(), GL_TEXTURE_2D, width, height, invert, 0)) return 2;
        pause_briefly();
    }
}

int send_stream(const char* name, int width, int height, unsigned switch_at, int width2, int height2) {
    spout_test::GlContext context;
    spout_test::Texture source;
    Spout sender;
    sender.SetSenderName(name);
    for (unsigned frame = 1;; ++frame) {
        const int w = frame < switch_at ? width : width2;
        const int h = frame < switch_at ? height : height2;
        const auto image = gpu_test::numbered_frame(frame, w, h);
        spout_test::specify_texture(source, spout_test::kRgba8, w, h, image.data());
        if (!sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0)) return 2;
        pause_briefly();
    }
}

int receive_once(const char* name, const spout_test::ClientFormat& format, int width, int height, unsigned seed,
                 long long start_ns) {
    spout_test::GlContext context;
    spout_test::Texture target;
    spout_test::bind_once(target);
    Spout receiver;
    receiver.SetReceiverName(name);
    // Everything slow (the context, the library's first calls) is done
    // before the agreed moment, so that receivers started together join
    // the sender together.
    const timespec start{static_cast<time_t>(start_ns / 1'000'000'000), static_cast<long>(start_ns % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, nullptr);
    if (!receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0)) {
        const char* detail = receiver.GetLastStatusDetail();
        std::fprintf(stderr, "first receive failed: %s%s%s\n", Spout::StatusText(receiver.GetLastStatus()),
                     detail && *detail ? ": " : "", detail ? detail : "");
        return 4;
    }
    if (spout_test::texture_bytes(target, format, width, height) !=
        gpu_test::format_noise(format, width, height, seed)) {
        std::fprintf(stderr, "first receive delivered another image\n");
        return 5;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 7 || (argc == 8 && std::strcmp(argv[7], "invert") == 0)) && std::strcmp(argv[1], "send") == 0) {
        const auto* format = gpu_test::client_format(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
        if (!format) return 1;
        return send_constant(argv[2], *format, std::atoi(argv[4]), std::atoi(argv[5]),
                             static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)), argc == 8);
    }
    if (argc == 8 && std::strcmp(argv[1], "stream") == 0) {
        return send_stream(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                           static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), std::atoi(argv[6]),
                           std::atoi(argv[7]));
    }
    if (argc == 8 && std::strcmp(argv[1], "receive") == 0) {
        const auto* format = gpu_test::client_format(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
        if (!format) return 1;
        return receive_once(argv[2], *format, std::atoi(argv[4]), std::atoi(argv[5]),
                            static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)), std::atoll(argv[7]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of gpu_sharing_peer.cpp\n");
    return 1;
}
