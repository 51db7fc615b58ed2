// How receivers reach a sender's frames: handed over on a socket the sender
// owns in the user's private place, never opened through a path an entry
// names. Real processes throughout: senders and receivers in other PID
// namespaces sharing /dev/shm (as --ipc=host containers do), a hostile peer
// of the same user planting an entry, and processes of another user trying
// to flood the sender's sockets.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Spout.h"
#include "gl_test_context.h"
#include "raw_socket.h"
#include "shm/entry_lock.h"
#include "shm/frame_segment.h"
#include "shm/frame_slots.h"
#include "shm/gpu_area.h"
#include "shm/layout.h"
#include "shm/private_place.h"
#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/segment_handover.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/validation.h"
#include "shm_test_process.h"

extern char** environ;

namespace {

using namespace spout::shm;
using shm_test::Child;
using shm_test::Pipe;
using shm_test::RawRegistry;
using shm_test::ScopedNamespace;

const FrameGeometry kSmall{16, 8, 0x8058, 4};
constexpr uid_t kNobody = 65534;

bool publish(SenderChannel& sender, std::uint8_t fill) { return shm_test::publish(sender, kSmall, fill); }

// Follows `name` and reads one whole frame; its first byte, or -1.
int first_byte_received(const std::string& name, Outcome* why = nullptr) {
    ReceiverChannel receiver;
    receiver.follow(name);
    if (!receiver.refresh(why)) return -1;
    auto read = receiver.begin_read();
    if (!read) return -1;
    const int first = std::to_integer<int>(read->pixels[0]);
    return receiver.end_read(*read) ? first : -1;
}

void become_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(99);
    }
}

}  // namespace

// Both ways across PID namespaces that share /dev/shm: a sender that is pid 1
// of its own namespace (its entry's pid names the outer init), and a
// receiver whose /proc is its own namespace's, as in a container.
TEST(SenderSocket, ReceiversReachSendersAcrossPidNamespacesSharingDevShm) {
    ASSERT_EQ(::geteuid(), 0u) << "another PID namespace needs root";
    ScopedNamespace ns;
    Pipe hold;
    Child outer_of_inside([&](int report_fd) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        Child inside([&](int inner_report_fd) {
            ::alarm(30);
            if (::getpid() != 1) ::_exit(2);
            SenderChannel sender("inside");
            if (!publish(sender, 41)) ::_exit(3);
            shm_test::report(inner_report_fd);
            hold.wait_for_release();
        });
        if (!inside.ready()) ::_exit(4);
        hold.close_write();  // only the test holds it open
        shm_test::report(report_fd);
        ::_exit(inside.wait());
    });
    ASSERT_TRUE(outer_of_inside.ready());
    Outcome why;
    EXPECT_EQ(first_byte_received("inside", &why), 41) << why.detail;

    SenderChannel outside("outside");
    ASSERT_TRUE(publish(outside, 42));
    Child container([](int) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
        Child inner([](int) {
            ::alarm(30);
            // Its own /proc, where the sender's pid names nothing (or another process).
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(79);
            Outcome inner_why;
            const int got = first_byte_received("outside", &inner_why);
            if (got != 42) std::fprintf(stderr, "in the container: %d, %s\n", got, inner_why.detail.c_str());
            ::_exit(got == 42 ? 0 : 2);
        });
        ::_exit(inner.wait());
    });
    EXPECT_EQ(container.wait(), 0);
    hold.close_write();
    EXPECT_EQ(outer_of_inside.wait(), 0);
}

namespace {

// A sealed memfd holding a valid segment of kSmall, first slot published
// (every byte 0x5e), that nobody offers; `sealed` false leaves it unsealed.
int unoffered_segment(std::uint64_t segment_id, bool sealed) {
    const auto sizes = segment_sizes(kSmall, layout::kSlotCount);
    const int fd = ::memfd_create("private-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (!sizes || fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizes->total_size)) != 0) return -1;
    auto* image =
        static_cast<std::byte*>(::mmap(nullptr, sizes->total_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (image == MAP_FAILED) return -1;
    const SegmentLayout made{kSmall, layout::kSlotCount, *sizes, segment_id, static_cast<std::int32_t>(::getpid())};
    write_segment_header(image, made);
    begin_slot_write(image, 0);
    std::memset(image + sizes->data_offset, 0x5e, *frame_bytes(kSmall));
    commit_slot_write(image, 0, 1, 1);
    if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        return -1;
    }
    return fd;
}

// A control object as a sender makes one (kept for the peer's life), so
// that an answer is refused for what is wrong with its segment, not for a
// missing second descriptor.
int control_object(std::uint64_t segment_id) {
    static std::optional<ControlMapping> control;
    control = create_control(segment_id);
    return control ? control->fd.get() : -1;
}

std::uint64_t inode_of(int fd) {
    struct stat info = {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

void hand_over(int peer, std::uint64_t segment_id, std::uint64_t inode, const std::vector<int>& fds) {
    const HandoverMessage message{kHandoverMagic, kHandoverVersion, segment_id, inode};
    (void)spout_test::send_with_descriptors(peer, &message, sizeof message, fds, MSG_NOSIGNAL);
}

}  // namespace

// The hostile peer: a process of the same user writes an entry for a sender
// that does not exist, holding the entry's lock so that it reads as live.
// Either the entry's pid and descriptor number name a descriptor of another
// process, one that holds a valid frame segment but never offered it, or the
// peer answers on the socket the entry's id names with what it likes. A
// receiver following the entry gets nothing, at once, and is not hurt.
TEST(SenderSocket, AHostilePeersEntryOrAnswerReachesNothingAndHangsNobody) {
    ScopedNamespace ns;
    SenderChannel honest("honest");
    ASSERT_TRUE(publish(honest, 1));
    Outcome place_why;
    const auto place = private_place(false, place_why);
    ASSERT_TRUE(place) << place_why.detail;

    enum class Answer { none_offered, fifo, unsealed, three_descriptors, silence, wrong_id };
    const std::pair<const char*, Answer> cases[] = {
        {"an entry naming a descriptor nobody offered", Answer::none_offered},
        {"a FIFO handed over", Answer::fifo},
        {"an unsealed memfd handed over", Answer::unsealed},
        {"three descriptors", Answer::three_descriptors},
        {"no answer", Answer::silence},
        {"the answer for another segment", Answer::wrong_id},
    };
    std::uint64_t segment_id = 0x5ec7e7;
    for (const auto& [what, answer] : cases) {
        SCOPED_TRACE(what);
        ++segment_id;
        struct About {
            int fd;
            std::uint64_t inode;
        };
        int about_pipe[2];
        ASSERT_EQ(::pipe(about_pipe), 0);
        Pipe hold;
        Child peer([&, answer = answer](int report_fd) {
            const int segment = unoffered_segment(segment_id, answer != Answer::unsealed);
            const int control = control_object(segment_id);
            std::string fifo_path = *place + "/hostile.fifo";
            ::unlink(fifo_path.c_str());
            const int fifo = ::mkfifo(fifo_path.c_str(), 0600) == 0
                                 ? ::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                                 : -1;
            if (segment < 0 || control < 0 || fifo < 0) ::_exit(2);
            const int handed = answer == Answer::fifo ? fifo : segment;
            const About about{handed, inode_of(handed)};
            if (::write(about_pipe[1], &about, sizeof about) != sizeof about) ::_exit(3);
            int listener = -1;
            if (answer != Answer::none_offered) {
                listener = spout_test::listen_seqpacket(*place + "/" + handover_name(segment_id), 8);
                if (listener < 0) ::_exit(4);
            }
            shm_test::report(report_fd);
            std::vector<int> kept;
            while (listener >= 0) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) break;
                kept.push_back(connection);  // held open: the receiver must not wait for a close
                switch (answer) {
                    case Answer::three_descriptors:
                        hand_over(connection, segment_id, about.inode, {segment, control, fifo});
                        break;
                    case Answer::silence:
                        break;
                    case Answer::wrong_id:
                        hand_over(connection, segment_id + 1, about.inode, {segment, control});
                        break;
                    default:
                        hand_over(connection, segment_id, about.inode, {handed, control});
                        break;
                }
            }
            hold.wait_for_release();
        });
        ASSERT_TRUE(peer.ready());
        About about{};
        ASSERT_EQ(::read(about_pipe[0], &about, sizeof about), static_cast<ssize_t>(sizeof about));
        ::close(about_pipe[0]);
        ::close(about_pipe[1]);

        RawRegistry raw(shm_test::registry_path(ns));
        ASSERT_TRUE(raw.ok());
        const std::uint32_t index = layout::kRegistryCapacity - 1;
        const int liar_fd = ::open(shm_test::registry_path(ns).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_TRUE(try_lock_entry(liar_fd, index));
        layout::RegistryEntry planted{};
        planted.name_length = 4;
        std::memcpy(planted.name, "liar", 4);
        planted.width = kSmall.width;
        planted.height = kSmall.height;
        planted.gl_internal_format = kSmall.gl_internal_format;
        planted.bytes_per_pixel = kSmall.bytes_per_pixel;
        planted.owner_pid = peer.pid();
        planted.segment_fd = about.fd;
        planted.segment_inode = about.inode;
        planted.segment_id = segment_id;
        planted.registration_order = 1u << 30;
        planted.state = layout::kEntryUsed;
        std::memcpy(&raw.entry(index), &planted, sizeof planted);

        ASSERT_TRUE(find_sender("liar")) << "the entry itself holds up";
        Outcome why;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(first_byte_received("liar", &why), -1) << "the peer's memory was read";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(why.status, SpoutStatus::SenderUnreachable) << why.detail;
        EXPECT_EQ(first_byte_received("honest"), 1);
        ::close(liar_fd);
        hold.close_write();
        peer.kill();
        ::unlink((*place + "/hostile.fifo").c_str());
        ::unlink((*place + "/" + handover_name(segment_id)).c_str());
    }
}

// Looking for senders where nobody ever sent leaves no file anywhere.
TEST(SenderSocket, LookingWhereNobodySendsCreatesNothing) {
    ScopedNamespace ns;
    Outcome listing;
    EXPECT_TRUE(list_senders(&listing).empty());
    EXPECT_TRUE(listing.ok()) << "no sender is no failure: " << listing.detail;
    EXPECT_FALSE(find_sender("anyone"));
    EXPECT_FALSE(active_sender());
    ReceiverChannel receiver;
    Outcome why;
    EXPECT_FALSE(receiver.refresh(&why));
    EXPECT_EQ(why.status, SpoutStatus::NoSender) << why.detail;
    Child other_process([](int) { ::_exit(list_senders().empty() ? 0 : 1); });
    EXPECT_EQ(other_process.wait(), 0);
    EXPECT_TRUE(ns.objects().empty()) << ns.objects().front();
    Outcome place_why;
    if (const auto place = private_place(false, place_why)) {
        EXPECT_FALSE(std::filesystem::exists(*place + "/" + ns.object_prefix() + "-registry"));
    }
    // The first sender makes the registry, and then it is found.
    SenderChannel sender("first");
    ASSERT_TRUE(publish(sender, 3));
    EXPECT_EQ(first_byte_received("first"), 3);
}

namespace {

// A GPU-path sender in a process of its own (gpu_sharing_peer), numbering
// its frames in their first four bytes; killed when it goes out of scope.
class StreamingPeer {
public:
    explicit StreamingPeer(const std::string& name) {
        std::vector<std::string> args{GPU_SHARING_PEER, "stream", name, "64", "64", "4000000000", "64", "64"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, GPU_SHARING_PEER, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~StreamingPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (step()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Frames a new memory receiver gets from `name` in `span`: distinct frame
// numbers, as the sender wrote them into the pixels.
std::size_t frames_received(const std::string& name, std::chrono::milliseconds span) {
    Spout receiver;
    receiver.SetReceiverName(name.c_str());
    std::vector<std::byte> image(64 * 64 * 4);
    std::set<std::uint32_t> seen;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (!receiver.ReceiveImage(image.data(), 64, 64, PixelLayout::RGBA8, 64 * 4, RowOrder::BottomFirst, nullptr)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        std::uint32_t frame = 0;
        std::memcpy(&frame, image.data(), sizeof frame);
        seen.insert(frame);
    }
    return seen.size();
}

// Keeps a Unix socket's queue full, through both ways of naming it: as an
// abstract name, and as a path. Threads connect blocking, so that the kernel
// hands each a place in the queue the moment one frees, at no cost while it
// waits; a refused try is not retried for a millisecond. The flood is of the
// socket, not of the machine.
void flood(const std::vector<sockaddr_un>& targets, const std::vector<socklen_t>& lengths) {
    const auto connect_forever = [&] {
        for (;;) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&targets[i]), lengths[i]) == 0;
                ::close(fd);  // the queued connection stays until the sender takes it
                if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    for (int i = 0; i < 7; ++i) std::thread(connect_forever).detach();
    connect_forever();
}

}  // namespace

// Four processes of another user try to fill the sender's sockets, whose
// names anyone can read (/proc/net/unix lists them): a memory receiver that
// arrives meanwhile gets its frames as fast as one that arrived in peace. The
// GPU receiver here has taken the ring, so the sender writes pixels only for
// receivers that could tell it they need them.
TEST(SenderSocket, AnotherUsersFloodDoesNotSlowAMemoryReceiver) {
    ASSERT_EQ(::geteuid(), 0u) << "acting as another user needs root";
    ScopedNamespace ns;
    spout_test::GlContext context;
    const std::string name = "flooded";
    StreamingPeer peer(name);
    ASSERT_TRUE(peer.started());
    Spout gpu_receiver;
    gpu_receiver.SetReceiverName(name.c_str());
    spout_test::Texture target;
    spout_test::bind_once(target);
    ASSERT_TRUE(eventually([&] {
        return gpu_receiver.ReceiveTexture(target.id(), GL_TEXTURE_2D, false, 0) && gpu_receiver.GetGpuSharing();
    })) << "the sender's GPU path must be taken here";

    // Every socket of the sender, by every name another user could try.
    std::vector<sockaddr_un> targets;
    std::vector<socklen_t> lengths;
    const auto add_abstract = [&](const std::string& socket_name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
        targets.push_back(address);
        lengths.push_back(static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size()));
    };
    const auto add_path = [&](const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
        targets.push_back(address);
        lengths.push_back(sizeof address);
    };
    const auto found = Registry::current()->find(name);
    ASSERT_TRUE(found);
    Outcome why;
    const auto segment = open_segment(found->entry, why);
    ASSERT_TRUE(segment) << why.detail;
    const auto offer = read_gpu_offer(segment->mapping.data(), segment->layout);
    ASSERT_TRUE(offer);
    add_abstract(offer->socket_name);
    Outcome place_why;
    if (const auto place = private_place(false, place_why)) {
        add_path(*place + "/" + offer->socket_name);
        for (const auto& item : std::filesystem::directory_iterator(*place)) {
            if (item.path().extension() == ".seg") add_path(item.path().string());
        }
    }

    const auto span = std::chrono::milliseconds(1500);
    const std::size_t in_peace = frames_received(name, span);
    std::vector<std::unique_ptr<Child>> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(std::make_unique<Child>([&](int report_fd) {
            become_nobody();
            shm_test::report(report_fd);
            flood(targets, lengths);
        }));
        ASSERT_TRUE(flooders.back()->ready());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t flooded = frames_received(name, span);
    flooders.clear();
    const double ratio = static_cast<double>(flooded) / static_cast<double>(std::max<std::size_t>(in_peace, 1));
    std::printf("memory receiver: %zu frames in peace, %zu under the flood (ratio %.2f)\n", in_peace, flooded, ratio);
    EXPECT_GT(in_peace, 50u) << "the sender streams";
    // A flood that held the queue gave 54 frames against 1,117 (0.05); the
    // bound leaves room for a loaded machine, whose two windows differ by a
    // fifth on their own. The figure itself is the benchmark's to show.
    EXPECT_GE(ratio, 0.5);
}

// The private place of a user that has none yet: eight processes of that
// user make it at once and all end up with the same directory, while
// things planted beforehand at names of its form (older, so that a rule
// that takes the oldest name would pick them) are passed over.
TEST(PrivatePlace, MakersRacingAgreeOnOneAndDecoysAreIgnored) {
    ASSERT_EQ(::geteuid(), 0u) << "acting as another user needs root";
    std::random_device random;
    const uid_t uid = 60000 + random() % 5000;  // a user nobody else's test runs as
    const std::string prefix = "/dev/shm/spout-" + std::to_string(uid) + ".";
    const auto remove_all = [&] {
        for (const auto& item : std::filesystem::directory_iterator("/dev/shm")) {
            if (item.path().string().rfind(prefix, 0) == 0) std::filesystem::remove_all(item.path());
        }
    };
    remove_all();
    const std::string elsewhere = "/tmp/vemo-place-target-" + std::to_string(uid);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::chown(elsewhere.c_str(), uid, uid), 0);
    std::vector<std::string> decoys;
    const auto decoy = [&](const char* digits) {
        decoys.push_back(prefix + digits);
        return decoys.back();
    };
    ASSERT_EQ(::symlink(elsewhere.c_str(), decoy("0000000000000001").c_str()), 0);
    ASSERT_EQ(::lchown(decoys.back().c_str(), uid, uid), 0);
    const int file = ::open(decoy("0000000000000002").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0700);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::chown(decoys.back().c_str(), uid, uid), 0);
    ASSERT_EQ(::mkfifo(decoy("0000000000000003").c_str(), 0700), 0);
    ASSERT_EQ(::chown(decoys.back().c_str(), uid, uid), 0);
    ASSERT_EQ(::mkdir(decoy("0000000000000004").c_str(), 0755), 0);  // others may enter
    ASSERT_EQ(::chown(decoys.back().c_str(), uid, uid), 0);
    ASSERT_EQ(::mkdir(decoy("0000000000000005").c_str(), 0700), 0);  // root's, not the user's
    ASSERT_EQ(::mkdir(decoy("000000000000000g").c_str(), 0700), 0);  // not 16 hex digits
    ASSERT_EQ(::chown(decoys.back().c_str(), uid, uid), 0);

    constexpr int kMakers = 8;
    constexpr std::size_t kLine = 128;
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    Pipe start;
    std::vector<std::unique_ptr<Child>> makers;
    for (int i = 0; i < kMakers; ++i) {
        makers.push_back(std::make_unique<Child>([&](int report_fd) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(99);
            }
            shm_test::report(report_fd);
            start.wait_for_release();
            Outcome why;
            const auto place = private_place(true, why);
            char line[kLine] = {};
            std::snprintf(line, sizeof line, "%s", place ? place->c_str() : ("none: " + why.detail).c_str());
            ::_exit(::write(answers[1], line, sizeof line) == static_cast<ssize_t>(sizeof line) ? 0 : 2);
        }));
        ASSERT_TRUE(makers.back()->ready());
    }
    start.close_write();
    std::set<std::string> places;
    for (int i = 0; i < kMakers; ++i) {
        char line[kLine] = {};
        ASSERT_EQ(::read(answers[0], line, sizeof line), static_cast<ssize_t>(sizeof line));
        places.insert(line);
    }
    for (auto& maker : makers) EXPECT_EQ(maker->wait(), 0);
    ::close(answers[0]);
    ::close(answers[1]);

    ASSERT_EQ(places.size(), 1u) << *places.begin() << " and " << *places.rbegin();
    const std::string chosen = *places.begin();
    EXPECT_EQ(std::find(decoys.begin(), decoys.end(), chosen), decoys.end()) << chosen;
    struct stat info = {};
    ASSERT_EQ(::lstat(chosen.c_str(), &info), 0) << chosen;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    int valid = 0;
    for (const auto& item : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string path = item.path().string();
        if (path.rfind(prefix, 0) != 0 || std::find(decoys.begin(), decoys.end(), path) != decoys.end()) continue;
        ++valid;
    }
    EXPECT_EQ(valid, 1) << "the makers that lost removed their directories";
    for (const std::string& path : decoys) EXPECT_EQ(::lstat(path.c_str(), &info), 0) << "left alone: " << path;
    remove_all();
    std::filesystem::remove_all(elsewhere);
}
