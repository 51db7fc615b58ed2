// Handing the GPU ring's memory descriptors from a sender to its receivers:
// a SOCK_SEQPACKET Unix socket under a random name in the user's private
// place (shm/private_place.h), a 0700 directory, so that no other user's
// process can connect, let alone fill its queue; every peer is checked with
// SO_PEERCRED too. Nothing here ever blocks: the sender serves its socket
// from inside its send calls, and a receiver polls for its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "shm/layout.h"
#include "shm/segment_handover.h"

namespace spout::gpu {

// What a receiver tells the sender; sent again whenever it changes.
enum class ReceiverNeed : std::uint32_t {
    pixels = 1,      // reads the slots' pixels (memory receiver, or no import possible)
    gpu_wanted = 2,  // asks for the ring's descriptors; still reads pixels meanwhile
    gpu_ready = 3,   // imported the ring: needs no pixels any more
};

struct NeedMessage {
    std::uint32_t type;  // kNeedMessage
    std::uint32_t need;  // ReceiverNeed
    std::uint64_t segment_id;
};

// The ring of one geometry; its descriptors ride along as SCM_RIGHTS, one
// per slot, in slot order.
struct RingMessage {
    std::uint32_t type;  // kRingMessage
    std::uint32_t slot_count;
    std::uint64_t segment_id;
    std::uint32_t width;
    std::uint32_t height;
    // The library's format code (image/image_formats.h). Its values are
    // those of OpenGL's internal formats, so the bytes are what peers of
    // this version have always sent under the name gl_internal_format.
    std::uint32_t format;
    std::uint32_t dedicated;  // 0 or 1
    // 0 or 1: the images hold each frame with its top row first (the order of
    // a sender that inverts), so that a receiver that inverts too copies
    // without flipping. A flip is a shader pass on some drivers, a copy not.
    std::uint32_t rows_top_first;
    std::uint32_t reserved0;  // 0
    std::uint64_t memory_size[shm::layout::kMaxSlotCount];
};

// The wire: peers of this version read these bytes where they always were.
static_assert(offsetof(RingMessage, format) == 24 && offsetof(RingMessage, memory_size) == 40);
static_assert(sizeof(RingMessage) == 40 + 8 * shm::layout::kMaxSlotCount);

inline constexpr std::uint32_t kNeedMessage = 0x4e454544;  // "NEED"
inline constexpr std::uint32_t kRingMessage = 0x52494e47;  // "RING"

// The sender's end.
class RingServer {
public:
    // Listening, or nothing when no socket can be had.
    static std::optional<RingServer> listen();

    const std::string& name() const { return name_; }

    // Accepts waiting receivers (same user only), reads what they said and
    // answers ring requests with `ring` and `fds`; drops peers that closed
    // or misbehave. Never blocks.
    void serve(const RingMessage& ring, const std::vector<int>& fds);

    // After serve(): whether any receiver may read the slots' pixels. True
    // also with no receiver at all, so that one arriving later (or a reader
    // that does not use the socket) finds the newest frame at once.
    bool pixels_needed() const;
    std::size_t gpu_receivers() const;

private:
    struct Peer {
        base::UniqueFd fd;
        ReceiverNeed need = ReceiverNeed::pixels;
    };
    shm::PlacedListener listener_;
    std::string name_;  // inside the private place
    std::vector<Peer> peers_;
};

// A receiver's end.
class RingClient {
public:
    // Connects to the sender's socket `name` (a name inside the private
    // place, checked before use) and checks that the process behind it may be
    // `sender_pid` of this user; nothing otherwise.
    static std::optional<RingClient> connect(const std::string& name, std::int32_t sender_pid);

    // False when the sender is gone or the socket failed.
    bool tell(ReceiverNeed need, std::uint64_t segment_id);
    // A ring message with its descriptors if one has arrived; `closed` is set
    // when the sender closed the socket or sent something malformed.
    struct Ring {
        RingMessage message;
        std::vector<base::UniqueFd> fds;
    };
    std::optional<Ring> poll(bool& closed);
    // Waits up to `timeout_ms` for something to read (an answer, or the
    // sender closing); false when nothing came.
    bool wait_for_answer(int timeout_ms) const;
    // Whether the sender closed its end: it dropped the ring this link
    // imported (it closes the socket before any frame goes into a ring made
    // since), or it is gone. Never blocks.
    bool sender_closed() const;

private:
    base::UniqueFd fd_;
};

}  // namespace spout::gpu
