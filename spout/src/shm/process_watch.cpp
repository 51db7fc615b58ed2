#include "shm/process_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace spout::shm {
namespace {

int open_pidfd(std::int32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ProcessWatch::ProcessWatch(const ProcessIdentity& identity) : identity_(identity) {
    pidfd_ = UniqueFd(open_pidfd(identity.pid));
    // Checking the start time after taking the pidfd makes sure the pidfd
    // names the recorded process and not a later one with the same pid.
    gone_ = !process_alive(identity);
}

bool ProcessWatch::exited() const {
    if (gone_) return true;
    if (pidfd_.valid()) {
        struct pollfd poller {pidfd_.get(), POLLIN, 0};
        // Readable once the process has terminated.
        return ::poll(&poller, 1, 0) != 0;
    }
    // No pidfd (old kernel or sandbox): the pid was verified at connect
    // time; a reuse between two frames is not worth a /proc read per frame.
    return ::kill(identity_.pid, 0) != 0;
}

}  // namespace spout::shm
