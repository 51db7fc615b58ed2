// What other processes of the user (and of other users) do cannot hang,
// crash or fool this one: peers stopped or killed at any step of changing
// the registry, exec, zombies, other PID namespaces, a missing /proc, files
// planted or removed, shared memory shrunk, passing failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "shm/entry_lock.h"
#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/private_place.h"
#include "shm/receiver_channel.h"
#include "shm/registry.h"
#include "shm/segment_handover.h"
#include "shm/sender_channel.h"
#include "shm/sender_directory.h"
#include "shm/test_hooks.h"
#include "shm/validation.h"
#include "shm_test_process.h"

using namespace spout::shm;
using shm_test::Child;
using shm_test::Pipe;
using shm_test::publish;
using shm_test::RawRegistry;
using shm_test::registry_path;
using shm_test::ScopedNamespace;

namespace {

const FrameGeometry kSmall{8, 8, 0x8058, 4};
const FrameGeometry kWide{16, 4, 0x8058, 4};
constexpr uid_t kNobody = 65534;

std::vector<std::string> names_of(const std::vector<SenderSummary>& senders) {
    std::vector<std::string> names;
    for (const auto& sender : senders) names.push_back(sender.name);
    return names;
}

bool listed(const std::string& name) {
    const auto names = names_of(list_senders());
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Connects to `name` and reads one whole frame of it.
bool receives(const std::string& name, Outcome* why = nullptr) {
    ReceiverChannel receiver;
    receiver.follow(name);
    if (!receiver.refresh(why)) return false;
    auto read = receiver.begin_read();
    return read && receiver.end_read(*read);
}

// Waits (without limit: the child is ours and does not wait on anything)
// until the child stopped or ended; true when it stopped.
bool halted_stopped(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return false;
    return info.si_code == CLD_STOPPED;
}

// In a fresh process: registers, lists, finds the active sender and
// receives, each of which must come back (the alarm ends a process that
// hangs). Exit code 0 when all of it worked.
int bystander_exit_code(const std::string& name) {
    Child bystander([name](int) {
        ::alarm(20);
        SenderChannel sender(name);
        if (!publish(sender, kSmall, 7)) ::_exit(2);
        if (!listed(name)) ::_exit(3);
        if (!active_sender()) ::_exit(4);
        if (!receives(name)) ::_exit(5);
        sender.release();
        ::_exit(listed(name) ? 6 : 0);
    });
    return bystander.wait();
}

// The registry as a careful reader sees it: every entry in a known state,
// and no name held by two live entries.
void expect_consistent(const ScopedNamespace& ns) {
    RawRegistry raw(registry_path(ns));
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(validate_registry(static_cast<const std::byte*>(raw.address), layout::kRegistryBytes));
    std::set<std::string> live_names;
    for (std::uint32_t i = 0; i < layout::kRegistryCapacity; ++i) {
        const std::uint32_t state = raw.entry(i).state;
        ASSERT_TRUE(state == layout::kEntryFree || state == layout::kEntryClaimed || state == layout::kEntryUsed)
            << "entry " << i;
        EntrySnapshot snapshot;
        if (read_entry(raw.entry(i), snapshot) != EntryCheck::used) continue;
        if (!entry_locked_elsewhere(raw.fd, i)) continue;  // a dead sender's, free for the taking
        EXPECT_TRUE(live_names.insert(std::string(snapshot.name_view())).second) << "two live '" << snapshot.name;
    }
}

// Runs `body` as another user (uid and gid 65534, no groups), as setpriv
// --reuid --regid --clear-groups would. Exit code of the child.
int as_nobody(const std::function<int()>& body) {
    Child child([&](int) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    });
    return child.wait();
}

// A directory only this user can use, removed afterwards: a stand-in for
// $XDG_RUNTIME_DIR.
struct RuntimeDirectory {
    std::string path;
    std::string old;
    bool had_old = false;
    RuntimeDirectory() {
        char pattern[] = "/tmp/vemo-runtime-XXXXXX";
        path = ::mkdtemp(pattern);
        if (const char* value = std::getenv("XDG_RUNTIME_DIR")) old = value, had_old = true;
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDirectory() {
        if (had_old)
            ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(path);
    }
};

struct NoRuntimeDirectory {
    std::string old;
    bool had_old = false;
    NoRuntimeDirectory() {
        if (const char* value = std::getenv("XDG_RUNTIME_DIR")) old = value, had_old = true;
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~NoRuntimeDirectory() {
        if (had_old) ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    }
};

// Which step and signal the child's hook acts on.
Step hook_step;
int hook_signal;

}  // namespace

TEST(ShmPeer, StoppedOrKilledAtEveryStepOfChangingTheRegistryBlocksNobody) {
    const Step steps[] = {Step::registry_built, Step::segment_made,    Step::claim_locked, Step::claim_marked,
                          Step::claim_written,  Step::claim_published, Step::update_begun, Step::withdraw_freed};
    for (const int signal : {SIGSTOP, SIGKILL}) {
        for (const Step step : steps) {
            SCOPED_TRACE(std::string(signal == SIGSTOP ? "stopped" : "killed") + " at step " +
                         std::to_string(static_cast<int>(step)));
            ScopedNamespace ns;  // the victim is the first to open it: it builds the registry
            hook_step = step;
            hook_signal = signal;
            Child victim([](int report_fd) {
                step_hook = [](Step reached) {
                    if (reached != hook_step) return;
                    step_hook = nullptr;  // once: what follows runs as usual
                    ::raise(hook_signal);
                };
                SenderChannel sender("victim");
                if (!publish(sender, kSmall, 1) || !publish(sender, kWide, 2)) ::_exit(2);
                sender.release();
                step_hook = nullptr;
                shm_test::report(report_fd);
                ::pause();
            });
            const bool stopped = halted_stopped(victim.pid());
            ASSERT_EQ(stopped, signal == SIGSTOP);

            // Everyone else goes on, and the registry stays whole.
            EXPECT_EQ(bystander_exit_code("bystander"), 0);
            expect_consistent(ns);
            if (!stopped) {
                EXPECT_FALSE(listed("victim"));
                EXPECT_EQ(bystander_exit_code("victim"), 0) << "a killed sender's name is free again";
            } else {
                // Let it finish: it withdraws as if nothing had happened.
                ::kill(victim.pid(), SIGCONT);
                ASSERT_TRUE(victim.ready());
                EXPECT_FALSE(listed("victim"));
                expect_consistent(ns);
            }
            victim.kill();
            victim.wait();
            EXPECT_TRUE(shm_test::only_the_registry(ns)) << "nothing is left behind";
        }
    }
}

TEST(ShmPeer, LivenessIsNotFooledByAZombieLeaderAnotherPidNamespaceOrAMissingProc) {
    ScopedNamespace ns;
    // A sender whose main thread has ended while another thread sends: the
    // leader is a zombie, the process is alive.
    Child orphaned([](int report_fd) {
        std::thread([report_fd] {
            SenderChannel sender("orphaned leader");
            if (!publish(sender, kSmall, 1)) ::_exit(2);
            shm_test::report(report_fd);
            for (std::uint8_t i = 0;; ++i) {
                publish(sender, kSmall, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }).detach();
        ::syscall(SYS_exit, 0);  // this thread only
    });
    ASSERT_TRUE(orphaned.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::ifstream stat("/proc/" + std::to_string(orphaned.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        ASSERT_NE(text.find(") Z "), std::string::npos) << "the leader is a zombie: " << text;
    }
    EXPECT_TRUE(listed("orphaned leader"));
    ReceiverChannel receiver;
    receiver.follow("orphaned leader");
    ASSERT_TRUE(receiver.refresh());
    const std::uint64_t first = receiver.newest_frame_number();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(receiver.refresh());
    EXPECT_GT(receiver.newest_frame_number(), first) << "still publishing, still followed";

    SenderChannel outside("outside");
    ASSERT_TRUE(publish(outside, kSmall, 3));

    // Processes in another PID namespace and without /proc look at the
    // registry (and register there) without taking anything from us.
    Child other_namespace([](int) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        Child inner([](int) {
            ::alarm(20);
            if (::getpid() != 1) ::_exit(2);
            if (!listed("outside") || !listed("orphaned leader")) ::_exit(3);
            SenderChannel inside("inside");
            if (!publish(inside, kSmall, 4)) ::_exit(4);
            ::_exit(listed("outside") ? 0 : 5);
        });
        ::_exit(inner.wait());
    });
    const int namespace_result = other_namespace.wait();
    if (namespace_result == 77) {
        ADD_FAILURE() << "unshare(CLONE_NEWPID) refused: this test needs root";
    }
    EXPECT_EQ(namespace_result, 0);

    Child without_proc([](int) {
        ::alarm(20);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
            ::_exit(77);
        }
        if (::access("/proc/self", F_OK) == 0) ::_exit(2);
        if (!listed("outside") || !listed("orphaned leader")) ::_exit(3);
        // Frames are handed over by their sender: /proc is not needed.
        if (!receives("outside")) ::_exit(4);
        SenderChannel no_proc("no proc");
        ::_exit(publish(no_proc, kSmall, 5) ? 0 : 6);
    });
    EXPECT_EQ(without_proc.wait(), 0);

    EXPECT_TRUE(listed("outside"));
    EXPECT_TRUE(receives("outside"));
    EXPECT_TRUE(receives("orphaned leader"));
    EXPECT_TRUE(publish(outside, kSmall, 6)) << "its registration was never taken away";
    expect_consistent(ns);
}

TEST(ShmPeer, SenderThatCallsExecIsGoneAtOnce) {
    ScopedNamespace ns;
    Child execs([](int report_fd) {
        SenderChannel sender("execs");
        if (!publish(sender, kSmall, 1)) ::_exit(2);
        shm_test::report(report_fd);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(3);
    });
    ASSERT_TRUE(execs.ready());
    // Until the exec is done the sender may still be there.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream comm("/proc/" + std::to_string(execs.pid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kernel names the new program before the old one's descriptors
    // are released (their last close runs as exec returns), so the locks
    // may outlive the new name by a moment; never until the sleep ends.
    for (int i = 0; i < 400 && listed("execs"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(listed("execs"));
    EXPECT_FALSE(active_sender());
    SenderChannel successor("execs");
    EXPECT_TRUE(publish(successor, kSmall, 2)) << "the name is free while the new program runs";
    EXPECT_EQ(active_sender()->name, "execs");
    EXPECT_EQ(active_sender()->pid, ::getpid());
}

TEST(ShmPeer, FilesPlantedAtTheRegistryNameNeitherBlockNorCaptureAnyone) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"another user's file",
         [](const std::string& path) {
             ASSERT_EQ(as_nobody([&] {
                           const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
                           return fd >= 0 ? 0 : 1;
                       }),
                       0);
         },
         true},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a symbolic link", [](const std::string& path) { ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only planting another user's file needs root; the other files anyone can plant.
        if (c.needs_root && ::geteuid() != 0) continue;
        ScopedNamespace ns;
        const std::string path = registry_path(ns);
        c.plant(path);
        {
            // Without a runtime directory (services, cron jobs, sudo,
            // containers): the registry moves to the user's private place,
            // and every process of the user finds it there, with a runtime
            // directory of its own or without.
            NoRuntimeDirectory none;
            Pipe hold;
            Child sender_process([&](int report_fd) {
                ::alarm(20);
                SenderChannel sender("moved");
                Outcome why;
                if (!sender.begin_frame(kSmall, &why)) {
                    std::fprintf(stderr, "refused: %s\n", why.detail.c_str());
                    ::_exit(2);
                }
                sender.commit_frame();
                shm_test::report(report_fd);
                hold.wait_for_release();
            });
            ASSERT_TRUE(sender_process.ready());
            EXPECT_TRUE(receives("moved"));
            Child with_runtime([](int) {
                RuntimeDirectory runtime;
                ::_exit(receives("moved") && listed("moved") ? 0 : 1);
            });
            EXPECT_EQ(with_runtime.wait(), 0) << "a process with a runtime directory finds the same registry";
            Outcome why;
            const auto place = private_place(false, why);
            ASSERT_TRUE(place) << why.detail;
            const std::string moved = *place + "/" + ns.object_prefix() + "-registry";
            EXPECT_TRUE(std::filesystem::exists(moved));
            hold.close_write();
            EXPECT_EQ(sender_process.wait(), 0);
            ::unlink(moved.c_str());
        }
        struct stat planted = {};
        EXPECT_EQ(::lstat(path.c_str(), &planted), 0) << "what was planted is left alone";
        ::unlink(path.c_str());
    }
}

TEST(ShmPeer, AnotherUserCanNeitherReadNorListNorOpenOurSenders) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ScopedNamespace ns;
    SenderChannel sender("private");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    const auto found = Registry::current()->find("private");
    ASSERT_TRUE(found);
    const std::string registry = registry_path(ns);
    const std::string frames =
        "/proc/" + std::to_string(found->entry.owner_pid) + "/fd/" + std::to_string(found->entry.segment_fd);
    Outcome why;
    const auto place = private_place(false, why);
    ASSERT_TRUE(place) << why.detail;
    const std::string handover = *place + "/" + handover_name(found->entry.segment_id);
    ASSERT_TRUE(std::filesystem::exists(handover));
    EXPECT_EQ(as_nobody([&] {
                  if (::open(registry.c_str(), O_RDONLY) >= 0) return 1;
                  if (::open(frames.c_str(), O_RDONLY) >= 0) return 2;
                  // Not even a connection to the socket that hands the frames over.
                  if (spout_test::connect_seqpacket(handover) >= 0) return 5;
                  if (errno != EACCES) return 6;
                  // Its own registry (another name) knows nothing of ours.
                  if (!list_senders().empty()) return 3;
                  SenderChannel impostor("private");
                  if (!publish(impostor, kSmall, 2)) return 4;
                  return 0;
              }),
              0);
    EXPECT_EQ(names_of(list_senders()), std::vector<std::string>{"private"});
    EXPECT_EQ(find_sender("private")->pid, ::getpid());
    // The other user's own registry, in the same namespace name.
    ::unlink(("/dev/shm/spout-65534-" + ns.name() + "-registry").c_str());
}

TEST(ShmPeer, SharedMemoryShrunkByAnotherProcessKillsNobody) {
    ScopedNamespace ns;
    Pipe hold;
    Child streaming([&](int report_fd) {
        SenderChannel sender("shrunk");
        if (!publish(sender, kSmall, 1)) ::_exit(2);
        shm_test::report(report_fd);
        for (std::uint8_t i = 0;; ++i) {
            publish(sender, kSmall, i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(streaming.ready());
    ReceiverChannel receiver;
    receiver.follow("shrunk");
    ASSERT_TRUE(receiver.refresh());

    // Segments are sealed: they cannot shrink at all.
    const auto found = Registry::current()->find("shrunk");
    ASSERT_TRUE(found);
    const std::string frames =
        "/proc/" + std::to_string(found->entry.owner_pid) + "/fd/" + std::to_string(found->entry.segment_fd);
    const int segment = ::open(frames.c_str(), O_RDWR);
    ASSERT_GE(segment, 0);
    EXPECT_NE(::ftruncate(segment, 0), 0);
    EXPECT_EQ(errno, EPERM);
    ::close(segment);

    // The registry can be truncated: everybody carries on and it comes back.
    const int registry = ::open(registry_path(ns).c_str(), O_RDWR);
    ASSERT_GE(registry, 0);
    ASSERT_EQ(::ftruncate(registry, 0), 0);
    ::close(registry);
    bool back = false;
    for (int i = 0; i < 2000 && !back; ++i) {
        back = receiver.refresh() && listed("shrunk");
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(back) << "the sender registered again in a rebuilt registry";
    EXPECT_EQ(::waitpid(streaming.pid(), nullptr, WNOHANG), 0) << "the sender is alive";
    EXPECT_TRUE(receives("shrunk"));
    expect_consistent(ns);
}

TEST(ShmPeer, RemovedOrSpoiltRegistryIsRebuiltWithoutLosingLiveSenders) {
    ScopedNamespace ns;
    SenderChannel kept("kept");
    ASSERT_TRUE(publish(kept, kSmall, 1));
    ReceiverChannel receiver;
    receiver.follow("kept");
    ASSERT_TRUE(receiver.refresh());

    // A cleanup script removes the file; the next process makes a new one.
    ASSERT_EQ(::unlink(registry_path(ns).c_str()), 0);
    Pipe hold;
    Child newcomer([&](int report_fd) {
        SenderChannel sender("newcomer");
        if (!publish(sender, kSmall, 2)) ::_exit(2);
        shm_test::report(report_fd);
        hold.wait_for_release();
    });
    ASSERT_TRUE(newcomer.ready());
    EXPECT_TRUE(publish(kept, kSmall, 3)) << "the live sender notices and registers again";
    EXPECT_EQ(names_of(list_senders()), (std::vector<std::string>{"newcomer", "kept"}));
    EXPECT_TRUE(receiver.refresh());
    EXPECT_TRUE(receives("kept"));

    // Spoilt in place: a header nobody can read.
    {
        RawRegistry raw(registry_path(ns));
        ASSERT_TRUE(raw.ok());
        raw.header().magic = 0;
    }
    EXPECT_TRUE(publish(kept, kSmall, 4));
    EXPECT_TRUE(listed("kept"));
    SenderChannel later("later");
    EXPECT_TRUE(publish(later, kSmall, 5)) << "later senders are not blocked";
    EXPECT_TRUE(receives("kept"));
    expect_consistent(ns);
}

TEST(ShmPeer, ReceiverRecoversOnceAPassingFailureHasGone) {
    ScopedNamespace ns;
    SenderChannel sender("steady");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    Child receiver_process([](int) {
        ::alarm(20);
        ReceiverChannel receiver;
        receiver.follow("steady");
        if (!Registry::current()) ::_exit(2);  // the registry is open before descriptors run out
        std::vector<int> hoard;
        for (int fd; (fd = ::dup(0)) >= 0;) hoard.push_back(fd);
        Outcome why;
        if (receiver.refresh(&why)) ::_exit(3);
        if (why.status != SpoutStatus::SharedMemoryFailed) ::_exit(4);
        for (int fd : hoard) ::close(fd);
        // Nothing changed in the registry since: the receiver tries again all the same.
        ::_exit(receiver.refresh() && receiver.begin_read() ? 0 : 5);
    });
    EXPECT_EQ(receiver_process.wait(), 0);
}

TEST(ShmPeer, AForkedChildCannotPublishIntoItsParentsRegistration) {
    ScopedNamespace ns;
    SenderChannel sender("forked from");
    ASSERT_TRUE(publish(sender, kSmall, 1));
    ReceiverChannel receiver;
    receiver.follow("forked from");
    ASSERT_TRUE(receiver.refresh());
    // The child's copy of the channel still has the parent's segment mapped
    // and its claim: a send through it must neither write into that segment
    // nor take the name from the live parent.
    Child child([&](int) { ::_exit(publish(sender, kSmall, 9) ? 2 : 0); });
    EXPECT_EQ(child.wait(), 0) << "the child published under its parent's name";
    const auto read = receiver.begin_read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frame_number, 1u) << "the child's frame reached the parent's receivers";
    EXPECT_EQ(read->pixels[0], std::byte{1});
    EXPECT_TRUE(publish(sender, kSmall, 2)) << "the parent goes on publishing";
    ASSERT_TRUE(receiver.refresh());
    const auto next = receiver.begin_read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->frame_number, 2u);
}

TEST(ShmPeer, AForkedChildDoesNotKeepADeadParentsSenderAlive) {
    ScopedNamespace ns;
    auto* child_pid =
        static_cast<pid_t*>(::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(child_pid, MAP_FAILED);
    Child parent([child_pid](int report_fd) {
        SenderChannel sender("forked from");
        if (!publish(sender, kSmall, 1)) ::_exit(2);
        const pid_t pid = ::fork();  // inherits every descriptor, the entry's lock among them
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        *child_pid = pid;
        shm_test::report(report_fd);
        ::_exit(0);  // the parent dies; its child lives on
    });
    ASSERT_TRUE(parent.ready());
    EXPECT_EQ(parent.wait(), 0);
    // The child gives its copy up as soon as it runs, which on a loaded
    // machine may be a moment after the parent has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listed("forked from") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(listed("forked from")) << "the child's copy of the lock outlived the parent";
    SenderChannel successor("forked from");
    EXPECT_TRUE(publish(successor, kSmall, 2));
    ::kill(*child_pid, SIGKILL);
    ::munmap(child_pid, sizeof(pid_t));
}
