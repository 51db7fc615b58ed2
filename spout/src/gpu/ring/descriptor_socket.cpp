#include "gpu/ring/descriptor_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>

#include "shm/private_place.h"

namespace spout::gpu {
namespace {

constexpr int kBacklog = 16;
constexpr std::size_t kMaxPeers = 64;

std::optional<ucred> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials;
}

}  // namespace

std::optional<RingServer> RingServer::listen() {
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, "%08x%08x.ring", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    shm::Outcome why;
    auto listener = shm::PlacedListener::make(name, kBacklog, why);
    if (!listener) return std::nullopt;
    RingServer server;
    server.name_ = name;
    server.listener_ = std::move(*listener);
    return server;
}

void RingServer::serve(const RingMessage& ring, const std::vector<int>& fds) {
    // One poll of the listener and every peer, every frame: an accept4 that
    // finds nobody waiting costs more than that alone (the kernel makes a
    // socket before it looks at the queue), and so do a recv per peer.
    std::array<pollfd, kMaxPeers + 1> polled{};
    const std::size_t polled_peers = peers_.size();
    polled[0] = {listener_.fd(), POLLIN, 0};
    for (std::size_t i = 0; i < polled_peers; ++i) polled[i + 1] = {peers_[i].fd.get(), POLLIN, 0};
    const int ready = ::poll(polled.data(), polled_peers + 1, 0);
    if (ready == 0) return;
    // A failed poll: every socket is tried, as if all were ready.
    const auto has_news = [&](std::size_t index) { return ready < 0 || polled[index].revents != 0; };
    if (has_news(0)) {
        for (;;) {
            base::UniqueFd peer(accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!peer.valid()) break;  // EAGAIN: nobody waiting (or a transient failure)
            const auto credentials = peer_credentials(peer.get());
            if (!credentials || credentials->uid != geteuid() || peers_.size() >= kMaxPeers) continue;
            peers_.push_back({std::move(peer), ReceiverNeed::pixels});
        }
    }
    // Peers accepted just now were not polled: their first message may be
    // there already.
    std::size_t original = 0;
    for (auto it = peers_.begin(); it != peers_.end(); ++original) {
        if (original < polled_peers && !has_news(original + 1)) {
            ++it;
            continue;
        }
        bool keep = true;
        for (;;) {
            NeedMessage message{};
            const ssize_t got = recv(it->fd.get(), &message, sizeof message, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got != static_cast<ssize_t>(sizeof message) || message.type != kNeedMessage || message.need < 1 ||
                message.need > 3) {
                keep = false;  // closed (0), failed, or not one of ours
                break;
            }
            it->need = static_cast<ReceiverNeed>(message.need);
            if (it->need != ReceiverNeed::gpu_wanted) continue;
            if (message.segment_id != ring.segment_id || fds.empty()) continue;  // asked about another ring
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * shm::layout::kMaxSlotCount)] = {};
            iovec vector{const_cast<RingMessage*>(&ring), sizeof ring};
            msghdr header{};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
            // The socket is empty on the receiver's side until it reads this
            // answer, so it never fills; if it does, the receiver is dropped
            // rather than waited for.
            if (sendmsg(it->fd.get(), &header, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ring)) {
                keep = false;
                break;
            }
        }
        it = keep ? it + 1 : peers_.erase(it);
    }
}

bool RingServer::pixels_needed() const {
    if (peers_.empty()) return true;
    for (const Peer& peer : peers_) {
        if (peer.need != ReceiverNeed::gpu_ready) return true;
    }
    return false;
}

std::size_t RingServer::gpu_receivers() const {
    std::size_t count = 0;
    for (const Peer& peer : peers_) count += peer.need == ReceiverNeed::gpu_ready;
    return count;
}

std::optional<RingClient> RingClient::connect(const std::string& name, std::int32_t sender_pid) {
    if (name.size() > shm::layout::kMaxSocketNameBytes || !shm::valid_place_entry(name) || sender_pid <= 0) {
        return std::nullopt;
    }
    // EAGAIN (the sender's queue is full): try again at a later receive.
    base::UniqueFd fd = shm::connect_in_place(name);
    if (!fd.valid()) return std::nullopt;
    // The name came from shared memory: only the sender itself may answer.
    if (!shm::peer_may_be(fd.get(), sender_pid)) return std::nullopt;
    RingClient client;
    client.fd_ = std::move(fd);
    return client;
}

bool RingClient::tell(ReceiverNeed need, std::uint64_t segment_id) {
    const NeedMessage message{kNeedMessage, static_cast<std::uint32_t>(need), segment_id};
    return send(fd_.get(), &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof message);
}

std::optional<RingClient::Ring> RingClient::poll(bool& closed) {
    closed = false;
    Ring ring{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * shm::layout::kMaxSlotCount)] = {};
    iovec vector{&ring.message, sizeof ring.message};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // Every descriptor that arrived is owned at once, so that none leaks
    // whatever the message turns out to be.
    for (cmsghdr* cmsg = got > 0 ? CMSG_FIRSTHDR(&header) : nullptr; cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            ring.fds.emplace_back(fd);
        }
    }
    const RingMessage& m = ring.message;
    if (got != static_cast<ssize_t>(sizeof m) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        m.type != kRingMessage || m.slot_count == 0 || m.slot_count > shm::layout::kMaxSlotCount ||
        ring.fds.size() != m.slot_count || m.dedicated > 1 || m.rows_top_first > 1) {
        closed = true;
        return std::nullopt;
    }
    return ring;
}

bool RingClient::wait_for_answer(int timeout_ms) const {
    pollfd waiting{fd_.get(), POLLIN, 0};
    return ::poll(&waiting, 1, timeout_ms) == 1;
}

bool RingClient::sender_closed() const {
    pollfd link{fd_.get(), 0, 0};
    return ::poll(&link, 1, 0) == 1 && (link.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace spout::gpu
