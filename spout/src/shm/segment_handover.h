// How a receiver gets a sender's frame segment: never by a path that the
// registry names (an entry's pid and descriptor number could name any
// process's descriptor), but from the sender itself, over a Unix socket the
// sender binds in the user's private place (private_place.h) under the
// segment's id. Nobody else can connect there; the receiver checks that the
// process behind the socket is of this user (and the entry's process, where
// both see the same PID namespace), then receives two descriptors
// (SCM_RIGHTS): a read-only description of the segment's memfd, and one of
// its control object (segment_control.h), and checks them like any other
// handed-over descriptor before mapping them (frame_segment.h).
//
// The sender answers from a thread of its own, so that an idle sender (no
// send for a long time) still does. The thread waits in poll() only; for
// each connection it checks the peer, sends one message that always fits
// an empty socket, and closes: no peer is ever waited for or kept. It stops
// once the process offers no segment any more. A receiver waits for the
// answer kHandoverWait at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "shm/outcome.h"

namespace spout::shm {

using base::UniqueFd;

// What crosses the socket, with the descriptors. Version 2: two of them,
// the segment's and its control object's, in that order.
struct HandoverMessage {
    std::uint32_t magic;    // kHandoverMagic
    std::uint32_t version;  // kHandoverVersion
    std::uint64_t segment_id;
    std::uint64_t inode;
};
inline constexpr std::uint32_t kHandoverMagic = 0x4847'5356;  // "VSGH" little-endian
inline constexpr std::uint32_t kHandoverVersion = 2;
inline constexpr std::chrono::milliseconds kHandoverWait{100};

// "<16 hex digits of the id>.seg": the socket's name inside the place.
std::string handover_name(std::uint64_t segment_id);

// A listening SOCK_SEQPACKET socket (non-blocking) at `name` inside the
// private place; the name is given only once it listens. Its path is
// removed when the returned object goes (by the process that made it).
class PlacedListener {
public:
    static std::optional<PlacedListener> make(const std::string& name, int backlog, Outcome& outcome);
    PlacedListener() = default;
    PlacedListener(PlacedListener&& other) noexcept { *this = std::move(other); }
    PlacedListener& operator=(PlacedListener&& other) noexcept;
    ~PlacedListener();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

private:
    UniqueFd fd_;
    std::string path_;
    pid_t creator_ = 0;
};

// The sender's side: while it lives, `memfd` (sealed, the sender's own) and
// `control_fd` (its control object) are handed to every receiver of this
// user that asks for `segment_id`.
class SegmentOffer {
public:
    static std::unique_ptr<SegmentOffer> make(int memfd, int control_fd, std::uint64_t segment_id, std::uint64_t inode,
                                              Outcome& outcome);
    ~SegmentOffer();
    SegmentOffer(const SegmentOffer&) = delete;
    SegmentOffer& operator=(const SegmentOffer&) = delete;

    const std::string& path() const { return path_; }
    // The sender replaced the segment with a new one: receivers that read
    // the entry just before still get this one for 250 ms (then see it
    // closed and look again), rather than nothing; a process keeps at most
    // 16 such, and 128 MiB of them (but always the latest).
    void linger() { linger_ = true; }

private:
    SegmentOffer() = default;
    std::uint64_t segment_id_ = 0;
    std::string path_;
    pid_t creator_ = 0;  // a forked child neither unlinks nor withdraws its parent's offer
    bool linger_ = false;
};

// The receiver's side: the descriptors the sender of `segment_id` hands
// over, after checking who answered; both invalid, with the reason in
// `outcome`, when no sender of this user answers in time. `owner_pid` is the
// entry's pid (as the sender sees itself).
struct HandedSegment {
    UniqueFd frames;
    UniqueFd control;
};
HandedSegment fetch_segment(std::uint64_t segment_id, std::int32_t owner_pid, const std::string& sender_name,
                            Outcome& outcome);

// A non-blocking connection to `name` inside the private place; invalid,
// with errno set, when there is no place or nobody listens there.
UniqueFd connect_in_place(const std::string& name);

// Whether the process behind a connected Unix socket may be the entry's
// `owner_pid` of this user: the same uid always; the same pid where the
// kernel can tell (the peer's pid is 0 when its PID namespace is not ours
// or one below; where ours is above its own, its innermost pid must match).
bool peer_may_be(int socket_fd, std::int32_t owner_pid);

}  // namespace spout::shm
