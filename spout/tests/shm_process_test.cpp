// The shared-memory layer across real processes: racing registry creation,
// many senders, senders killed with SIGKILL, a lock holder dying, torn reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/test_hooks.h"
#include "shm_test_process.h"

using namespace spout::shm;
using shm_test::Child;
using shm_test::only_the_registry;
using shm_test::Pipe;
using shm_test::publish;
using shm_test::ScopedNamespace;

namespace {

const FrameGeometry kSmall{8, 8, 0x8058, 4};

// A child that publishes one frame as `name`, reports, and then stays alive
// until the parent closes the pipe or kills it.
std::unique_ptr<Child> sender_process(const std::string& name, std::uint8_t fill, Pipe& hold) {
    return std::make_unique<Child>([&hold, name, fill](int report_fd) {
        SenderChannel sender(name);
        if (!publish(sender, kSmall, fill)) ::_exit(2);
        shm_test::report(report_fd);
        hold.wait_for_release();
    });
}

// Frame segments are memfds without names: what this process has mapped of
// them is what keeps their memory in use.
int mapped_segments() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) count += line.find("/memfd:spout-frames") != std::string::npos;
    return count;
}

std::vector<std::string> names_of(const std::vector<SenderSummary>& senders) {
    std::vector<std::string> names;
    for (const auto& sender : senders) names.push_back(sender.name);
    return names;
}

}  // namespace

TEST(ShmProcess, ProcessesRacingToCreateTheRegistryShareOne) {
    ScopedNamespace ns;  // nobody has opened this registry yet
    constexpr int kProcesses = 8;
    Pipe start, hold;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>([&, i](int report_fd) {
            start.wait_for_release();  // all start together
            SenderChannel sender("racer " + std::to_string(i));
            if (!publish(sender, kSmall, 1)) ::_exit(2);
            shm_test::report(report_fd);
            hold.wait_for_release();
        }));
    }
    start.close_write();
    for (auto& child : children) ASSERT_TRUE(child->ready());
    auto names = names_of(list_senders());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), std::size_t{kProcesses});
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(names[i], "racer " + std::to_string(i));
    hold.close_write();
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(list_senders().empty()) << "senders that exited normally withdrew";
    EXPECT_TRUE(only_the_registry(ns));
}

TEST(ShmProcess, HundredsOfSendersAtOnce) {
    ScopedNamespace ns;
    // Each process may hold 64: five processes of 60, one after the other.
    constexpr int kSenders = 300;
    constexpr int kPerProcess = 60;
    Pipe hold;
    std::vector<std::unique_ptr<Child>> children;
    for (int first = 0; first < kSenders; first += kPerProcess) {
        children.push_back(std::make_unique<Child>([&, first](int report_fd) {
            std::vector<std::unique_ptr<SenderChannel>> senders;
            for (int i = first; i < first + kPerProcess; ++i) {
                senders.push_back(std::make_unique<SenderChannel>("many " + std::to_string(i)));
                if (!publish(*senders.back(), kSmall, static_cast<std::uint8_t>(i))) ::_exit(2);
            }
            shm_test::report(report_fd);
            hold.wait_for_release();
        }));
        ASSERT_TRUE(children.back()->ready());
    }
    const auto senders = list_senders();
    ASSERT_EQ(senders.size(), std::size_t{kSenders});
    for (int i = 0; i < kSenders; ++i) EXPECT_EQ(senders[i].name, "many " + std::to_string(i));
    EXPECT_EQ(active_sender()->name, "many 299");

    ReceiverChannel receiver;
    receiver.follow("many 123");
    ASSERT_TRUE(receiver.refresh());
    auto read = receiver.begin_read();
    ASSERT_TRUE(read);
    EXPECT_EQ(std::to_integer<int>(read->pixels[0]), 123);
}

// Every entry taken by live senders of other processes (the per-process cap
// means 16 of them): one more sender is refused with its own reason, the
// others go on, and the entry of a killed process is taken over at once.
TEST(ShmProcess, FullRegistryRefusesClearlyUntilAnEntryIsFreed) {
    ScopedNamespace ns;
    constexpr std::uint32_t kProcesses = layout::kRegistryCapacity / layout::kMaxEntriesPerProcess;
    static_assert(kProcesses * layout::kMaxEntriesPerProcess == layout::kRegistryCapacity);
    Pipe hold;
    std::vector<std::unique_ptr<Child>> children;
    for (std::uint32_t p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<Child>([&, p](int report_fd) {
            std::vector<std::unique_ptr<SenderChannel>> senders;
            for (std::uint32_t i = 0; i < layout::kMaxEntriesPerProcess; ++i) {
                senders.push_back(
                    std::make_unique<SenderChannel>("full " + std::to_string(p) + "." + std::to_string(i)));
                if (!publish(*senders.back(), kSmall, 1)) ::_exit(2);
            }
            shm_test::report(report_fd);
            hold.wait_for_release();
        }));
        ASSERT_TRUE(children.back()->ready()) << "process " << p;
    }
    ASSERT_EQ(list_senders().size(), std::size_t{layout::kRegistryCapacity});

    SenderChannel late("late");
    Outcome status;
    EXPECT_EQ(late.begin_frame(kSmall, &status), nullptr);
    EXPECT_EQ(status.status, SpoutStatus::RegistryFull);
    EXPECT_FALSE(status.detail.empty());
    ReceiverChannel receiver;
    receiver.follow("full 7.9");
    EXPECT_TRUE(receiver.refresh()) << "a full registry still serves its senders";

    children[3]->kill();
    children[3]->wait();
    EXPECT_TRUE(publish(late, kSmall, 2)) << "a dead process's entries are free again";
    EXPECT_EQ(list_senders().size(), std::size_t{layout::kRegistryCapacity - layout::kMaxEntriesPerProcess + 1});
}

TEST(ShmProcess, KilledSenderIsReclaimedAndItsReceiversFail) {
    ScopedNamespace ns;
    Pipe hold;
    auto child = sender_process("doomed", 5, hold);
    ASSERT_TRUE(child->ready());
    ReceiverChannel receiver;
    receiver.follow("doomed");
    ASSERT_TRUE(receiver.refresh());
    ASSERT_TRUE(receiver.begin_read());
    EXPECT_EQ(mapped_segments(), 1);

    child->kill();
    // Still a zombie (not reaped): gone for good all the same.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(receiver.refresh());
    EXPECT_EQ(receiver.sender(), nullptr);
    EXPECT_TRUE(list_senders().empty());
    EXPECT_EQ(mapped_segments(), 0) << "the receiver let go of the dead sender's memory";
    EXPECT_TRUE(only_the_registry(ns));
    child->wait();
}

// Shared memory in use on the machine (tmpfs and memfd pages), in bytes.
std::uint64_t shmem_in_use() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        if (key == "Shmem:") return kib * 1024;
        meminfo.ignore(64, '\n');
    }
    return 0;
}

// Nobody calls the library after the kill, and no process starts: the
// frames' memory goes with the sender all the same, since only its own
// descriptor kept it (a receiver's mapping would, until its next call).
TEST(ShmProcess, KilledSendersMemoryIsFreedWithNobodyCalling) {
    ScopedNamespace ns;
    const FrameGeometry large{3840, 2160, 0x8058, 4};
    const std::uint64_t frames = *frame_bytes(large) * layout::kSlotCount;
    Pipe hold;
    Child sender([&](int report_fd) {
        SenderChannel channel("large");
        // Every slot written, so that all of the segment's pages exist.
        for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
            if (!publish(channel, large, static_cast<std::uint8_t>(i + 1))) ::_exit(2);
        }
        shm_test::report(report_fd);
        hold.wait_for_release();
    });
    ASSERT_TRUE(sender.ready());
    const std::uint64_t with_sender = shmem_in_use();
    sender.kill();
    sender.wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::uint64_t after = shmem_in_use();
    while (with_sender - std::min(with_sender, after) < frames * 9 / 10 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = shmem_in_use();
    }
    EXPECT_GE(with_sender - std::min(with_sender, after), frames * 9 / 10)
        << "shared memory before the kill " << with_sender << ", a second after " << after;
    EXPECT_TRUE(only_the_registry(ns));
}

TEST(ShmProcess, SenderKilledMidStreamLeavesNothingBehind) {
    ScopedNamespace ns;
    // Killed while publishing as fast as it can: at any moment of the cycle.
    Child streaming([&](int report_fd) {
        SenderChannel sender("streaming");
        if (!publish(sender, kSmall, 1)) ::_exit(2);
        shm_test::report(report_fd);
        for (std::uint8_t i = 0;; ++i) publish(sender, i % 2 ? kSmall : FrameGeometry{16, 16, 0x8058, 4}, i);
    });
    ASSERT_TRUE(streaming.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    streaming.kill();
    streaming.wait();

    EXPECT_TRUE(only_the_registry(ns));
    EXPECT_TRUE(list_senders().empty());
    SenderChannel successor("streaming");
    EXPECT_TRUE(publish(successor, kSmall, 2)) << "the name is free again";
}

TEST(ShmProcess, ReceiverFollowsANameThatGoesAwayAndComesBack) {
    ScopedNamespace ns;
    ReceiverChannel receiver;
    receiver.follow("phoenix");
    EXPECT_FALSE(receiver.refresh());
    for (std::uint8_t generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE(int{generation});
        Pipe hold;
        auto child = sender_process("phoenix", generation, hold);
        ASSERT_TRUE(child->ready());
        ASSERT_TRUE(receiver.refresh());
        auto read = receiver.begin_read();
        ASSERT_TRUE(read);
        EXPECT_EQ(std::to_integer<int>(read->pixels[0]), generation);
        EXPECT_TRUE(receiver.end_read(*read));
        // Going away by exiting, then by being killed, then by exiting.
        if (generation == 2) child->kill();
        hold.close_write();
        child->wait();
        EXPECT_FALSE(receiver.refresh());
    }
}

TEST(ShmProcess, TornCopiesAreReportedAndNeverDelivered) {
    ScopedNamespace ns;
    // Big enough that a copy takes a while, and every word of a frame holds
    // its frame number: a delivered copy mixing two frames is caught.
    const FrameGeometry geometry{256, 256, 0x8814, 16};
    const std::size_t words = *frame_bytes(geometry) / sizeof(std::uint64_t);
    Child writer([&](int report_fd) {
        SenderChannel sender("hammer");
        bool reported = false;
        for (std::uint64_t frame = 1;; ++frame) {
            auto* pixels = reinterpret_cast<std::uint64_t*>(sender.begin_frame(geometry));
            if (!pixels) ::_exit(2);
            for (std::size_t i = 0; i < words; ++i) pixels[i] = frame;
            sender.commit_frame();
            if (!reported) shm_test::report(report_fd), reported = true;
        }
    });
    ASSERT_TRUE(writer.ready());
    ReceiverChannel receiver;
    receiver.follow("hammer");
    ASSERT_TRUE(receiver.refresh());

    std::vector<std::uint64_t> copy(words);
    int delivered = 0, torn = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        auto read = receiver.begin_read();
        if (!read) continue;
        std::memcpy(copy.data(), read->pixels, read->size_bytes);
        // Dawdling widens the window for the writer to lap us.
        if ((delivered + torn) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (!receiver.end_read(*read)) {
            ++torn;
            continue;
        }
        ++delivered;
        const bool whole =
            std::all_of(copy.begin(), copy.end(), [&](std::uint64_t word) { return word == read->frame_number; });
        ASSERT_TRUE(whole) << "frame " << read->frame_number << " delivered torn";
    }
    EXPECT_GT(delivered, 0);
    std::printf("torn-read check: %d whole copies delivered, %d torn copies refused\n", delivered, torn);
}

TEST(ShmProcess, SteadyStreamingGoesOnWhileAnotherProcessIsStoppedMidRegistration) {
    ScopedNamespace ns;
    Pipe go;
    // Sender and receiver connect, then keep going while another process
    // is stopped half-way through registering. Were anything to wait for
    // it, the alarm would end the worker.
    Child worker([&](int report_fd) {
        SenderChannel sender("steady");
        ReceiverChannel receiver;
        receiver.follow("steady");
        if (!publish(sender, kSmall, 1) || !receiver.refresh()) ::_exit(2);
        shm_test::report(report_fd);
        go.wait_for_release();
        ::alarm(10);
        for (int i = 0; i < 200; ++i) {
            if (!publish(sender, kSmall, static_cast<std::uint8_t>(i)) || !receiver.refresh()) ::_exit(3);
            auto read = receiver.begin_read();
            if (!read || read->frame_number != static_cast<std::uint64_t>(i) + 2 || !receiver.end_read(*read))
                ::_exit(4);
        }
        ::_exit(0);
    });
    ASSERT_TRUE(worker.ready());
    Child holder([&](int) {
        go.close_write();  // only the parent may release the worker
        step_hook = [](Step step) {
            if (step == Step::claim_written) ::raise(SIGSTOP);
        };
        SenderChannel stopped("stopped half-way");
        publish(stopped, kSmall, 1);
    });
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder.pid()), &info, WSTOPPED | WNOWAIT), 0);
    go.close_write();
    EXPECT_EQ(worker.wait(), 0);
}

TEST(ShmProcess, ReceiverKeepsUpWithGeometryChangesUnderLoad) {
    ScopedNamespace ns;
    const FrameGeometry shapes[] = {{64, 64, 0x8058, 4}, {32, 48, 0x8814, 16}, {128, 8, 0x8058, 4}};
    Child writer([&](int report_fd) {
        SenderChannel sender("shifting");
        bool reported = false;
        for (std::uint64_t frame = 1;; ++frame) {
            const FrameGeometry& geometry = shapes[(frame / 16) % 3];
            auto* pixels = reinterpret_cast<std::uint64_t*>(sender.begin_frame(geometry));
            if (!pixels) ::_exit(2);
            std::fill_n(pixels, *frame_bytes(geometry) / 8, frame);
            sender.commit_frame();
            if (!reported) shm_test::report(report_fd), reported = true;
        }
    });
    ASSERT_TRUE(writer.ready());
    ReceiverChannel receiver;
    receiver.follow("shifting");
    std::vector<std::uint64_t> copy;
    int delivered = 0, remaps = 0;
    FrameGeometry last{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(receiver.refresh());
        auto read = receiver.begin_read();
        if (!read) continue;  // a new segment before its first frame
        ASSERT_EQ(read->geometry, receiver.sender()->geometry);
        ASSERT_EQ(read->size_bytes, *frame_bytes(read->geometry));
        copy.resize(read->size_bytes / 8);
        std::memcpy(copy.data(), read->pixels, read->size_bytes);
        if (!receiver.end_read(*read)) continue;
        ++delivered;
        if (read->geometry != last) ++remaps, last = read->geometry;
        ASSERT_TRUE(std::all_of(copy.begin(), copy.end(), [&](std::uint64_t w) { return w == read->frame_number; }));
        // The geometry a frame number was sent with is known: check it matches.
        ASSERT_EQ(read->geometry, shapes[(read->frame_number / 16) % 3]) << read->frame_number;
    }
    EXPECT_GT(delivered, 0);
    EXPECT_GT(remaps, 1);
}
