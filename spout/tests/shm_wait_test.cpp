// Waiting for frames and frame sync across real processes: a receiver
// blocked on the frame word wakes on publish, withdrawal, SIGKILL, a new
// geometry, cancel and timeout; frame-sync senders wait for their receivers,
// but never past their bound; nothing written into the shared page by a
// hostile peer makes either side wait past its timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "shm/frame_slots.h"
#include "shm/frame_sync.h"
#include "shm/frame_wait.h"
#include "shm/receiver_channel.h"
#include "shm/segment_control.h"
#include "shm/sender_channel.h"
#include "shm_test_process.h"

using namespace spout::shm;
using namespace std::chrono_literals;
using shm_test::Child;
using shm_test::Pipe;
using shm_test::publish;
using shm_test::ScopedNamespace;
using Clock = std::chrono::steady_clock;

namespace {

const FrameGeometry kSmall{8, 8, 0x8058, 4};
const FrameGeometry kLarger{16, 8, 0x8058, 4};
// Long enough that a wait returning for the right reason never hits it.
constexpr auto kLongTimeout = 30s;

// A sender in a child process that publishes one frame, reports, then
// follows one-byte commands: 'p' publish again, 'g' publish another
// geometry, 'w' withdraw.
class ScriptedSender {
public:
    explicit ScriptedSender(const std::string& name) {
        child_ = std::make_unique<Child>([this, name](int report_fd) {
            ::close(commands_.write_fd);
            SenderChannel sender(name);
            if (!publish(sender, kSmall, 1)) ::_exit(2);
            shm_test::report(report_fd);
            char command;
            while (::read(commands_.read_fd, &command, 1) == 1) {
                if (command == 'p') publish(sender, kSmall, 2);
                if (command == 'g') publish(sender, kLarger, 3);
                if (command == 'w') sender.release();
            }
            ::pause();
        });
        if (!child_->ready()) std::abort();
    }
    void send(char command) {
        if (::write(commands_.write_fd, &command, 1) != 1) std::abort();
    }
    Child& child() { return *child_; }

private:
    Pipe commands_;
    std::unique_ptr<Child> child_;
};

FrameStamp newest(const ReceiverChannel& receiver) {
    const auto read = receiver.begin_read();
    return read ? FrameStamp{read->frame_number, read->publish_time_ns} : FrameStamp{};
}

struct Timed {
    WaitOutcome outcome;
    std::chrono::nanoseconds took;
};

Timed timed_wait(ReceiverChannel& receiver, const FrameStamp& last, std::chrono::nanoseconds timeout,
                 WaitCancel& cancel) {
    const auto start = Clock::now();
    const WaitOutcome outcome = wait_for_frame(receiver, last, timeout, cancel);
    return {outcome, Clock::now() - start};
}

// Runs `action` on another thread after the wait has had time to block; the
// outcome does not depend on that delay, only the proof that it blocked does.
std::thread after_a_while(std::function<void()> action) {
    return std::thread([action = std::move(action)] {
        std::this_thread::sleep_for(100ms);
        action();
    });
}

}  // namespace

TEST(ShmWait, WakesForTheReasonThatHappened) {
    struct Case {
        const char* what;
        char command;  // sent to the sender, or 0
        bool kill_sender;
        bool cancel;
        WaitOutcome expected;
    };
    const Case cases[] = {
        {"publish", 'p', false, false, WaitOutcome::new_frame},
        {"new geometry", 'g', false, false, WaitOutcome::new_frame},
        {"withdrawal", 'w', false, false, WaitOutcome::sender_gone},
        {"SIGKILL", 0, true, false, WaitOutcome::sender_gone},
        {"cancel from another thread", 0, false, true, WaitOutcome::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedNamespace ns;
        ScriptedSender sender("waited on");
        ReceiverChannel receiver;
        receiver.follow("waited on");
        ASSERT_TRUE(receiver.refresh());
        const FrameStamp first = newest(receiver);
        ASSERT_EQ(first.frame_number, 1u);
        WaitCancel cancel;
        std::thread actor = after_a_while([&] {
            if (c.command) sender.send(c.command);
            if (c.kill_sender) sender.child().kill();
            if (c.cancel) cancel.request();
        });
        const Timed result = timed_wait(receiver, first, kLongTimeout, cancel);
        actor.join();
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_GE(result.took, 90ms) << "returned before anything happened";
        EXPECT_LT(result.took, 10s) << "woke only near the timeout";
        if (c.expected == WaitOutcome::new_frame) {
            const auto read = receiver.begin_read();
            ASSERT_TRUE(read);
            EXPECT_EQ(read->frame_number, 2u);
            EXPECT_EQ(read->geometry, c.command == 'g' ? kLarger : kSmall);
        }
    }
}

TEST(ShmWait, ReturnsAtOnceOrAtTheTimeoutWhenNothingHappens) {
    ScopedNamespace ns;
    ScriptedSender sender("quiet");
    ReceiverChannel receiver;
    receiver.follow("quiet");
    ASSERT_TRUE(receiver.refresh());
    WaitCancel cancel;

    // A frame the caller has not taken is there already.
    EXPECT_EQ(timed_wait(receiver, FrameStamp{}, kLongTimeout, cancel).outcome, WaitOutcome::new_frame);

    const Timed quiet = timed_wait(receiver, newest(receiver), 200ms, cancel);
    EXPECT_EQ(quiet.outcome, WaitOutcome::timed_out);
    EXPECT_GE(quiet.took, 200ms);
    EXPECT_EQ(timed_wait(receiver, newest(receiver), 0ms, cancel).outcome, WaitOutcome::timed_out);

    // A cancel made while no wait ran is kept for the next one, then gone.
    cancel.request();
    EXPECT_EQ(timed_wait(receiver, newest(receiver), kLongTimeout, cancel).outcome, WaitOutcome::cancelled);
    EXPECT_EQ(timed_wait(receiver, newest(receiver), 50ms, cancel).outcome, WaitOutcome::timed_out);

    // Nobody under the name: the wait looks for a sender until the timeout.
    ReceiverChannel nobody;
    nobody.follow("nobody");
    const Timed none = timed_wait(nobody, FrameStamp{}, 150ms, cancel);
    EXPECT_EQ(none.outcome, WaitOutcome::timed_out);
    EXPECT_GE(none.took, 150ms);
}

TEST(ShmWait, WaitingForASenderThatAppears) {
    ScopedNamespace ns;
    ReceiverChannel receiver;
    receiver.follow("latecomer");
    WaitCancel cancel;
    // Forked before the wait: a fork while another thread holds a lock
    // would leave the child stuck on it.
    Pipe go;
    Child sender([&](int) {
        go.wait_for_release();
        SenderChannel late("latecomer");
        if (!publish(late, kSmall, 1)) ::_exit(2);
        ::pause();
    });
    std::thread actor = after_a_while([&] { go.close_write(); });
    const Timed result = timed_wait(receiver, FrameStamp{}, kLongTimeout, cancel);
    actor.join();
    EXPECT_EQ(result.outcome, WaitOutcome::new_frame);
    EXPECT_EQ(newest(receiver).frame_number, 1u);
}

// The receiver maps the control object read-write, exactly as a hostile
// receiver of the same user could; the frame word and the closed flag only
// a misbehaving sender can write (here through the sender's own image). The
// writes below are what they might do.
TEST(ShmWait, HostileControlValuesCannotHoldAWaiterPastItsTimeout) {
    ScopedNamespace ns;
    SenderChannel sender("meddled with");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    ReceiverChannel receiver;
    receiver.follow("meddled with");
    ASSERT_TRUE(receiver.refresh());
    std::byte* page_image = receiver.control_page();
    ASSERT_NE(page_image, nullptr);
    const ControlPage page(receiver.segment_image(), page_image);
    auto* frame_word = reinterpret_cast<std::uint32_t*>(sender.segment_image() + layout::kFrameWordOffset);
    auto* segment_state = reinterpret_cast<std::uint32_t*>(sender.segment_image() + layout::kSegmentStateOffset);
    const std::uint32_t honest_word = *frame_word;

    struct Case {
        const char* what;
        std::function<void(std::atomic<bool>& stop)> meddle;
    };
    const Case cases[] = {
        {"frame word changing all the time",
         [&](std::atomic<bool>& stop) {
             std::mt19937 random(7);
             while (!stop) std::atomic_ref<std::uint32_t>(*frame_word).store(random(), std::memory_order_relaxed);
         }},
        {"frame word set once to something else",
         [&](std::atomic<bool>&) { std::atomic_ref<std::uint32_t>(*frame_word).store(honest_word + 12345); }},
        {"waiter count at its maximum",
         [&](std::atomic<bool>&) { std::atomic_ref<std::uint32_t>(page.waiter_count()).store(0xffffffffu); }},
        {"closed flag on a live segment",
         [&](std::atomic<bool>&) { std::atomic_ref<std::uint32_t>(*segment_state).store(0xffffffffu); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        std::thread meddler([&] { c.meddle(stop); });
        WaitCancel cancel;
        const Timed result = timed_wait(receiver, newest(receiver), 300ms, cancel);
        stop = true;
        meddler.join();
        EXPECT_EQ(result.outcome, WaitOutcome::timed_out);
        EXPECT_LT(result.took, 5s);
        std::atomic_ref<std::uint32_t>(*frame_word).store(honest_word);
        std::atomic_ref<std::uint32_t>(*segment_state).store(0);
    }

    // With the waiter count left at its maximum the sender still publishes
    // and a waiter still wakes for it.
    WaitCancel cancel;
    std::thread actor = after_a_while([&] { publish(sender, kSmall, 2); });
    const Timed woken = timed_wait(receiver, newest(receiver), kLongTimeout, cancel);
    actor.join();
    EXPECT_EQ(woken.outcome, WaitOutcome::new_frame);
    EXPECT_EQ(newest(receiver).frame_number, 2u);
}

// A waiter SIGKILLed while blocked never takes itself out of the waiter
// count, which would cost its sender a wake system call per frame for good.
// The count is backed by each waiter's kernel lock, which died with it: the
// sender's next publish finds that its wake woke nobody and sets the count
// back. A receiver that waited before and still holds its lock keeps the
// count as it is (it may be about to block), and nothing is lost for it.
TEST(ShmWait, AWaiterKilledWhileBlockedStopsCostingTheSenderWakes) {
    for (const bool live_lock_holder : {false, true}) {
        SCOPED_TRACE(live_lock_holder ? "with a live receiver holding its waiter lock" : "alone");
        ScopedNamespace ns;
        SenderChannel sender("killed waiter");
        ASSERT_TRUE(publish(sender, kSmall, 1));
        ReceiverChannel observer;  // maps the page, never counts itself
        observer.follow("killed waiter");
        ASSERT_TRUE(observer.refresh());
        ASSERT_NE(observer.control_page(), nullptr);
        const ControlPage page(observer.segment_image(), observer.control_page());
        const auto count = [&] { return std::atomic_ref<std::uint32_t>(page.waiter_count()).load(); };

        Child waiter([](int report_fd) {
            ReceiverChannel receiver;
            receiver.follow("killed waiter");
            if (!receiver.refresh()) ::_exit(2);
            shm_test::report(report_fd);
            WaitCancel cancel;
            wait_for_frame(receiver, newest(receiver), kLongTimeout, cancel);
            ::_exit(4);  // it is killed first
        });
        ASSERT_TRUE(waiter.ready());
        const auto give_up = Clock::now() + 20s;
        while (count() != 1 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(count(), 1u) << "the waiter never blocked";
        waiter.kill();
        waiter.wait();
        EXPECT_EQ(count(), 1u) << "the dead waiter is still counted";

        ReceiverChannel holder;
        WaitCancel cancel;
        if (live_lock_holder) {
            holder.follow("killed waiter");
            ASSERT_TRUE(holder.refresh());
            ASSERT_EQ(wait_for_frame(holder, newest(holder), 1ms, cancel), WaitOutcome::timed_out);
        }
        ASSERT_TRUE(publish(sender, kSmall, 2));
        EXPECT_EQ(count(), live_lock_holder ? 1u : 0u);
        if (live_lock_holder) {
            // Still woken by the next publish.
            std::thread actor = after_a_while([&] { publish(sender, kSmall, 3); });
            const Timed woken = timed_wait(holder, newest(holder), kLongTimeout, cancel);
            actor.join();
            EXPECT_EQ(woken.outcome, WaitOutcome::new_frame);
            EXPECT_LT(woken.took, 10s);
        }
    }
}

// ---- frame sync -------------------------------------------------------------

namespace {

// Publishes frame 1, waits until `receivers` sync receivers joined, then
// streams frames 2..frames, each filled with its own number's low byte, and
// exits 0 when done.
std::unique_ptr<Child> sync_sender_process(const std::string& name, std::uint64_t frames, std::uint32_t receivers,
                                           std::chrono::nanoseconds bound) {
    return std::make_unique<Child>([=](int report_fd) {
        SenderChannel sender(name);
        sender.set_frame_sync_bound(bound);
        if (!publish(sender, kSmall, 1)) ::_exit(2);
        shm_test::report(report_fd);
        const auto give_up = Clock::now() + 20s;
        while (sender.frame_sync_receivers() < receivers) {
            if (Clock::now() > give_up) ::_exit(3);
            std::this_thread::sleep_for(1ms);
        }
        for (std::uint64_t frame = 2; frame <= frames; ++frame)
            publish(sender, kSmall, static_cast<std::uint8_t>(frame));
        ::pause();
    });
}

// Receives every new frame (as wait_for_frame reports them) and notes its
// number and the pixel it carried, dawdling `per_frame` before taking it.
std::vector<std::uint64_t> receive_until(ReceiverChannel& receiver, std::uint64_t last_frame,
                                         std::chrono::milliseconds per_frame) {
    std::vector<std::uint64_t> numbers;
    WaitCancel cancel;
    FrameStamp last;
    while (last.frame_number < last_frame) {
        if (wait_for_frame(receiver, last, kLongTimeout, cancel) != WaitOutcome::new_frame) break;
        std::this_thread::sleep_for(per_frame);
        const auto read = receiver.begin_read();
        if (!read) continue;
        const std::uint8_t pixel = std::to_integer<std::uint8_t>(read->pixels[0]);
        if (!receiver.end_read(*read)) continue;
        EXPECT_EQ(pixel, static_cast<std::uint8_t>(read->frame_number));
        last = FrameStamp{read->frame_number, read->publish_time_ns};
        numbers.push_back(read->frame_number);
        receiver.frame_taken(read->frame_number);
    }
    return numbers;
}

}  // namespace

TEST(ShmFrameSync, ASlowReceiverGetsEveryFrameWithoutAGap) {
    ScopedNamespace ns;
    constexpr std::uint64_t kFrames = 40;
    auto sender = sync_sender_process("recorded", kFrames, 1, 30s);
    ASSERT_TRUE(sender->ready());
    ReceiverChannel receiver;
    receiver.follow("recorded");
    receiver.set_frame_sync(true);
    ASSERT_TRUE(receiver.refresh());
    const auto numbers = receive_until(receiver, kFrames, 5ms);
    std::vector<std::uint64_t> expected(kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i) expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
}

TEST(ShmFrameSync, WithoutFrameSyncASlowReceiverMissesFrames) {
    // The control for the test above: the same slow receiver, not in sync.
    ScopedNamespace ns;
    constexpr std::uint64_t kFrames = 40;
    auto sender = sync_sender_process("free running", kFrames, 0, 30s);
    ASSERT_TRUE(sender->ready());
    ReceiverChannel receiver;
    receiver.follow("free running");
    ASSERT_TRUE(receiver.refresh());
    const auto numbers = receive_until(receiver, kFrames, 5ms);
    EXPECT_LT(numbers.size(), kFrames);
    EXPECT_EQ(numbers.back(), kFrames);
}

TEST(ShmFrameSync, AStoppedOrDeadReceiverHoldsTheSenderNoLongerThanTheBound) {
    for (const int signal : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(signal == SIGSTOP ? "SIGSTOP" : "SIGKILL");
        ScopedNamespace ns;
        SenderChannel sender("held up");
        ASSERT_TRUE(publish(sender, kSmall, 1));
        constexpr auto kBound = 200ms;
        sender.set_frame_sync_bound(kBound);
        Child receiver_process([](int report_fd) {
            ReceiverChannel receiver;
            receiver.follow("held up");
            receiver.set_frame_sync(true);
            if (!receiver.refresh()) ::_exit(2);
            receiver.frame_taken(receiver.newest_frame_number());
            shm_test::report(report_fd);
            ::pause();  // takes nothing more
        });
        ASSERT_TRUE(receiver_process.ready());
        EXPECT_EQ(sender.frame_sync_receivers(), 1u);

        // Frame 1 was taken: frame 2 goes out without waiting for it.
        const auto before_second = Clock::now();
        ASSERT_TRUE(publish(sender, kSmall, 2));
        EXPECT_LT(Clock::now() - before_second, kBound);

        ::kill(receiver_process.pid(), signal);
        if (signal == SIGKILL) receiver_process.wait();
        for (std::uint8_t frame = 3; frame <= 5; ++frame) {
            const auto start = Clock::now();
            ASSERT_TRUE(publish(sender, kSmall, frame));
            const auto took = Clock::now() - start;
            EXPECT_LT(took, kBound + 2s);
            if (signal == SIGSTOP) {
                EXPECT_GE(took, kBound) << "a stopped receiver is still in the set";
            }
        }
        EXPECT_EQ(sender.frame_sync_receivers(), signal == SIGSTOP ? 1u : 0u);
        if (signal == SIGSTOP) ::kill(receiver_process.pid(), SIGCONT);
    }
}

TEST(ShmFrameSync, HostileTableValuesCannotHoldTheSenderPastItsBound) {
    ScopedNamespace ns;
    SenderChannel sender("hostile table");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    constexpr auto kBound = 150ms;
    sender.set_frame_sync_bound(kBound);
    ReceiverChannel receiver;
    receiver.follow("hostile table");
    ASSERT_TRUE(receiver.refresh());
    ASSERT_NE(receiver.control_page(), nullptr);
    const ControlPage page(receiver.segment_image(), receiver.control_page());

    std::atomic<bool> stop{false};
    // Every record claims to be an in-sync receiver that is always behind,
    // but none is held by a live receiver (none holds its lock).
    for (std::uint32_t i = 0; i < layout::kFrameSyncRecords; ++i) {
        layout::FrameSyncRecord& record = page.record(i);
        record.owner_pid = ::getpid();
        record.last_taken = 0;
        std::atomic_ref<std::uint32_t>(record.state).store(layout::kSyncRecordActive);
    }
    std::thread flipper([&] {
        std::mt19937 random(3);
        while (!stop) {
            std::atomic_ref<std::uint32_t>(page.sync().taken_counter).store(random(), std::memory_order_relaxed);
            std::atomic_ref<std::uint32_t>(page.sync().sender_waiting).store(random(), std::memory_order_relaxed);
        }
    });
    const auto start = Clock::now();
    const bool published = publish(sender, kSmall, 2);
    const auto took = Clock::now() - start;
    stop = true;
    flipper.join();
    EXPECT_TRUE(published);
    EXPECT_LT(took, kBound + 2s);
    EXPECT_EQ(sender.frame_sync_receivers(), 0u) << "records nobody holds are dropped";
}

// A frame-sync receiver that takes every frame at once but also writes a huge
// newest_frame_number into the page the library maps writable for it. The
// sender waits for the frame it committed itself, so the planted number costs
// it nothing; taken from shared memory, it cost the whole bound on every
// frame. (The segment itself is no longer writable by receivers: the number
// lands in the control object, where it is just as meaningless.)
TEST(ShmFrameSync, APlantedFrameNumberDoesNotHoldTheSender) {
    ScopedNamespace ns;
    SenderChannel sender("planted");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    constexpr auto kBound = 2s;
    sender.set_frame_sync_bound(kBound);
    Child planter([](int report_fd) {
        ReceiverChannel receiver;
        receiver.follow("planted");
        receiver.set_frame_sync(true);
        if (!receiver.refresh() || !receiver.control_page()) ::_exit(2);
        auto& header = *reinterpret_cast<layout::SegmentHeader*>(receiver.control_page());
        bool reported = false;
        for (;;) {
            if (const auto read = receiver.begin_read()) receiver.frame_taken(read->frame_number);
            std::atomic_ref<std::uint64_t>(header.newest_frame_number).store(std::uint64_t{1} << 63);
            if (!reported) shm_test::report(report_fd);
            reported = true;
            std::this_thread::sleep_for(100us);
        }
    });
    ASSERT_TRUE(planter.ready());
    ASSERT_EQ(sender.frame_sync_receivers(), 1u);
    for (std::uint8_t frame = 2; frame <= 6; ++frame) {
        const auto start = Clock::now();
        ASSERT_TRUE(publish(sender, kSmall, frame));
        EXPECT_LT(Clock::now() - start, kBound / 2) << "frame " << int{frame} << " waited out the bound";
    }
}
