// Hostile-peer stress run with figures (not a test: it passes no verdict of
// its own beyond printing the counts):
//   1. a sender killed 100 times mid-frame, and how long its receiver takes
//      to notice;
//   2. a streaming process stopped at 100 random moments while others
//      register, list and receive;
//   3. 4 senders and 3 receivers (separate processes) for a minute, every
//      frame checked for tearing and for belonging to the sender followed.
// Usage: spout_stress [seconds for part 3, default 60]
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shm/receiver_channel.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/shared_object.h"

using namespace spout::shm;
using Clock = std::chrono::steady_clock;

namespace {

// kWords is the number of 64-bit words in 256 × 256 × 4 bytes: 262144 / 8 = 32768.
const FrameGeometry kFrame{256, 256, 0x8058, 4};
constexpr std::size_t kWords = 256 * 256 * 4 / 8;

// Every word of a frame carries who sent it and which frame it is.
void fill(std::byte* pixels, std::uint64_t sender, std::uint64_t frame) {
    // Each word is sender << 48 | frame, so sender 2 with frame 1 gives 0x0002000000000001: the
    // sender sits in the top 16 bits and the frame number in the low 48.
    auto* words = reinterpret_cast<std::uint64_t*>(pixels);
    std::fill_n(words, kWords, sender << 48 | frame);
}

pid_t spawn(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    // The child asks for SIGKILL when its parent dies, runs body, then calls _exit(0) so it never
    // returns into main's code; the parent gets the pid.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        ::_exit(0);
    }
    return pid;
}

// Streams frames numbered from 1 with no end, so it leaves only by a signal; when begin_frame
// gives no buffer it sleeps 1 ms and tries again.
[[noreturn]] void stream(const std::string& name, std::uint64_t id) {
    SenderChannel sender(name);
    for (std::uint64_t frame = 1;; ++frame) {
        std::byte* pixels = sender.begin_frame(kFrame);
        if (!pixels) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        fill(pixels, id, frame);
        sender.commit_frame();
    }
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Crashes: children that ended by a signal we did not send.
int crashes = 0;
// Blocks until pid ends; death by any signal counts as a crash, except a SIGKILL that the caller
// says it sent. A nonzero exit status counts as well, e.g. a receiver killed by SIGKILL counts
// because it passes false.
void reap(pid_t pid, bool killed_by_us) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && !(killed_by_us && WTERMSIG(status) == SIGKILL)) ++crashes;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++crashes;
}

// Counts the entries in /dev/shm that begin with prefix, leaving out prefix + "-registry", which
// main unlinks itself once the count is taken.
std::size_t files_left(const std::string& prefix) {
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/dev/shm")) {
        while (dirent* item = ::readdir(directory)) {
            const std::string name = item->d_name;
            if (name.rfind(prefix, 0) == 0 && name != prefix + "-registry") ++count;
        }
        ::closedir(directory);
    }
    return count;
}

// A call slower than this counts as frozen (nothing should take a tenth of it).
constexpr double kFrozenMs = 2000;

}  // namespace

int main(int argc, char** argv) {
    // With no argument the run lasts 60 s; a non-numeric or non-positive argument gives 0 or less
    // from atoi and is raised to 1.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    std::random_device seed;
    std::mt19937 random(seed());
    char ns[32];
    // A random 8-hex-digit namespace is set before any channel is made, and prefix is read after
    // setenv, so the leftover count looks only at this run's objects.
    std::snprintf(ns, sizeof ns, "stress%08x", static_cast<unsigned>(random()));
    ::setenv("SPOUT_NAMESPACE", ns, 1);
    const std::string prefix = object_name_prefix();
    int frozen = 0;

    // ---- 1. killed mid-frame ------------------------------------------------
    std::vector<double> notice_ms;
    for (int round = 0; round < 100; ++round) {
        const pid_t victim = spawn([] { stream("victim", 1); });
        ReceiverChannel receiver;
        receiver.follow("victim");
        while (!receiver.refresh()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // 0 to 20 ms of streaming before the kill, so it lands at a random point of the frame
        // loop.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(victim, SIGKILL);
        const auto killed = Clock::now();
        // The receiver asks again and again, as a render loop does.
        while (receiver.refresh()) {
            if (ms_since(killed) > kFrozenMs) {
                ++frozen;
                break;
            }
        }
        notice_ms.push_back(ms_since(killed));
        reap(victim, true);
    }
    // Sorted, so the median is element 50 of the 100 and the worst is the last.
    std::sort(notice_ms.begin(), notice_ms.end());

    // ---- 2. stopped at random moments --------------------------------------
    int stop_rounds = 0, refusals = 0;
    double worst_call_ms = 0;
    for (int round = 0; round < 100; ++round) {
        const pid_t stopped = spawn([round] {
            // Registers and withdraws over and over: stops land anywhere.
            for (std::uint64_t i = 0;; ++i) {
                // A new channel under the same name on each pass, destroyed at the end of the
                // pass, alternating between a 64×64 and a 256×256 geometry.
                SenderChannel sender("flicker " + std::to_string(round));
                if (std::byte* pixels = sender.begin_frame(i % 2 ? kFrame : FrameGeometry{64, 64, 0x8058, 4})) {
                    std::memset(pixels, 1, 64);
                    sender.commit_frame();
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 10000));
        ::kill(stopped, SIGSTOP);
        // Everything from here to took (register, send, list, connect, read, release) is timed
        // while the child stays stopped wherever it was.
        const auto start = Clock::now();
        SenderChannel bystander("bystander");
        std::byte* pixels = bystander.begin_frame(kFrame);
        if (pixels) {
            fill(pixels, 2, 1);
            bystander.commit_frame();
        } else {
            ++refusals;
        }
        (void)list_senders();
        ReceiverChannel receiver;
        receiver.follow("bystander");
        // Either a failed connect or a failed read counts as one refusal.
        if (!receiver.refresh() || !receiver.begin_read()) ++refusals;
        bystander.release();
        const double took = ms_since(start);
        worst_call_ms = std::max(worst_call_ms, took);
        if (took > kFrozenMs) ++frozen;
        ::kill(stopped, SIGKILL);
        ::kill(stopped, SIGCONT);
        reap(stopped, true);
        ++stop_rounds;
    }

    // ---- 3. 4 senders, 3 receivers ------------------------------------------
    // Counters shared with the receiver processes.
    struct Shared {
        // The counters sit in a MAP_SHARED anonymous mapping made before the forks, so the
        // receiver children's increments reach the parent; placement new zeroes them.
        std::atomic<std::uint64_t> delivered, torn, foreign, slowest_us;
    };
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared{};
    std::vector<pid_t> senders, receivers;
    for (std::uint64_t id = 1; id <= 4; ++id)
        senders.push_back(spawn([id] { stream("load " + std::to_string(id), id); }));
    // until is fixed before the receivers fork; they capture it by reference, which stays valid
    // because each child has its own copy of this stack.
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (std::uint64_t r = 0; r < 3; ++r) {
        // Receivers 0 to 2 follow senders 1 to 3; sender 4 streams with no one following.
        receivers.push_back(spawn([&, r] {
            const std::uint64_t followed = r + 1;
            ReceiverChannel receiver;
            receiver.follow("load " + std::to_string(followed));
            std::vector<std::uint64_t> copy(kWords);
            while (Clock::now() < until) {
                const auto call = Clock::now();
                const bool connected = receiver.refresh();
                auto read = connected ? receiver.begin_read() : std::nullopt;
                if (read) {
                    std::memcpy(copy.data(), read->pixels, kWords * 8);
                    // A copy is counted and checked only when end_read accepts the read.
                    if (receiver.end_read(*read)) {
                        shared->delivered++;
                        const std::uint64_t expect = followed << 48 | read->frame_number;
                        // Mixed words mean torn; uniform words from another sender mean foreign;
                        // the right sender with a frame other than read->frame_number is also
                        // torn. E.g. the receiver following sender 1 that reads frame 7 expects
                        // 0x0001000000000007 in every word.
                        if (std::any_of(copy.begin(), copy.end(), [&](std::uint64_t w) { return w != copy[0]; })) {
                            shared->torn++;
                        } else if (copy[0] >> 48 != followed) {
                            shared->foreign++;
                        } else if (copy[0] != expect) {
                            shared->torn++;
                        }
                    }
                }
                const auto us = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call).count());
                std::uint64_t slowest = shared->slowest_us.load();
                // On failure compare_exchange_weak reloads slowest, so the loop ends once us is
                // stored or is no longer the larger value.
                while (us > slowest && !shared->slowest_us.compare_exchange_weak(slowest, us)) {
                }
            }
        }));
    }
    // Receivers leave on their own once until has passed; senders stream forever, so they are
    // killed.
    for (pid_t pid : receivers) reap(pid, false);
    for (pid_t pid : senders) {
        ::kill(pid, SIGKILL);
        reap(pid, true);
    }
    // kFrozenMs in microseconds is 2,000,000; one receive slower than that adds a single frozen
    // count.
    if (shared->slowest_us.load() > kFrozenMs * 1000) ++frozen;

    const std::size_t left = files_left(prefix);
    const auto median = notice_ms[notice_ms.size() / 2];
    std::printf("vemo stress run (namespace %s)\n", ns);
    std::printf("  sender killed mid-frame:        100 times; dead sender noticed in median %.3f ms, worst %.3f ms\n",
                median, notice_ms.back());
    std::printf(
        "  process stopped at random:      %d times; register+list+receive meanwhile worst %.1f ms, %d refused\n",
        stop_rounds, worst_call_ms, refusals);
    std::printf(
        "  4 senders + 3 receivers:        %d s; %llu frames delivered, %llu torn, %llu foreign, "
        "slowest receive %.3f ms\n",
        seconds, static_cast<unsigned long long>(shared->delivered.load()),
        static_cast<unsigned long long>(shared->torn.load()), static_cast<unsigned long long>(shared->foreign.load()),
        shared->slowest_us.load() / 1000.0);
    std::printf("  crashes: %d   frozen calls (> %.0f ms): %d   files left in /dev/shm: %zu\n", crashes, kFrozenMs,
                frozen, left);
    ::shm_unlink(("/" + prefix + "-registry").c_str());
    // The exit status is 0 only when every count that matters is zero.
    const bool clean =
        crashes == 0 && frozen == 0 && left == 0 && shared->torn.load() == 0 && shared->foreign.load() == 0;
    return clean ? 0 : 1;
}
