// Frames that stay on the GPU: a sender in another process (gpu_sharing_peer,
// its own OpenGL context and Vulkan device) and receivers here, every pixel
// compared. On this machine the GPU path is llvmpipe importing lavapipe's
// exported memory; setup.sh installs both, so the path must be taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "gpu/gl/gl_memory.h"
#include "gpu_peer_process.h"
#include "gpu_sharing_frames.h"
#include "process_descriptors.h"
#include "shm/layout.h"
#include "shm/registry.h"
#include "shm/sender_directory.h"

namespace {

using spout_test::ClientFormat;
using spout_test::GlContext;
using spout_test::Texture;

// The peer process (gpu_sharing_peer).
class Peer : public gpu_test::PeerProcess {
public:
    explicit Peer(std::vector<std::string> args, const std::vector<std::string>& extra_env = {})
        : PeerProcess(GPU_SHARING_PEER, std::move(args), extra_env) {}
};

void pause_briefly() {
    const timespec one_ms{0, 1'000'000};
    nanosleep(&one_ms, nullptr);
}

// Calls `step` until it says done, for at most 20 s (a loaded machine
// starting a process with OpenGL and Vulkan takes a while).
bool eventually(const std::function<bool()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (step()) return true;
        pause_briefly();
    }
    return false;
}

bool sender_offers_gpu(const std::string& name) {
    const auto sender = spout::shm::find_sender(name);
    return sender && sender->gpu_sharing;
}

// Receives into `target` until a frame arrived on the path asked for.
bool receive_on_path(Spout& receiver, const Texture& target, bool gpu) {
    return eventually([&] {
        return receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0) && receiver.GetGpuSharing() == gpu &&
               receiver.GetSenderWidth() != 0;
    });
}

// Begins a receive and finishes it, as a frame loop does over two turns.
QueuedReceive receive_queued(Spout& receiver, const Texture& target) {
    if (!receiver.BeginReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0)) return QueuedReceive::Error;
    QueuedReceive progress = QueuedReceive::Pending;
    while (progress == QueuedReceive::Pending) progress = receiver.FinishReceiveTexture(1000);
    return progress;
}

// Odd state the library must leave as it found: bindings, blit-relevant
// enables, pixel store.
struct CallerState {
    Texture bound;
    GLuint fbo = 0;
    explicit CallerState() {
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glBindTexture(GL_TEXTURE_2D, bound.id());
        glEnable(GL_SCISSOR_TEST);
        glScissor(1, 1, 1, 1);
        glEnable(GL_FRAMEBUFFER_SRGB);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    }
    ~CallerState() {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_FRAMEBUFFER_SRGB);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
    }
    void expect_unchanged() const {
        GLint value = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
        EXPECT_EQ(value, static_cast<GLint>(bound.id()));
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &value);
        EXPECT_EQ(value, static_cast<GLint>(fbo));
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
        EXPECT_EQ(value, static_cast<GLint>(fbo));
        EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
        EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
};

// Equal texel for texel, except that any NaN equals any NaN: a flipping blit
// is a shader copy, which keeps every value but may quieten a NaN's payload.
bool same_up_to_nan_payload(const std::vector<std::byte>& a, const std::vector<std::byte>& b, GLenum format) {
    if (a.size() != b.size()) return false;
    if (format != GL_RGBA16F && format != GL_RGBA32F) return a == b;
    const std::size_t step = format == GL_RGBA16F ? 2 : 4;
    for (std::size_t i = 0; i + step <= a.size(); i += step) {
        std::uint32_t x = 0, y = 0;
        std::memcpy(&x, a.data() + i, step);
        std::memcpy(&y, b.data() + i, step);
        if (x == y) continue;
        const auto nan = [&](std::uint32_t v) {
            return step == 2 ? (v & 0x7c00) == 0x7c00 && (v & 0x03ff)
                             : (v & 0x7f800000) == 0x7f800000 && (v & 0x7fffff);
        };
        if (!(nan(x) && nan(y))) return false;
    }
    return true;
}

std::string peer_format(const ClientFormat& f) { return std::to_string(f.internal_format); }

class GpuSharing : public ::testing::Test {
protected:
    GlContext context;
};

// Each format at an odd size, RGBA8 also at 3840x2160: the first frame
// allocates the receiver's texture, later ones go into it; the sender
// offers its ring and the receiver takes it, with the caller's state intact.
TEST_F(GpuSharing, EveryExportableFormatArrivesOnTheGpuBitForBit) {
    struct Case {
        const ClientFormat* format;
        int width, height;
    };
    std::vector<Case> cases;
    for (const ClientFormat& format : gpu_test::kGpuFormats) cases.push_back({&format, 37, 19});
    cases.push_back({&gpu_test::kGpuFormats[0], 3840, 2160});
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << c.format->internal_format << std::dec << " "
                                        << c.width << "x" << c.height);
        const std::string name = "gpu-format-" + peer_format(*c.format) + "-" + std::to_string(c.width);
        ++seed;
        Peer peer({"send", name, peer_format(*c.format), std::to_string(c.width), std::to_string(c.height),
                   std::to_string(seed)});
        ASSERT_TRUE(peer.started());
        Spout receiver;
        receiver.SetReceiverName(name.c_str());
        Texture target;
        spout_test::bind_once(target);
        {
            CallerState state;
            ASSERT_TRUE(receive_on_path(receiver, target, true));
            state.expect_unchanged();
        }
        EXPECT_TRUE(sender_offers_gpu(name));
        EXPECT_EQ(spout_test::texture_level0(target, GL_TEXTURE_INTERNAL_FORMAT),
                  static_cast<GLint>(c.format->internal_format));
        const auto expected = gpu_test::format_noise(*c.format, c.width, c.height, seed);
        EXPECT_TRUE(spout_test::texture_bytes(target, *c.format, c.width, c.height) == expected);
        // Inverted on the way.
        ASSERT_TRUE(eventually([&] { return receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, true, 0); }));
        EXPECT_TRUE(receiver.GetGpuSharing());
        EXPECT_TRUE(same_up_to_nan_payload(spout_test::texture_bytes(target, *c.format, c.width, c.height),
                                           spout_test::rows_reversed(expected, c.width * c.format->bytes_per_pixel),
                                           c.format->internal_format));
    }
}

// Every copy out of the ring overtaken (a thread of the sender moves the
// slots' sequences on all the time, as a sender rewriting them would): a receive
// that gives up leaves the caller's texture as it was or holding one whole
// frame, and one that succeeds delivers the sender's frame whole.
TEST_F(GpuSharing, OvertakenReceiveLeavesTheCallersTextureAlone) {
    const std::string name = "gpu-overtaken";
    constexpr int w = 64, h = 48;
    Peer peer({"send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), "9"},
              {"GPU_SHARING_PEER_OVERTAKE=1"});
    ASSERT_TRUE(peer.started());
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(receive_on_path(receiver, target, true));
    const auto expected = gpu_test::format_noise(spout_test::kRgba8, w, h, 9);
    const auto found = spout::shm::Registry::current()->find(name);
    ASSERT_TRUE(found);
    ASSERT_EQ(::kill(found->entry.owner_pid, SIGUSR1), 0);
    const std::vector<std::byte> before(std::size_t{w} * h * 4, std::byte{0x11});
    enum class Mode { staged, direct, queued };
    for (const Mode mode : {Mode::staged, Mode::direct, Mode::queued}) {
        SCOPED_TRACE(mode == Mode::staged ? "staged" : mode == Mode::direct ? "direct" : "queued");
        receiver.SetDirectReceive(mode == Mode::direct);
        // Until a few receives were refused: the overtaking thread may get
        // no core during some copies on a loaded machine.
        int refused = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int attempt = 0; refused < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
            spout_test::specify_texture(target, spout_test::kRgba8, w, h, before.data());
            const bool received = mode == Mode::queued ? receive_queued(receiver, target) == QueuedReceive::Delivered
                                                       : receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
            const auto now = spout_test::texture_bytes(target, spout_test::kRgba8, w, h);
            if (received) {
                EXPECT_TRUE(now == expected) << "attempt " << attempt;
            } else {
                ++refused;
                EXPECT_EQ(receiver.GetLastStatus(), SpoutStatus::FrameOvertaken);
                // A direct or queued receive has written the texture by then.
                // Any other leaves it as it was or holding one whole frame:
                // the straight copy it made first, overtaken, is covered by
                // the frame it kept from its last checked copy.
                if (mode == Mode::staged) {
                    EXPECT_TRUE(now == before || now == expected)
                        << "attempt " << attempt << ": a refused receive left a partial frame";
                }
            }
        }
        EXPECT_GT(refused, 0) << "no receive was overtaken: the test showed nothing";
    }
}

// Frames change while they are copied: every frame delivered is whole (its
// noise matches the number in its first pixel), numbers never go back, and
// the size change mid-stream reaches the receiver, which reallocates and
// carries on on the GPU path. Received as ReceiveTexture does, and as a
// compositor would with a queued receive: each frame begun into the texture
// not shown, finished later, with the caller's state kept across both.
TEST_F(GpuSharing, StreamIsNeverTornAndFollowsASizeChange) {
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued" : "ReceiveTexture");
        const std::string name = queued ? "gpu-queued-stream" : "gpu-stream";
        constexpr unsigned kSwitchAt = 60;
        Peer peer({"stream", name, "33", "17", std::to_string(kSwitchAt), "64", "48"});
        ASSERT_TRUE(peer.started());
        Spout receiver;
        receiver.SetReceiverName(name.c_str());
        std::array<std::unique_ptr<Texture>, 2> textures{std::make_unique<Texture>(), std::make_unique<Texture>()};
        for (auto& texture : textures) spout_test::bind_once(*texture);
        int turn = 0;
        std::uint32_t last = 0;
        int gpu_frames_after_switch = 0;
        const bool done = eventually([&] {
            Texture& target = *textures[turn];
            bool whole = false;
            if (queued) {
                const CallerState state;
                if (!receiver.BeginReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0)) return false;
                QueuedReceive progress = QueuedReceive::Pending;
                while (progress == QueuedReceive::Pending) progress = receiver.FinishReceiveTexture(1000);
                state.expect_unchanged();
                // Nothing is begun into a texture of another size.
                EXPECT_NE(progress, QueuedReceive::Error);
                whole = progress == QueuedReceive::Delivered;
                if (whole) {
                    EXPECT_EQ(receiver.FinishReceiveTexture(0), QueuedReceive::Nothing);
                }
            } else {
                whole = receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
            }
            const int w = static_cast<int>(receiver.GetSenderWidth());
            const int h = static_cast<int>(receiver.GetSenderHeight());
            if (spout_test::texture_level0(target, GL_TEXTURE_WIDTH) != w) {
                textures[turn] = std::make_unique<Texture>();  // sized by the next receive
                spout_test::bind_once(*textures[turn]);
                return false;
            }
            if (!whole) return false;
            const auto image = spout_test::texture_bytes(target, spout_test::kRgba8, w, h);
            const std::uint32_t frame = gpu_test::frame_number_of(image);
            EXPECT_TRUE(image == gpu_test::numbered_frame(frame, w, h)) << "frame " << frame;
            EXPECT_GE(frame, last);
            last = frame;
            turn = 1 - turn;
            if (w == 64 && receiver.GetGpuSharing()) ++gpu_frames_after_switch;
            return gpu_frames_after_switch >= 30;
        });
        EXPECT_TRUE(done) << "last frame " << last;
        EXPECT_GE(last, kSwitchAt);
    }
}

// A begun receive counts only once finished, only in its own context, and
// any other receive or a release drops it; a frame from shared memory is
// delivered by the begin itself.
TEST_F(GpuSharing, QueuedReceiveCountsOnceFinishedAndGoesWithOtherCalls) {
    const std::string name = "gpu-queued-edges";
    constexpr int w = 19, h = 7;
    const auto first = gpu_test::format_noise(spout_test::kRgba8, w, h, 51);
    const auto second = gpu_test::format_noise(spout_test::kRgba8, w, h, 52);
    Texture source;
    spout_test::specify_texture(source, spout_test::kRgba8, w, h, first.data());
    Spout sender;
    sender.SetSenderName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    // A receiver that has asked for the ring, and a frame that brings it.
    // (Its first receive may find no frame: once a receiver takes the ring,
    // the sender's frames have no pixels for a newcomer.)
    const auto receiver_on_the_ring = [&] {
        auto receiver = std::make_unique<Spout>();
        receiver->SetReceiverName(name.c_str());
        EXPECT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        receiver->ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
        EXPECT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        return receiver;
    };

    auto receiver = receiver_on_the_ring();
    EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Nothing);
    ASSERT_TRUE(receiver->BeginReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    ASSERT_TRUE(receiver->GetGpuSharing());
    EXPECT_TRUE(receiver->IsUpdated());
    {
        const GlContext other;
        EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Error);
        EXPECT_EQ(receiver->GetLastStatus(), SpoutStatus::NoContext);
    }
    context.make_current();
    QueuedReceive progress = QueuedReceive::Pending;
    while (progress == QueuedReceive::Pending) progress = receiver->FinishReceiveTexture(1000);
    EXPECT_EQ(progress, QueuedReceive::Delivered);
    EXPECT_FALSE(receiver->IsUpdated());
    EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Nothing);
    EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == first);

    std::vector<std::byte> pixels(std::size_t{w} * h * 4);
    const std::vector<std::pair<const char*, std::function<void(Spout&)>>> droppers{
        {"ReceiveTexture", [&](Spout& r) { r.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0); }},
        {"ReceiveImage",
         [&](Spout& r) {
             r.ReceiveImage(pixels.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst, nullptr);
         }},
        {"ReleaseReceiver", [](Spout& r) { r.ReleaseReceiver(); }},
    };
    for (const auto& [call, drop] : droppers) {
        SCOPED_TRACE(call);
        receiver = receiver_on_the_ring();
        ASSERT_TRUE(receiver->BeginReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        ASSERT_TRUE(receiver->GetGpuSharing());
        drop(*receiver);
        EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Nothing);
    }

    // Begun in a context that is then destroyed: a later context, which
    // may get the old one's address, finds nothing to finish, and the
    // library's cleanup sets no error there.
    {
        auto gone = std::make_unique<GlContext>();
        Spout other_receiver;
        other_receiver.SetReceiverName(name.c_str());
        Texture other_target;
        spout_test::bind_once(other_target);
        other_receiver.ReceiveTexture(other_target.id(), GL_TEXTURE_2D, false, 0);  // asks for the ring
        context.make_current();
        ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        gone->make_current();
        ASSERT_TRUE(other_receiver.BeginReceiveTexture(other_target.id(), GL_TEXTURE_2D, false, 0));
        ASSERT_TRUE(other_receiver.GetGpuSharing());
        gone.reset();
        const GlContext later;
        EXPECT_NE(other_receiver.FinishReceiveTexture(0), QueuedReceive::Delivered);
        other_receiver.ReleaseReceiver();
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
    context.make_current();

    ASSERT_TRUE(sender.SendImage(second.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst));
    ASSERT_TRUE(receiver->BeginReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_FALSE(receiver->IsUpdated());
    EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Delivered);
    EXPECT_EQ(receiver->FinishReceiveTexture(0), QueuedReceive::Nothing);
    EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == second);
}

using spout_test::open_descriptors;

// Mappings of the GPU memory that GPU sharing passes around (memfds on
// lavapipe; the frame segments are memfds too, told apart by their name).
std::size_t memfd_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/memfd:") != std::string::npos && line.find("spout-frames") == std::string::npos;
    }
    return count;
}

// A sender killed mid-stream: the receiver notices (false, no sender), and
// the ring it imported goes with it: no descriptor and no mapping is left.
TEST_F(GpuSharing, KilledSenderLeavesNoDescriptorOrMapping) {
    const std::string name = "gpu-killed";
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    // What the library keeps for the process (the registry, the hand-over
    // thread's wake-up) is counted before.
    ASSERT_TRUE(spout_test::keep_library_descriptors());
    const std::size_t fds_before = open_descriptors();
    const std::size_t maps_before = memfd_mappings();
    {
        Peer peer({"stream", name, "320", "240", "1000000", "1", "1"});
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(receive_on_path(receiver, target, true));
        EXPECT_GT(memfd_mappings(), maps_before);
        peer.kill();
    }
    EXPECT_TRUE(eventually([&] { return !receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0); }));
    EXPECT_FALSE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_EQ(receiver.GetSenderName(), nullptr);
    EXPECT_FALSE(receiver.GetGpuSharing());
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(memfd_mappings(), maps_before);
}

// A texture receiver on the GPU path and a memory receiver on one sender:
// the sender keeps writing pixels for the memory receiver, both get the
// frame exactly.
// eglTerminate unloads Mesa's OpenGL driver, and blocks that it keeps
// reachable from its own globals until the process ends would then show as
// leaks of an unnamed module; holding whatever driver is loaded keeps them
// reachable, so no leak report needs suppressing.
void keep_loaded_gl_drivers() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("_dri.so") != std::string::npos || name.find("libgallium") != std::string::npos) {
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            }
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers) (void)::dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// A receiver and a sender on the GPU path whose OpenGL context became
// unusable while still current (some toolkits release a context by
// terminating its display; the context stays current to the thread): later
// released or destroyed, they make no OpenGL call that libepoxy would have
// to look up, which it cannot without a usable context, and the process
// goes on.
TEST(GpuSharingLifetime, ObjectsThatOutliveTheirContextGoQuietly) {
    const std::string name = "gpu-outlived";
    constexpr int w = 16, h = 8;
    Peer peer({"send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), "3"});
    ASSERT_TRUE(peer.started());
    auto receiver = std::make_unique<Spout>();
    auto released = std::make_unique<Spout>();
    auto sender = std::make_unique<Spout>();
    const EGLDisplay display = spout_test::surfaceless_display();
    {
        GlContext context;
        {
            Texture target, source;
            spout_test::bind_once(target);
            spout_test::specify_texture(source, spout_test::kRgba8, w, h, nullptr);
            for (Spout* r : {receiver.get(), released.get()}) {
                r->SetReceiverName(name.c_str());
                ASSERT_TRUE(receive_on_path(*r, target, true));
            }
            sender->SetSenderName("gpu-outlived-sender");
            ASSERT_TRUE(sender->SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
        }
        keep_loaded_gl_drivers();
        eglTerminate(display);
        ASSERT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
        released->ReleaseReceiver();
        receiver.reset();
        sender->ReleaseSender();
        sender.reset();
        released.reset();
        GlContext::release_current();
        ASSERT_TRUE(eglInitialize(display, nullptr, nullptr)) << "the display, for the tests after this one";
    }
}

TEST_F(GpuSharing, GpuAndMemoryReceiversShareOneSender) {
    const std::string name = "gpu-and-memory";
    constexpr int w = 29, h = 13;
    Peer peer({"send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), "7"});
    ASSERT_TRUE(peer.started());
    const auto expected = gpu_test::format_noise(spout_test::kRgba8, w, h, 7);
    Spout gpu_receiver, memory_receiver;
    gpu_receiver.SetReceiverName(name.c_str());
    memory_receiver.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(receive_on_path(gpu_receiver, target, true));
    std::vector<std::byte> image(expected.size());
    // Rows bottom first, as the texture holds them.
    const auto receive_image = [&] {
        return memory_receiver.ReceiveImage(image.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst,
                                            nullptr);
    };
    ASSERT_TRUE(eventually(receive_image));
    EXPECT_TRUE(image == expected);
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(eventually([&] { return gpu_receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0); }));
        EXPECT_TRUE(gpu_receiver.GetGpuSharing());
        EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == expected);
        ASSERT_TRUE(eventually(receive_image));
        EXPECT_TRUE(image == expected);
    }
}

// The receiver's first frame on the GPU path can turn out to be one the
// sender published from memory, so that the call takes the pixel path after
// importing the ring: the frame still lands in the caller's texture, not in
// one of the ring's. Sender and receiver share this process and context, so
// the order of sends and receives, and with it the path, is fixed.
TEST_F(GpuSharing, FrameFromMemoryRightAfterTheRingArrivesReachesTheCallersTexture) {
    const std::string name = "gpu-ring-then-memory";
    constexpr int w = 19, h = 7;
    const auto first = gpu_test::format_noise(spout_test::kRgba8, w, h, 31);
    const auto second = gpu_test::format_noise(spout_test::kRgba8, w, h, 32);
    Texture source;
    spout_test::specify_texture(source, spout_test::kRgba8, w, h, first.data());
    Spout sender, receiver;
    sender.SetSenderName(name.c_str());
    receiver.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);

    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
    ASSERT_TRUE(sender_offers_gpu(name)) << "the GPU path must be there for this case";
    // Asks for the ring; the answer comes with the next texture frame.
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    ASSERT_FALSE(receiver.GetGpuSharing());
    ASSERT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == first);
    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
    ASSERT_TRUE(sender.SendImage(second.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst));

    const CallerState state;
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    state.expect_unchanged();
    EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == second);
    // And the ring serves the next texture frame.
    ASSERT_TRUE(sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0));
    ASSERT_TRUE(receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
    EXPECT_TRUE(receiver.GetGpuSharing());
    EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == first);
}

// A sender that drops its ring (GPU sharing turned off for one frame) makes
// a new one for the same frames, in the same segment: a receiver that
// imported the old ring copies the new ring's frames, never the old ring's
// last one.
TEST_F(GpuSharing, AReceiverOfADroppedRingNeverCopiesItsLastFrame) {
    const std::string name = "gpu-ring-again";
    constexpr int w = 19, h = 7;
    const auto first = gpu_test::format_noise(spout_test::kRgba8, w, h, 41);
    const auto second = gpu_test::format_noise(spout_test::kRgba8, w, h, 42);
    Texture before, after;
    spout_test::specify_texture(before, spout_test::kRgba8, w, h, first.data());
    spout_test::specify_texture(after, spout_test::kRgba8, w, h, second.data());
    Spout sender, receiver;
    sender.SetSenderName(name.c_str());
    receiver.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    const auto send_until_received_on_gpu = [&](const Texture& source) {
        return eventually([&] {
            return sender.SendTexture(source.id(), GL_TEXTURE_2D, w, h, false, 0) &&
                   receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0) && receiver.GetGpuSharing();
        });
    };
    ASSERT_TRUE(send_until_received_on_gpu(before));
    ASSERT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == first);

    ::setenv("SPOUT_GPU_SHARING", "0", 1);
    const bool sent_without_ring = sender.SendTexture(before.id(), GL_TEXTURE_2D, w, h, false, 0);
    ::unsetenv("SPOUT_GPU_SHARING");
    ASSERT_TRUE(sent_without_ring);

    ASSERT_TRUE(send_until_received_on_gpu(after));
    EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == second);
}

// An RGBA8 frame into immutable textures of RGBA8 and of its sRGB twin (as
// OBS's 8-bit textures are), staged or direct, kept or flipped: the bytes
// arrive unchanged, never encoded or decoded on the way.
TEST_F(GpuSharing, FramesReachTheSrgbTwinUnchangedStagedOrDirect) {
    constexpr int w = 29, h = 13;
    const std::size_t row = std::size_t{w} * 4;
    const std::string name = "gpu-srgb-twin";
    Peer peer({"send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), "17"});
    ASSERT_TRUE(peer.started());
    const auto expected = gpu_test::format_noise(spout_test::kRgba8, w, h, 17);
    for (const ClientFormat* format : {&gpu_test::kGpuFormats[0], &gpu_test::kGpuFormats[1]}) {
        for (const bool direct : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << "0x" << format->internal_format << (direct ? ", direct" : ""));
            Spout receiver;
            receiver.SetReceiverName(name.c_str());
            receiver.SetDirectReceive(direct);
            Texture target;
            glBindTexture(GL_TEXTURE_2D, target.id());
            glTexStorage2D(GL_TEXTURE_2D, 1, format->internal_format, w, h);
            glBindTexture(GL_TEXTURE_2D, 0);
            ASSERT_TRUE(receive_on_path(receiver, target, true));
            EXPECT_TRUE(spout_test::texture_bytes(target, *format, w, h) == expected);
            ASSERT_TRUE(eventually([&] { return receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, true, 0); }));
            EXPECT_TRUE(spout_test::texture_bytes(target, *format, w, h) == spout_test::rows_reversed(expected, row));
            EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
        }
    }
}

GLint texture_parameter(const Texture& texture, GLenum parameter) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glGetTexParameteriv(GL_TEXTURE_2D, parameter, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
}

// However the application made its texture, a frame arrives in it exactly,
// received staged, direct or queued, and leaves a sender's texture of each
// kind exactly: a copy that suits only some kinds (glCopyImageSubData
// refuses an incomplete texture or an unsized format) would leave a texture
// with its old texels and a GL error. The texture's own parameters stay as
// they were.
TEST_F(GpuSharing, EveryKindOfTextureTakesAndGivesTheFrameExactly) {
    using gpu_test::kTextureKinds;
    constexpr int w = 41, h = 17;
    enum class Mode { staged, direct, queued };
    const auto receive = [](Spout& receiver, const Texture& target, Mode mode) {
        if (mode != Mode::queued) return receive_on_path(receiver, target, true);
        return eventually(
            [&] { return receive_queued(receiver, target) == QueuedReceive::Delivered && receiver.GetGpuSharing(); });
    };
    for (std::size_t sender_kind = 0; sender_kind < std::size(kTextureKinds); ++sender_kind) {
        const std::string name = "gpu-texture-kind-" + std::to_string(sender_kind);
        const unsigned seed = 60 + static_cast<unsigned>(sender_kind);
        Peer peer(
            {"send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), std::to_string(seed)},
            {"GPU_SHARING_PEER_TEXTURE=" + std::to_string(sender_kind)});
        ASSERT_TRUE(peer.started());
        const auto expected = gpu_test::format_noise(spout_test::kRgba8, w, h, seed);
        // Every kind of receiving texture for the first sender; one for the
        // others, whose own kind is what they test.
        const std::size_t receiver_kinds = sender_kind == 0 ? std::size(kTextureKinds) : 1;
        for (std::size_t k = 0; k < receiver_kinds; ++k) {
            const gpu_test::TextureKind& kind = kTextureKinds[k];
            for (const Mode mode : {Mode::staged, Mode::direct, Mode::queued}) {
                SCOPED_TRACE(testing::Message() << "sender's texture " << kTextureKinds[sender_kind].name
                                                << ", receiver's " << kind.name << ", mode " << static_cast<int>(mode));
                Spout receiver;
                receiver.SetReceiverName(name.c_str());
                receiver.SetDirectReceive(mode == Mode::direct);
                Texture target;
                gpu_test::make_texture(target, kind, w, h, nullptr);
                const GLint min_filter = texture_parameter(target, GL_TEXTURE_MIN_FILTER);
                const GLint max_level = texture_parameter(target, GL_TEXTURE_MAX_LEVEL);
                {
                    CallerState state;
                    ASSERT_TRUE(receive(receiver, target, mode));
                    state.expect_unchanged();
                }
                EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) == expected);
                EXPECT_EQ(texture_parameter(target, GL_TEXTURE_MIN_FILTER), min_filter);
                EXPECT_EQ(texture_parameter(target, GL_TEXTURE_MAX_LEVEL), max_level);
                EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
            }
        }
    }
}

// Senders and receivers that invert, in every pairing: the ring keeps the
// sender's row order, so each side flips only when the orders differ. Every
// texture receiver gets its rows as asked on the GPU path, and a memory
// receiver beside it gets the frame bottom row first, whatever the ring holds.
TEST_F(GpuSharing, EveryPairingOfRowOrdersArrivesAsAsked) {
    constexpr int w = 23, h = 11;
    const std::size_t row = std::size_t{w} * 4;
    for (const bool sender_inverts : {false, true}) {
        SCOPED_TRACE(sender_inverts ? "sender inverts" : "sender keeps its rows");
        const std::string name = std::string("gpu-rows-") + (sender_inverts ? "inverted" : "kept");
        std::vector<std::string> args{
            "send", name, peer_format(spout_test::kRgba8), std::to_string(w), std::to_string(h), "11"};
        if (sender_inverts) args.emplace_back("invert");
        Peer peer(args);
        ASSERT_TRUE(peer.started());
        const auto source = gpu_test::format_noise(spout_test::kRgba8, w, h, 11);
        const auto frame = sender_inverts ? spout_test::rows_reversed(source, row) : source;
        Spout receiver, memory_receiver;
        receiver.SetReceiverName(name.c_str());
        memory_receiver.SetReceiverName(name.c_str());
        Texture target;
        spout_test::bind_once(target);
        ASSERT_TRUE(receive_on_path(receiver, target, true));
        // Staged and direct copies out of the ring flip alike.
        for (const bool direct : {false, true}) {
            receiver.SetDirectReceive(direct);
            for (const bool receiver_inverts : {false, true, false}) {
                SCOPED_TRACE(testing::Message() << (receiver_inverts ? "receiver inverts" : "receiver keeps the rows")
                                                << (direct ? ", direct" : ""));
                ASSERT_TRUE(eventually(
                    [&] { return receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, receiver_inverts, 0); }));
                EXPECT_TRUE(receiver.GetGpuSharing());
                EXPECT_TRUE(spout_test::texture_bytes(target, spout_test::kRgba8, w, h) ==
                            (receiver_inverts ? spout_test::rows_reversed(frame, row) : frame));
            }
        }
        std::vector<std::byte> image(frame.size());
        ASSERT_TRUE(eventually([&] {
            return memory_receiver.ReceiveImage(image.data(), w, h, PixelLayout::RGBA8, w * 4, RowOrder::BottomFirst,
                                                nullptr);
        }));
        EXPECT_TRUE(image == frame);
    }
}

// Every way of falling back delivers the same pixels through shared memory:
// the switch on either side, and a receiver on another device (a UUID that
// does not match, through the test hook).
TEST_F(GpuSharing, FallbackDeliversTheSamePixels) {
    struct Case {
        const char* what;
        std::vector<std::string> sender_env;
        bool receiver_switched_off;
        bool uuid_mismatch;
        bool sender_offers;
    };
    const Case cases[] = {
        {"sender SPOUT_GPU_SHARING=0", {"SPOUT_GPU_SHARING=0"}, false, false, false},
        {"receiver SPOUT_GPU_SHARING=0", {}, true, false, true},
        {"receiver on another device", {}, false, true, true},
    };
    constexpr int w = 21, h = 9;
    unsigned seed = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("gpu-fallback-") + std::to_string(++seed);
        Peer peer({"send", name, peer_format(gpu_test::kGpuFormats[2]), std::to_string(w), std::to_string(h),
                   std::to_string(seed)},
                  c.sender_env);
        ASSERT_TRUE(peer.started());
        if (c.receiver_switched_off) ::setenv("SPOUT_GPU_SHARING", "0", 1);
        spout::gpu::testing::set_receiver_uuid_mismatch(c.uuid_mismatch);
        Spout receiver;
        receiver.SetReceiverName(name.c_str());
        Texture target;
        spout_test::bind_once(target);
        const bool received = receive_on_path(receiver, target, false);
        // A few more, so that a receiver that would switch to the GPU path
        // late is caught.
        for (int i = 0; received && i < 20; ++i) {
            receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0);
            EXPECT_FALSE(receiver.GetGpuSharing());
            pause_briefly();
        }
        ::unsetenv("SPOUT_GPU_SHARING");
        spout::gpu::testing::set_receiver_uuid_mismatch(false);
        ASSERT_TRUE(received);
        EXPECT_EQ(sender_offers_gpu(name), c.sender_offers);
        // A receiver says why it passed over a ring on offer.
        EXPECT_EQ(std::string(receiver.GetGpuSharingRefusal()).empty(), !c.sender_offers);
        EXPECT_TRUE(spout_test::texture_bytes(target, gpu_test::kGpuFormats[2], w, h) ==
                    gpu_test::format_noise(gpu_test::kGpuFormats[2], w, h, seed));
    }
}

// While one texture receiver holds the ring, the sender writes no pixels:
// a receiver that joins then finds its newest frame on the GPU only, and its
// very first receive must still deliver it. Two receivers in processes of
// their own join at the same moment, again and again.
TEST_F(GpuSharing, ReceiversJoiningAWatchedSenderGetTheirFirstFrame) {
    const std::string name = "gpu-joining";
    constexpr int w = 40, h = 24;
    const std::string format = peer_format(spout_test::kRgba8);
    Peer sender({"send", name, format, std::to_string(w), std::to_string(h), "61"});
    ASSERT_TRUE(sender.started());
    Spout watching;
    watching.SetReceiverName(name.c_str());
    Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(receive_on_path(watching, target, true));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Time enough for both to make their contexts on a loaded machine.
        const long long start_ns = (now.tv_sec + 2) * 1'000'000'000LL + now.tv_nsec;
        std::vector<std::unique_ptr<Peer>> joining;
        for (int i = 0; i < 2; ++i) {
            joining.push_back(std::make_unique<Peer>(std::vector<std::string>{
                "receive", name, format, std::to_string(w), std::to_string(h), "61", std::to_string(start_ns)}));
            ASSERT_TRUE(joining.back()->started());
        }
        for (auto& receiver : joining) EXPECT_EQ(receiver->wait(), 0) << "4: the first receive failed";
        // The watching receiver is still on the GPU path throughout.
        ASSERT_TRUE(watching.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0));
        EXPECT_TRUE(watching.GetGpuSharing());
    }
}

}  // namespace
