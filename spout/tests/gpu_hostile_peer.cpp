// A hostile sender for the GPU path's tests: a process of the receiver's own
// user that registers as a sender, offers a GPU ring on the receiver's device
// and points the offer at a socket of its own, from which it answers every
// ring request with something a receiver must refuse. Its frames' pixels are
// always written, so that a receiver that refuses still gets every frame.
// Memory it hands over starts as a copy of a ring image the driver really
// exported (the driver writes a header of its own into it), so that only
// what the case changes stands between it and an import.
//
//   gpu_hostile_peer NAME KIND
//       sends 64x64 RGBA8 frames of noise seeded 77 until killed; KIND is what
//       its ring answer holds:
//         fifo       pipes (FIFOs) for descriptors, held open for 10 s
//         socket     blocking stream sockets, likewise
//         truncated  unsealed memfds of a fitting size, cut to nothing as
//                    soon as the receiver says it imported them
//         file       files on disk (not memfds) of a fitting size
//         small      sealed memfds of 4096 bytes, declared as such (the
//                    image needs 16384)
//         count      one descriptor fewer than the ring has images
//         huge       sealed memfds that fit, one declared as 2^62 bytes
//         understated  sealed memfds that fit, declared as 4096 bytes
//         reserved   sealed memfds that fit, with a field that must be 0 set
//         faithful   sealed memfds that fit, every field right: the control
//         silent     no answer at all, and frames on the ring only (their
//                    pixels marked unwritten)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "gl_test_context.h"
#include "gpu/gl/gl_memory.h"
#include "gpu/ring/descriptor_socket.h"
#include "gpu/ring/ring_formats.h"
#include "gpu/ring/vulkan_device.h"
#include "raw_socket.h"
#include "shm/gpu_area.h"
#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/segment_handover.h"
#include "shm/sender_channel.h"

namespace {

using spout::base::UniqueFd;

constexpr int kSize = 64;
constexpr unsigned kSeed = 77;
constexpr std::uint64_t kImageBytes = std::uint64_t{kSize} * kSize * 4;
constexpr std::int64_t kHoldNs = 10'000'000'000;

// A ring image as the driver exported it: the whole content of its memory,
// and the size its import is to be told.
struct Exported {
    std::vector<std::byte> bytes;
    std::uint64_t memory_size = 0;
};

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::optional<Exported> export_one(const spout::gpu::DeviceIds& ids) {
    const auto device = spout::gpu::VulkanDevice::matching(ids);
    if (!device) return std::nullopt;
    auto image = device->export_image(GL_RGBA8, kSize, kSize);
    struct stat status {};
    if (!image || fstat(image->memory_fd.get(), &status) != 0) return std::nullopt;
    Exported exported{std::vector<std::byte>(static_cast<std::size_t>(status.st_size)), image->memory_size};
    if (pread(image->memory_fd.get(), exported.bytes.data(), exported.bytes.size(), 0) !=
        static_cast<ssize_t>(exported.bytes.size())) {
        return std::nullopt;
    }
    return exported;
}

// `bytes` in a memfd (sealed against any change of size, or not), or in a
// file on disk.
UniqueFd memory_with(const std::vector<std::byte>& bytes, const char* where) {
    const std::string kind = where;
    UniqueFd fd(kind == "file"
                    ? open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                    : memfd_create("hostile-ring", MFD_CLOEXEC | (kind == "sealed" ? MFD_ALLOW_SEALING : 0)));
    if (!fd.valid() || pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    if (kind == "sealed" && fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return {};
    return fd;
}

class HostileRing {
public:
    HostileRing(std::string kind, Exported exported) : kind_(std::move(kind)), exported_(std::move(exported)) {}

    // In the user's private place, as every sender's ring socket is: the
    // only place a receiver connects to (the offer names an entry there), so
    // the peer is reached exactly as a real sender is, and each case is
    // refused for what it hands over, not for where it listens.
    bool listen() {
        char name[32];
        std::snprintf(name, sizeof name, "hostile%09x.ring", static_cast<unsigned>(getpid()));
        spout::shm::Outcome why;
        auto listener = spout::shm::PlacedListener::make(name, 16, why);
        if (!listener) {
            std::fprintf(stderr, "gpu_hostile_peer: %s\n", why.detail.c_str());
            return false;
        }
        listener_ = std::move(*listener);
        name_ = name;
        return true;
    }
    const std::string& name() const { return name_; }

    // Answers what the receivers said since the last frame; never blocks.
    void serve(const spout::shm::SegmentLayout& layout) {
        for (;;) {
            UniqueFd peer(accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!peer.valid()) break;
            peers_.push_back(std::move(peer));
        }
        for (UniqueFd& peer : peers_) {
            spout::gpu::NeedMessage need{};
            while (recv(peer.get(), &need, sizeof need, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof need)) {
                if (need.need == static_cast<std::uint32_t>(spout::gpu::ReceiverNeed::gpu_wanted) &&
                    kind_ != "silent") {
                    answer(peer.get(), layout);
                } else if (need.need == static_cast<std::uint32_t>(spout::gpu::ReceiverNeed::gpu_ready) &&
                           kind_ == "truncated") {
                    // Imported: now the memory goes from under the mapping.
                    for (UniqueFd& fd : handed_) (void)!ftruncate(fd.get(), 0);
                }
            }
        }
        // Whatever a receiver blocks on is let go in the end.
        if (!held_.empty() && now_ns() - held_since_ > kHoldNs) held_.clear();
    }

private:
    void answer(int peer, const spout::shm::SegmentLayout& layout) {
        const std::uint32_t slots = layout.slot_count;
        spout::gpu::RingMessage message{};
        message.type = spout::gpu::kRingMessage;
        message.slot_count = slots;
        message.segment_id = layout.segment_id;
        message.width = layout.geometry.width;
        message.height = layout.geometry.height;
        message.format = layout.geometry.gl_internal_format;
        handed_.clear();
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            message.memory_size[slot] = exported_.memory_size;
            if (kind_ == "fifo") {
                int ends[2];
                if (pipe2(ends, O_CLOEXEC) != 0) return;
                handed_.emplace_back(ends[0]);
                held_.emplace_back(ends[1]);
            } else if (kind_ == "socket") {
                int ends[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
                handed_.emplace_back(ends[0]);
                held_.emplace_back(ends[1]);
            } else if (kind_ == "small") {
                // The first page only, the driver's header as it was.
                const std::vector<std::byte> small(exported_.bytes.begin(), exported_.bytes.begin() + 4096);
                handed_.push_back(memory_with(small, "sealed"));
                message.memory_size[slot] = 4096;
            } else {
                handed_.push_back(memory_with(exported_.bytes, kind_ == "truncated" ? "unsealed"
                                                               : kind_ == "file"    ? "file"
                                                                                    : "sealed"));
            }
        }
        held_since_ = now_ns();
        if (kind_ == "count") handed_.pop_back();
        if (kind_ == "huge") message.memory_size[0] = std::uint64_t{1} << 62;
        if (kind_ == "understated") {
            for (std::uint32_t slot = 0; slot < slots; ++slot) message.memory_size[slot] = 4096;
        }
        if (kind_ == "reserved") message.reserved0 = 1;
        std::vector<int> fds;
        for (const UniqueFd& fd : handed_) fds.push_back(fd.get());
        static_assert(spout::shm::layout::kMaxSlotCount <= spout_test::kMaxRawDescriptors);
        (void)spout_test::send_with_descriptors(peer, &message, sizeof message, fds, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    std::string kind_;
    Exported exported_;
    spout::shm::PlacedListener listener_;
    std::string name_;  // inside the private place
    std::vector<UniqueFd> peers_;
    std::vector<UniqueFd> handed_;  // the latest answer's descriptors
    std::vector<UniqueFd> held_;    // the other ends of pipes and sockets
    std::int64_t held_since_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: see the comment at the top of gpu_hostile_peer.cpp\n");
        return 1;
    }
    // A test process that dies (of what this peer hands it, on a library
    // without the checks) takes this peer along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only for the device's identity, which the offer must name for a
    // receiver on this machine to take it.
    spout_test::GlContext context;
    const auto ids = spout::gpu::context_device_ids();
    if (!ids) return 2;
    auto exported = export_one(*ids);
    if (!exported || exported->bytes.size() < 4096) return 2;
    HostileRing ring(argv[2], std::move(*exported));
    if (!ring.listen()) return 3;
    const auto image = spout_test::noise_bytes(kImageBytes, kSeed);
    const spout::shm::FrameGeometry geometry{kSize, kSize, GL_RGBA8, 4};
    spout::shm::SenderChannel channel(argv[1]);
    std::uint64_t offered_segment = 0;
    for (;;) {
        std::byte* pixels = channel.begin_frame(geometry);
        if (!pixels) return 4;
        const spout::shm::SegmentLayout* layout = channel.segment_layout();
        const auto slot = channel.slot_in_progress();
        if (!layout || !slot) return 5;
        std::memcpy(pixels, image.data(), image.size());
        if (offered_segment != layout->segment_id) {
            spout::shm::GpuOffer offer;
            offer.ring_slots = layout->slot_count;
            offer.vk_format = spout::gpu::vulkan_format_for(GL_RGBA8);
            offer.device_uuid = ids->device;
            offer.driver_uuid = ids->driver;
            offer.socket_name = ring.name();
            spout::shm::publish_gpu_offer(channel.segment_image(), offer);
            offered_segment = layout->segment_id;
        }
        spout::shm::mark_slot_pixels(channel.segment_image(), *layout, *slot, std::strcmp(argv[2], "silent") != 0);
        spout::shm::mark_slot_ring(channel.segment_image(), *layout, *slot, true);
        channel.commit_frame();
        ring.serve(*layout);
        const timespec two_ms{0, 2'000'000};
        nanosleep(&two_ms, nullptr);
    }
}
