// The sender's descriptor socket lives in the user's private place, a 0700
// directory: a process of another user that learns its path (from
// /proc/net/unix, say) cannot even connect, so it can neither ask for the
// ring's memory nor fill the socket's queue; the sender checks the peer's
// credentials as well. Here a process of another user asks exactly as a
// receiver does, and a process of this user asking the same way shows that
// the question itself would be answered.
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/ring/descriptor_socket.h"
#include "raw_socket.h"
#include "shm/private_place.h"

namespace {

using spout::gpu::kNeedMessage;
using spout::gpu::kRingMessage;
using spout::gpu::NeedMessage;
using spout::gpu::ReceiverNeed;
using spout::gpu::RingMessage;
using spout::gpu::RingServer;

constexpr std::uint64_t kSegmentId = 42;
constexpr uid_t kNobody = 65534;

enum Answer { got_descriptor = 10, refused = 11, no_answer = 12, could_not_ask = 13 };

// In the child: connects to `path` as a receiver would, asks for the ring,
// and says what came back within 5 s.
int ask_for_ring(const std::string& path) {
    const int fd = spout_test::connect_seqpacket(path);
    if (fd < 0) return could_not_ask;
    const NeedMessage need{kNeedMessage, static_cast<std::uint32_t>(ReceiverNeed::gpu_wanted), kSegmentId};
    if (::send(fd, &need, sizeof need, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof need)) return refused;
    const timeval five_seconds{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds);
    RingMessage ring{};
    std::vector<int> fds;
    const ssize_t got = spout_test::receive_with_descriptors(fd, &ring, sizeof ring, fds, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN)) return refused;
    if (got < 0) return no_answer;
    return fds.empty() ? no_answer : got_descriptor;
}

}  // namespace

TEST(GpuDescriptorSocket, OnlyTheSendersOwnUserGetsTheRingsMemory) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    struct Case {
        const char* who;
        uid_t uid;
        int answer;
    };
    const Case cases[] = {
        {"this user", ::geteuid(), got_descriptor},
        {"another user", kNobody, could_not_ask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        auto server = RingServer::listen();
        ASSERT_TRUE(server);
        const int memory = ::memfd_create("ring-slot", MFD_CLOEXEC);
        ASSERT_GE(memory, 0);
        ASSERT_EQ(::ftruncate(memory, 4096), 0);
        RingMessage ring{};
        ring.type = kRingMessage;
        ring.slot_count = 1;
        ring.segment_id = kSegmentId;
        ring.width = ring.height = 32;
        ring.memory_size[0] = 4096;

        spout::shm::Outcome why;
        const auto place = spout::shm::private_place(false, why);
        ASSERT_TRUE(place) << why.detail;
        const std::string name = *place + "/" + server->name();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(c.uid, c.uid, c.uid) != 0 ||
                                         ::setresuid(c.uid, c.uid, c.uid) != 0)) {
                ::_exit(99);
            }
            ::_exit(ask_for_ring(name));
        }
        // The sender serves its socket from its send calls: here, every ms.
        int status = 0;
        const timespec one_ms{0, 1'000'000};
        while (::waitpid(child, &status, WNOHANG) == 0) {
            server->serve(ring, {memory});
            ::nanosleep(&one_ms, nullptr);
        }
        ::close(memory);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.answer);
        EXPECT_EQ(server->gpu_receivers(), 0u);
    }
}
