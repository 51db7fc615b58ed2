// Helpers for tests that need real separate processes: a forked child that
// runs a function and reports back through a pipe, and a registry namespace
// of a test's own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shm/frame_geometry.h"
#include "shm/layout.h"
#include "shm/private_place.h"
#include "shm/sender_channel.h"

namespace shm_test {

// Publishes one frame of `geometry` whose every byte is `fill`; false when
// the sender refused it.
inline bool publish(spout::shm::SenderChannel& sender, const spout::shm::FrameGeometry& geometry, std::uint8_t fill) {
    std::byte* pixels = sender.begin_frame(geometry);
    if (!pixels) return false;
    std::memset(pixels, fill, *spout::shm::frame_bytes(geometry));
    sender.commit_frame();
    return true;
}

// A forked child. The child runs `body` with the write end of a pipe and
// then _exits; the parent can wait for the child to write a byte (ready()).
class Child {
public:
    explicit Child(const std::function<void(int report_fd)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            // A test run that is killed takes its children along.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            body(fds[1]);
            ::_exit(testing::Test::HasFailure() ? 1 : 0);
        }
        ::close(fds[1]);
        report_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True once the child reported (wrote a byte), false when it exited first.
    bool ready() {
        char byte;
        return ::read(report_fd_, &byte, 1) == 1;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // Exit status of the child (-1 when killed by a signal).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
};

inline void report(int fd) {
    const char byte = 1;
    if (::write(fd, &byte, 1) != 1) ::_exit(3);
}

// A pipe the parent closes to release children waiting on it.
struct Pipe {
    int read_fd = -1, write_fd = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        close_write();
        ::close(read_fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    // In a child: blocks until the parent closes its write end.
    void wait_for_release() {
        close_write();  // the child's own copy would keep the pipe open
        char byte;
        (void)!::read(read_fd, &byte, 1);
    }
};

// Sets SPOUT_NAMESPACE to a fresh value for one test, so that the test
// starts with a registry nobody has opened yet, and puts the old one back.
class ScopedNamespace {
public:
    ScopedNamespace() {
        const char* old = std::getenv("SPOUT_NAMESPACE");
        if (old) old_ = old;
        std::random_device random;
        name_ = "gs";
        for (int i = 0; i < 12; ++i) name_ += "0123456789abcdef"[random() % 16];
        ::setenv("SPOUT_NAMESPACE", name_.c_str(), 1);
    }
    ~ScopedNamespace() {
        for (const std::string& name : objects()) ::shm_unlink(("/" + name).c_str());
        // A registry that moved into the private place (its /dev/shm name was taken).
        spout::shm::Outcome why;
        if (const auto place = spout::shm::private_place(false, why)) {
            ::unlink((*place + "/" + object_prefix() + "-registry").c_str());
        }
        if (old_.empty())
            ::unsetenv("SPOUT_NAMESPACE");
        else
            ::setenv("SPOUT_NAMESPACE", old_.c_str(), 1);
    }
    const std::string& name() const { return name_; }
    // What this namespace's shared-memory objects are called (without '/').
    std::string object_prefix() const { return "spout-" + std::to_string(::geteuid()) + "-" + name_; }

    // The shared-memory objects of this namespace that exist now.
    std::vector<std::string> objects() const {
        std::vector<std::string> found;
        if (DIR* directory = ::opendir("/dev/shm")) {
            while (dirent* item = ::readdir(directory)) {
                if (std::string(item->d_name).rfind(object_prefix(), 0) == 0) found.push_back(item->d_name);
            }
            ::closedir(directory);
        }
        return found;
    }

private:
    std::string old_;
    std::string name_;
};

// Nothing but the registry file is left of a namespace.
inline bool only_the_registry(const ScopedNamespace& ns) {
    const auto objects = ns.objects();
    for (const std::string& name : objects) {
        if (name != ns.object_prefix() + "-registry") return false;
    }
    return true;
}

inline std::string registry_path(const ScopedNamespace& ns) { return "/dev/shm/" + ns.object_prefix() + "-registry"; }

// The whole registry file mapped read-write, as a hostile process maps it.
struct RawRegistry {
    int fd = -1;
    void* address = MAP_FAILED;
    explicit RawRegistry(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            address = ::mmap(nullptr, spout::shm::layout::kRegistryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ~RawRegistry() {
        if (address != MAP_FAILED) ::munmap(address, spout::shm::layout::kRegistryBytes);
        if (fd >= 0) ::close(fd);
    }
    RawRegistry(const RawRegistry&) = delete;
    RawRegistry& operator=(const RawRegistry&) = delete;
    bool ok() const { return address != MAP_FAILED; }
    spout::shm::layout::RegistryHeader& header() { return *static_cast<spout::shm::layout::RegistryHeader*>(address); }
    spout::shm::layout::RegistryEntry& entry(std::uint32_t i) {
        return reinterpret_cast<spout::shm::layout::RegistryEntry*>(static_cast<std::byte*>(address) +
                                                                    sizeof(spout::shm::layout::RegistryHeader))[i];
    }
};

}  // namespace shm_test
