// A receiver waiting for its sender's next frame without polling: it blocks
// on the segment's frame word (a shared futex) and wakes when the sender
// publishes, withdraws or moves to a new segment, when the wait is cancelled
// from another thread, or when its timeout passes. A sender that dies without
// a word is noticed between bounded slices of the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shm/receiver_channel.h"

namespace spout::shm {

// Cancels a wait from any thread. A request made while no wait runs is kept
// for the next wait, which then returns at once: a cancel that races the
// start of a wait is never lost.
class WaitCancel {
public:
    void request();
    // Consumes a pending request.
    bool take();
    bool pending() const;

    // For the waiter: the private futex word request() changes and wakes,
    // and the shared word it blocks on meanwhile (null when none), which
    // request() wakes too for kernels without futex_waitv.
    const std::uint32_t* word() const { return &requested_; }
    void park(const std::uint32_t* shared_word) { parked_on_.store(shared_word, std::memory_order_seq_cst); }

private:
    alignas(4) std::uint32_t requested_ = 0;  // private futex word; atomic
    std::atomic<const std::uint32_t*> parked_on_{nullptr};
};

enum class WaitOutcome {
    new_frame,  // a frame other than `last` is the newest: receive it
    timed_out,
    sender_gone,  // the connected sender withdrew or its process ended
    cancelled,
    failed,  // the segment could not be mapped for waiting
};

// The frame a receiver last took; {0, 0} when none. A publish time of
// kAnyPublishTime compares frame numbers only.
inline constexpr std::int64_t kAnyPublishTime = INT64_MIN;
struct FrameStamp {
    std::uint64_t frame_number = 0;
    std::int64_t publish_time_ns = 0;
    friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// Waits until the channel's sender has a newest frame other than `last`.
// sender_gone when the sender connected at the start, or during the wait,
// went away; with none connected at the start it waits for one to appear
// (looking at the registry between slices). Each value read from the segment is
// untrusted: none can make this return later than `timeout`, only earlier.
WaitOutcome wait_for_frame(ReceiverChannel& channel, const FrameStamp& last, std::chrono::nanoseconds timeout,
                           WaitCancel& cancel);

}  // namespace spout::shm
