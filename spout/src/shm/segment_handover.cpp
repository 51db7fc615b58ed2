#include "shm/segment_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shm/private_place.h"

namespace spout::shm {
namespace {

// Connections queued before the thread takes them; a queue only this user
// can join (the place is 0700).
constexpr int kBacklog = 64;
// Connections answered per offer and round, so that one busy offer does
// not starve the others.
constexpr int kAnswersPerRound = 32;
constexpr int kIdleCheckMs = 1000;
constexpr std::chrono::seconds kSweepInterval{10};
constexpr std::chrono::milliseconds kLingerTime{250};
// Replaced segments answered at once, at most: each holds its memory. A
// sender that changes size every few frames replaces small segments many
// times a millisecond; one that replaces big ones holds one of them.
constexpr std::size_t kMaxLingering = 16;
constexpr std::uint64_t kMaxLingeringBytes = std::uint64_t{128} << 20;

bool fill_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

struct Offered {
    PlacedListener listener;
    UniqueFd handed;          // a read-only description of the memfd
    UniqueFd handed_control;  // a description of the control object of our own
    HandoverMessage message{};
    std::uint64_t bytes = 0;  // the segment's size
    // Set once the sender moved on to a new segment: still answered until
    // then, so that a receiver that read the entry just before is not sent
    // away empty-handed (it then sees the segment closed and looks again).
    std::optional<std::chrono::steady_clock::time_point> retired_until;
};

void answer(const Offered& offer, int peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.uid != ::geteuid()) {
        return;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    iovec vector{const_cast<HandoverMessage*>(&offer.message), sizeof offer.message};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * 2);
    const int fds[2] = {offer.handed.get(), offer.handed_control.get()};
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
    // A new connection's socket is empty: this fits, or the peer is dropped.
    ::sendmsg(peer, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The process's one answering thread and the offers it serves.
class Server {
public:
    static Server& instance() {
        static Server* server = new Server;  // lives as long as the process
        return *server;
    }

    bool add(std::uint64_t id, std::shared_ptr<Offered> offer) {
        std::unique_lock hold(mutex_);
        offers_[id] = std::move(offer);
        if (!thread_) {
            if (!wake_.valid()) wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake_.valid()) {
                offers_.erase(id);
                return false;
            }
            try {
                thread_ = std::make_unique<std::thread>(&Server::run, this, ++generation_);
            } catch (...) {
                offers_.erase(id);
                return false;
            }
        } else {
            poke();
        }
        return true;
    }

    // Stops answering for `id`; with `linger`, only kLingerTime from now.
    void remove(std::uint64_t id, bool linger) {
        std::unique_ptr<std::thread> ending;
        {
            std::lock_guard hold(mutex_);
            const auto it = offers_.find(id);
            if (it == offers_.end()) return;
            if (linger && !it->second->retired_until) {
                it->second->retired_until = std::chrono::steady_clock::now() + kLingerTime;
                drop_excess_lingering();
                poke();
                return;
            }
            offers_.erase(it);
            if (offers_.empty()) {
                ++generation_;
                ending = std::move(thread_);
            }
            poke();
        }
        if (ending && ending->joinable()) ending->join();
    }

private:
    Server() { ::pthread_atfork(&prepare, &parent, &child); }
    static void prepare() { instance().mutex_.lock(); }
    static void parent() { instance().mutex_.unlock(); }
    // The child has no answering thread: its copies of the parent's offers
    // go (closing a copy closes nothing of the parent's), the thread object,
    // which names a thread of the parent, is let go unjoined, and the wake
    // counter, shared with the parent, is dropped so that neither process
    // eats the other's wake-ups.
    static void child() {
        Server& self = instance();
        (void)self.thread_.release();
        self.offers_.clear();
        self.wake_.reset();
        ++self.generation_;
        self.mutex_.unlock();
    }

    void drop_excess_lingering() {
        std::size_t lingering = 0;
        std::uint64_t bytes = 0;
        for (const auto& entry : offers_) {
            if (!entry.second->retired_until) continue;
            ++lingering;
            bytes += entry.second->bytes;
        }
        while (lingering > 1 && (lingering > kMaxLingering || bytes > kMaxLingeringBytes)) {
            auto oldest = offers_.end();
            for (auto it = offers_.begin(); it != offers_.end(); ++it) {
                if (it->second->retired_until &&
                    (oldest == offers_.end() || *it->second->retired_until < *oldest->second->retired_until)) {
                    oldest = it;
                }
            }
            bytes -= oldest->second->bytes;
            offers_.erase(oldest);
            --lingering;
        }
    }

    // Under the mutex: drops lingering offers whose time is up; the time
    // until the next one is due, at most kIdleCheckMs.
    int expire_lingering() {
        const auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::milliseconds(kIdleCheckMs);
        for (auto it = offers_.begin(); it != offers_.end();) {
            const auto& until = it->second->retired_until;
            if (until && *until <= now) {
                it = offers_.erase(it);
                continue;
            }
            if (until) {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
            }
            ++it;
        }
        return static_cast<int>(wait.count());
    }

    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void run(std::uint64_t generation) {
        std::vector<std::shared_ptr<Offered>> serving;
        std::vector<pollfd> polled;
        for (;;) {
            serving.clear();
            polled.clear();
            int timeout = kIdleCheckMs;
            {
                std::lock_guard hold(mutex_);
                if (generation != generation_) return;
                timeout = expire_lingering();
                if (offers_.empty()) {
                    // The last lingering offer went: nobody joins a thread
                    // that ends by itself.
                    thread_->detach();
                    thread_.reset();
                    ++generation_;
                    return;
                }
                polled.push_back({wake_.get(), POLLIN, 0});
                for (const auto& [id, offer] : offers_) {
                    serving.push_back(offer);
                    polled.push_back({offer->listener.fd(), POLLIN, 0});
                }
            }
            // The copies keep every descriptor polled open until this round
            // ends. The timeout only bounds how late a lost wake-up is seen.
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
            if (polled[0].revents) {
                std::uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            for (std::size_t i = 0; i < serving.size(); ++i) {
                if (!polled[i + 1].revents) continue;
                for (int n = 0; n < kAnswersPerRound; ++n) {
                    UniqueFd peer(::accept4(serving[i]->listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                    if (!peer.valid()) break;
                    answer(*serving[i], peer.get());
                }
            }
        }
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Offered>> offers_;
    std::unique_ptr<std::thread> thread_;
    std::uint64_t generation_ = 0;
    UniqueFd wake_;
};

// The innermost pid of `pid` (the last figure of NSpid), as its own PID
// namespace sees it; 0 when unknown.
std::int32_t innermost_pid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream figures(line.substr(6));
        std::int32_t value = 0;
        std::int32_t last = 0;
        while (figures >> value) last = value;
        return last;
    }
    return 0;
}

// A sender killed without withdrawing leaves its socket's name behind; a
// name nobody listens on any more is removed by the next sender.
void sweep_dead_offers(const std::string& place) {
    // Once a while is enough: each sweep tries every socket of the user.
    static std::atomic<std::int64_t> next_ns{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t due = next_ns.load(std::memory_order_relaxed);
    if (now < due || !next_ns.compare_exchange_strong(
                         due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(kSweepInterval).count())) {
        return;
    }
    DIR* listing = ::opendir(place.c_str());
    if (!listing) return;
    while (const dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        const std::string_view kind = name.size() > 16 ? std::string_view(name).substr(16) : std::string_view();
        const bool building = kind == ".seg.new" || kind == ".ring.new";
        if (item->d_type != DT_SOCK || (kind != ".seg" && kind != ".ring" && !building)) continue;
        // A name still being given is a dead maker's only once it is old:
        // a live one renames it within microseconds.
        struct stat info = {};
        if (building && (::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                         info.st_ctime + kSweepInterval.count() > ::time(nullptr))) {
            continue;
        }
        std::string path = place;
        path.append("/").append(name);
        sockaddr_un address;
        UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!probe.valid() || !fill_address(path, address)) break;
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(listing);
}

}  // namespace

std::string handover_name(std::uint64_t segment_id) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(segment_id));
    return name;
}

std::unique_ptr<SegmentOffer> SegmentOffer::make(int memfd, int control_fd, std::uint64_t segment_id,
                                                 std::uint64_t inode, Outcome& outcome) {
    auto offered = std::make_shared<Offered>();
    // A description of our own for receivers: the sender's, whose kernel
    // locks are the sender's, never leaves the process.
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", memfd);
    offered->handed = UniqueFd(::open(self, O_RDONLY | O_CLOEXEC));
    if (!offered->handed.valid()) offered->handed = UniqueFd(::fcntl(memfd, F_DUPFD_CLOEXEC, 0));
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", control_fd);
    offered->handed_control = UniqueFd(::open(self, O_RDWR | O_CLOEXEC));
    if (!offered->handed_control.valid()) offered->handed_control = UniqueFd(::fcntl(control_fd, F_DUPFD_CLOEXEC, 0));
    offered->message = HandoverMessage{kHandoverMagic, kHandoverVersion, segment_id, inode};
    struct stat info = {};
    if (::fstat(memfd, &info) == 0) offered->bytes = static_cast<std::uint64_t>(info.st_size);
    auto offer = std::unique_ptr<SegmentOffer>(new SegmentOffer);
    offer->segment_id_ = segment_id;
    offer->creator_ = ::getpid();
    auto listener = PlacedListener::make(handover_name(segment_id), kBacklog, outcome);
    if (!offered->handed.valid() || !offered->handed_control.valid() || !listener) {
        if (!offered->handed.valid() || !offered->handed_control.valid())
            outcome.set(SpoutStatus::SharedMemoryFailed, "cannot describe the frames anew");
        return nullptr;
    }
    offer->path_ = listener->path();
    offered->listener = std::move(*listener);
    if (!Server::instance().add(segment_id, std::move(offered))) {
        outcome.set(SpoutStatus::SharedMemoryFailed, "cannot start the thread that hands over the frames");
        return nullptr;
    }
    return offer;
}

SegmentOffer::~SegmentOffer() {
    if (creator_ != ::getpid()) return;
    Server::instance().remove(segment_id_, linger_);
}

std::optional<PlacedListener> PlacedListener::make(const std::string& name, int backlog, Outcome& outcome) {
    auto place = private_place(true, outcome);
    if (!place) return std::nullopt;
    sweep_dead_offers(*place);
    PlacedListener made;
    const std::string path = *place + "/" + name;
    // Listening before it has its name, so that a socket under one of our
    // names that refuses connections is always a dead sender's.
    const std::string building = path + ".new";
    sockaddr_un address;
    made.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(building.c_str());
    if (!made.fd_.valid() || !fill_address(path, address) || !fill_address(building, address) ||
        ::bind(made.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(made.fd_.get(), backlog) != 0 || ::rename(building.c_str(), path.c_str()) != 0) {
        const int error = errno;
        outcome.set(error == EMFILE || error == ENFILE || error == ENOMEM ? SpoutStatus::SharedMemoryFailed
                                                                          : SpoutStatus::RegistryUnavailable,
                    "cannot listen at '" + path + "': " + error_text(error));
        ::unlink(building.c_str());
        return std::nullopt;
    }
    made.path_ = path;
    made.creator_ = ::getpid();
    return made;
}

PlacedListener& PlacedListener::operator=(PlacedListener&& other) noexcept {
    if (this != &other) {
        if (!path_.empty() && creator_ == ::getpid()) ::unlink(path_.c_str());
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, std::string());
        creator_ = other.creator_;
    }
    return *this;
}

PlacedListener::~PlacedListener() {
    if (!path_.empty() && creator_ == ::getpid()) ::unlink(path_.c_str());
}

UniqueFd connect_in_place(const std::string& name) {
    Outcome why;
    auto place = private_place(false, why);
    if (!place || !valid_place_entry(name)) {
        errno = ENOENT;
        return UniqueFd();
    }
    sockaddr_un address;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (!fill_address(*place + "/" + name, address)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    // A Unix socket connects at once or not at all (EAGAIN: its queue is full).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

bool peer_may_be(int socket_fd, std::int32_t owner_pid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.uid != ::geteuid()) {
        return false;
    }
    if (credentials.pid == owner_pid || credentials.pid == 0) return true;
    return innermost_pid(credentials.pid) == owner_pid;
}

HandedSegment fetch_segment(std::uint64_t segment_id, std::int32_t owner_pid, const std::string& sender_name,
                            Outcome& outcome) {
    const std::string about = "sender '" + sender_name + "'";
    UniqueFd fd = connect_in_place(handover_name(segment_id));
    if (!fd.valid()) {
        const int error = errno;
        outcome.set(error == EMFILE || error == ENFILE || error == ENOMEM ? SpoutStatus::SharedMemoryFailed
                                                                          : SpoutStatus::SenderUnreachable,
                    about + " does not answer: " + error_text(error) +
                        (error == ENOENT ? " (it offers nothing in this user's private place: another /dev/shm, "
                                           "or an older library?)"
                                         : ""));
        return {};
    }
    if (!peer_may_be(fd.get(), owner_pid)) {
        outcome.set(SpoutStatus::SenderUnreachable, "the process answering for " + about + " is not that sender");
        return {};
    }
    pollfd ready{fd.get(), POLLIN, 0};
    const int waited = ::poll(&ready, 1, static_cast<int>(kHandoverWait.count()));
    HandoverMessage message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    iovec vector{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = waited > 0 ? ::recvmsg(fd.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) : -1;
    // Every descriptor that arrived is owned at once, so none leaks.
    std::vector<UniqueFd> fds;
    for (cmsghdr* cmsg = got > 0 ? CMSG_FIRSTHDR(&header) : nullptr; cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof received);
            fds.emplace_back(received);
        }
    }
    if (got < 0) {
        outcome.set(SpoutStatus::SenderUnreachable,
                    about + " did not hand over its frames within " + std::to_string(kHandoverWait.count()) + " ms");
        return {};
    }
    if (got != static_cast<ssize_t>(sizeof message) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        message.magic != kHandoverMagic || message.version != kHandoverVersion || message.segment_id != segment_id ||
        fds.size() != 2) {
        outcome.set(SpoutStatus::SenderUnreachable, about + " answered with something other than its frames");
        return {};
    }
    return {std::move(fds[0]), std::move(fds[1])};
}

}  // namespace spout::shm
