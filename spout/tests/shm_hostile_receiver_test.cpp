// A receiver is another process of the user, and it may be hostile: it gets
// the sender's frame segment handed over and may write wherever the kernel
// lets it. Here one does, as hard as it can, while a sender sends and an
// honest receiver in a third process receives. Nothing it writes may make
// the sender hang, crash or wait past its frame-sync bound, nor make the
// honest receiver deliver a torn frame or one the sender did not publish
// under that number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "shm/frame_wait.h"
#include "shm/layout.h"
#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/segment_control.h"
#include "shm/segment_handover.h"
#include "shm/sender_channel.h"
#include "shm_test_process.h"

using namespace spout::shm;
using namespace std::chrono_literals;
using shm_test::Child;
using shm_test::ScopedNamespace;
using Clock = std::chrono::steady_clock;

namespace {

// Large enough that a copy takes a while, so that a slot rewritten under a
// reader (or a sequence forged under it) shows as a torn frame.
const FrameGeometry kFrame{256, 256, 0x8058, 4};
constexpr const char* kName = "scribbled on";

// Every 8-byte word of frame n holds n: a frame is whole when all its words
// agree, and the sender's when they hold the number it was delivered under.
bool publish(SenderChannel& sender, std::uint64_t number) {
    std::byte* pixels = sender.begin_frame(kFrame);
    if (!pixels) return false;
    const std::uint64_t words = *frame_bytes(kFrame) / 8;
    for (std::uint64_t i = 0; i < words; ++i) std::memcpy(pixels + i * 8, &number, 8);
    sender.commit_frame();
    return true;
}

struct Received {
    std::uint64_t delivered = 0;
    std::uint64_t torn = 0;     // words that disagree
    std::uint64_t foreign = 0;  // whole, but not the frame of that number
};

// Maps the whole segment read-write, the way any process of the user could
// try with the descriptor it was handed: null when the kernel refuses.
std::byte* map_segment_writable(std::uint64_t& size) {
    auto found = Registry::current()->find(kName);
    if (!found) return nullptr;
    Outcome why;
    const UniqueFd handed = fetch_segment(found->entry.segment_id, found->entry.owner_pid, kName, why).frames;
    if (!handed.valid()) return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(handed.get());
    const UniqueFd writable(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat info = {};
    if (!writable.valid() || ::fstat(writable.get(), &info) != 0) return nullptr;
    size = static_cast<std::uint64_t>(info.st_size);
    // A plain write is the third way: one byte into the padding of the
    // first page, harmless where it is let through.
    const char zero = 0;
    const bool written = ::pwrite(writable.get(), &zero, 1, 4095) == 1;
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, writable.get(), 0);
    if (address != MAP_FAILED) return static_cast<std::byte*>(address);
    if (written) std::abort();  // written but not mappable: a kernel this test does not know
    // A read-only mapping made writable afterwards is the other way in.
    address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, writable.get(), 0);
    if (address == MAP_FAILED) return nullptr;
    if (::mprotect(address, size, PROT_READ | PROT_WRITE) == 0) return static_cast<std::byte*>(address);
    ::munmap(address, size);
    return nullptr;
}

template <typename T>
void scribble(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The hostile receiver: connects like any receiver (frame sync on, counted
// as a waiter), then overwrites everything it can write, over and over.
// With `raw`, it also maps the segment itself writable where it can; without,
// it takes the page the library maps writable for it to be the segment's
// first page, and writes the segment's fields there.
// Reports one byte: 1 when it got the segment's frames writable, 0 when not.
[[noreturn]] void hostile_receiver(int report_fd, bool raw) {
    ReceiverChannel receiver;
    receiver.follow(kName);
    receiver.set_frame_sync(true);
    if (!receiver.refresh() || !receiver.hold_waiter_lock() || !receiver.control_page()) ::_exit(2);
    std::uint64_t segment_size = 0;
    std::byte* segment = raw ? map_segment_writable(segment_size) : nullptr;
    const char writable = segment ? 1 : 0;
    if (!raw) {
        segment = receiver.control_page();
        segment_size = layout::kControlPageBytes;
    }
    if (::write(report_fd, &writable, 1) != 1) ::_exit(3);

    const SegmentLayout layout = *receiver.segment_layout();
    std::mt19937_64 random(42);
    for (;;) {
        const ControlPage page(receiver.segment_image(), receiver.control_page());
        // What receivers must be able to write: all of it lies.
        scribble(page.waiter_count(), static_cast<std::uint32_t>(random()));
        scribble(page.sync().taken_counter, static_cast<std::uint32_t>(random()));
        scribble(page.sync().sender_waiting, std::uint32_t{1});
        for (std::uint32_t i = 0; i < layout::kFrameSyncRecords; ++i) {
            scribble(page.record(i).state, std::uint32_t{layout::kSyncRecordActive});
            scribble(page.record(i).last_taken, std::uint64_t{0});
        }
        // Everything else it could reach: the header, the slots' seqlocks
        // and stamps, the closed flag, the GPU offer and the pixels.
        if (segment) {
            auto& header = *reinterpret_cast<layout::SegmentHeader*>(segment);
            auto* slots = reinterpret_cast<layout::SlotHeader*>(segment + sizeof(layout::SegmentHeader));
            const auto slot = static_cast<std::uint32_t>(random() % layout.slot_count);
            scribble(header.newest_slot, slot);
            scribble(header.newest_frame_number, std::uint64_t{1} << 63);
            for (std::uint32_t i = 0; i < layout.slot_count; ++i) {
                // Even: "stable", whatever the sender is doing to the slot.
                scribble(slots[i].sequence,
                         std::atomic_ref<std::uint64_t>(slots[i].sequence).load() & ~std::uint64_t{1});
                scribble(slots[i].frame_number, std::uint64_t{random() % 1000 + 1});
                scribble(slots[i].publish_time_ns, static_cast<std::int64_t>(random() >> 1));
            }
            scribble(header.segment_state, std::uint32_t{layout::kSegmentClosed});
            auto& gpu = *reinterpret_cast<layout::GpuShareArea*>(segment + layout::kGpuAreaOffset);
            for (std::uint32_t i = 0; i < layout.slot_count; ++i) scribble(gpu.pixels_written[i], std::uint32_t{1});
            if (segment_size >= layout.sizes.total_size) {
                std::memset(segment + layout.sizes.data_offset + std::uint64_t{slot} * layout.sizes.slot_stride, 0xab,
                            1024);
            }
        }
    }
}

// The honest receiver: waits for each frame, copies it under the seqlock
// and checks what it would deliver, for `duration`; writes what it saw.
[[noreturn]] void honest_receiver(int result_fd, std::chrono::milliseconds duration) {
    ReceiverChannel receiver;
    receiver.follow(kName);
    WaitCancel cancel;
    Received seen;
    std::vector<std::uint64_t> copy(*frame_bytes(kFrame) / 8);
    FrameStamp last;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        if (wait_for_frame(receiver, last, 100ms, cancel) != WaitOutcome::new_frame) continue;
        const auto read = receiver.begin_read();
        if (!read || read->size_bytes != copy.size() * 8) continue;
        std::memcpy(copy.data(), read->pixels, read->size_bytes);
        if (!receiver.end_read(*read)) continue;
        last = FrameStamp{read->frame_number, read->publish_time_ns};
        ++seen.delivered;
        bool whole = true;
        for (const std::uint64_t word : copy) whole = whole && word == copy[0];
        if (!whole)
            ++seen.torn;
        else if (copy[0] != read->frame_number)
            ++seen.foreign;
    }
    if (::write(result_fd, &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) ::_exit(3);
    ::_exit(0);
}

void run_against_hostile_receiver(bool raw) {
    ScopedNamespace ns;
    SenderChannel sender(kName);
    constexpr auto kBound = 30ms;
    sender.set_frame_sync_bound(kBound);
    std::uint64_t number = 1;
    ASSERT_TRUE(publish(sender, number));

    int results[2], hostile_report[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(hostile_report), 0);
    Child hostile([&](int) {
        ::close(hostile_report[0]);
        hostile_receiver(hostile_report[1], raw);
    });
    ::close(hostile_report[1]);
    char writable = 0;
    const ssize_t connected = ::read(hostile_report[0], &writable, 1);
    ::close(hostile_report[0]);
    ASSERT_EQ(connected, 1) << "the hostile receiver could not connect";
    Child honest([&](int) {
        ::close(results[0]);
        honest_receiver(results[1], 1500ms);
    });
    ::close(results[1]);

    // Sends until the honest receiver is done, timing each frame.
    auto slowest = Clock::duration::zero();
    Received seen;
    ssize_t got = 0;
    const auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up) {
        const auto start = Clock::now();
        ASSERT_TRUE(publish(sender, ++number));
        slowest = std::max(slowest, Clock::now() - start);
        pollfd done{results[0], POLLIN, 0};
        if (::poll(&done, 1, 0) == 1) {
            got = ::read(results[0], &seen, sizeof seen);
            break;
        }
    }
    ::close(results[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen)) << "the honest receiver died or never finished";
    EXPECT_EQ(honest.wait(), 0);

    if (raw) {
        EXPECT_EQ(writable, 0) << "a receiver can map the sender's frames writable";
    }
    EXPECT_GT(seen.delivered, 0u);
    EXPECT_EQ(seen.torn, 0u) << "of " << seen.delivered << " frames delivered";
    EXPECT_EQ(seen.foreign, 0u) << "of " << seen.delivered << " frames delivered";
    // The frame-sync records it forges may cost the bound, plus one liveness
    // look (20 ms); never more. Generous for a loaded machine.
    EXPECT_LT(slowest, kBound + 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    EXPECT_GE(number, 10u) << "the sender sent almost nothing";
}

}  // namespace

TEST(ShmHostileReceiver, WritingEverythingItCanBreaksNeitherTheSenderNorAnHonestReceiver) {
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "the segment mapped writable by hand" : "the page the library maps writable");
        run_against_hostile_receiver(raw);
    }
}
