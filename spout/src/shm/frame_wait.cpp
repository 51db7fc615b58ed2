#include "shm/frame_wait.h"

#include <atomic>
#include <optional>
#include <thread>

#include "base/atomic_field.h"
#include "base/futex.h"
#include "shm/segment_control.h"

namespace spout::shm {

using base::atomic_load;
using base::atomic_store;
using base::futex_wait_any;
using base::futex_wake_private;
using base::futex_wake_shared;
using base::FutexExpect;
using base::FutexWait;

using Clock = std::chrono::steady_clock;

namespace {

// Between two slices the waiter checks that the sender's process still runs
// and that the registry still names the same segment: a SIGKILLed sender is
// noticed within one slice.
constexpr std::chrono::milliseconds kSlice{20};
// A frame word that keeps changing without a new frame (only a misbehaving
// peer writes it so) would turn the wait into a spin: after this many such
// returns in a row the waiter sleeps a little between looks.
constexpr int kSpinsBeforeBackoff = 64;
constexpr std::chrono::milliseconds kBackoff{1};
// How long a waiter that could not count itself sleeps before looking again.
constexpr std::chrono::milliseconds kUncountedSlice{1};

std::optional<FrameStamp> newest_stamp(const ReceiverChannel& channel) {
    const auto read = channel.begin_read();
    if (!read) return std::nullopt;
    // A slot rewritten while being looked at held a frame newer than any
    // the caller can have taken: report something that is not `last`.
    if (!channel.end_read(*read)) return FrameStamp{~std::uint64_t{0}, -1};
    return FrameStamp{read->frame_number, read->publish_time_ns};
}

bool has_new_frame(const ReceiverChannel& channel, const FrameStamp& last) {
    const auto stamp = newest_stamp(channel);
    if (!stamp) return false;
    if (last.publish_time_ns == kAnyPublishTime) return stamp->frame_number != last.frame_number;
    return *stamp != last;
}

}  // namespace

namespace {

// Parks the word a waiter blocks on with its WaitCancel for the scope of one
// futex wait.
class ParkedOn {
public:
    ParkedOn(WaitCancel& cancel, const std::uint32_t* word) : cancel_(cancel) { cancel_.park(word); }
    ~ParkedOn() { cancel_.park(nullptr); }
    ParkedOn(const ParkedOn&) = delete;
    ParkedOn& operator=(const ParkedOn&) = delete;

private:
    WaitCancel& cancel_;
};

}  // namespace

void WaitCancel::request() {
    atomic_store(requested_, std::uint32_t{1}, std::memory_order_seq_cst);
    futex_wake_private(&requested_);
    // A stale word (its segment unmapped since) only costs a spurious wake
    // of someone else's waiters, who look again and sleep on.
    if (const std::uint32_t* word = parked_on_.load(std::memory_order_seq_cst)) futex_wake_shared(word);
}

bool WaitCancel::pending() const { return atomic_load(requested_, std::memory_order_seq_cst) != 0; }

bool WaitCancel::take() {
    return std::atomic_ref<std::uint32_t>(requested_).exchange(0, std::memory_order_seq_cst) != 0;
}

WaitOutcome wait_for_frame(ReceiverChannel& channel, const FrameStamp& last, std::chrono::nanoseconds timeout,
                           WaitCancel& cancel) {
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
    // Connected before this call: a refresh that finds no sender means it went.
    bool was_connected = channel.sender() != nullptr;
    if (channel.take_lost()) return WaitOutcome::sender_gone;
    int spins = 0;
    for (;;) {
        if (cancel.take()) return WaitOutcome::cancelled;
        const bool connected = channel.refresh();
        if (!connected && was_connected) {
            channel.take_lost();  // told now
            return WaitOutcome::sender_gone;
        }
        if (connected && has_new_frame(channel, last)) return WaitOutcome::new_frame;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return WaitOutcome::timed_out;
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kSlice);

        if (!connected) {
            // No sender yet: sleep a slice, or until cancelled.
            const FutexExpect cancel_word{cancel.word(), 0, false};
            futex_wait_any(&cancel_word, 1, slice);
            continue;
        }
        was_connected = true;
        std::byte* control_image = channel.control_page();
        if (!control_image) return WaitOutcome::failed;
        const ControlPage page(channel.segment_image(), control_image);
        const std::uint32_t state = atomic_load(page.segment_state(), std::memory_order_acquire);
        if (state & layout::kSegmentClosed) {
            // The sender withdrew or moved on; the registry tells which once
            // it has caught up. Sleep meanwhile rather than spin.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(slice, kBackoff));
            continue;
        }

        // Counted only under the waiter lock (segment_control.h); without it
        // the sender may not wake this waiter, which then looks again soon.
        const bool counted = channel.hold_waiter_lock();
        const auto sleep = counted ? slice : std::min<std::chrono::nanoseconds>(slice, kUncountedSlice);
        ParkedOn parked(cancel, &page.frame_word());
        std::atomic_ref<std::uint32_t> waiters(page.waiter_count());
        if (counted) waiters.fetch_add(1, std::memory_order_seq_cst);
        // Pairs with the sender's fence after publishing: either it sees the
        // waiter counted, or this read sees its frame.
        const std::uint32_t word = atomic_load(page.frame_word(), std::memory_order_seq_cst);
        FutexWait outcome = FutexWait::value_changed;
        if (!has_new_frame(channel, last) && !cancel.pending()) {
            const FutexExpect words[] = {
                {&page.frame_word(), word, true},
                {&page.segment_state(), state, true},
                {cancel.word(), 0, false},
            };
            outcome = futex_wait_any(words, std::size(words), sleep);
        } else {
            outcome = FutexWait::woken;
        }
        if (counted) waiters.fetch_sub(1, std::memory_order_seq_cst);

        // Woken by the publish, the usual case: the frame goes to the caller
        // at once. The liveness look at the loop's top is for sleeps that
        // ended without a frame; a woken waiter need not pay its system call.
        const bool fresh = outcome != FutexWait::failed && !cancel.pending() && has_new_frame(channel, last);
        if (fresh) return WaitOutcome::new_frame;
        if (outcome == FutexWait::value_changed) {
            if (++spins > kSpinsBeforeBackoff) {
                std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(slice, kBackoff));
            }
        } else if (outcome == FutexWait::failed) {
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(slice, kBackoff));
        } else {
            spins = 0;
        }
    }
}

}  // namespace spout::shm
