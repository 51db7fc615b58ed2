// Unix sockets by hand, for the tests' hostile and foreign peers: they speak
// the library's wire (its message structs, descriptors as SCM_RIGHTS) without
// the library's own sending and receiving code, so that what they put on the
// wire is whatever the case wants, not what that code would allow.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace spout_test {

// The most descriptors one raw message carries: more than any message of
// the library's (a ring's images) and any case that hands over too many.
inline constexpr std::size_t kMaxRawDescriptors = 16;

// `path` as an address; false when it does not fit (errno ENAMETOOLONG).
inline bool unix_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A SOCK_SEQPACKET socket (the library's kind) connected to `path`, or -1.
inline int connect_seqpacket(const std::string& path) {
    sockaddr_un address;
    if (!unix_address(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A SOCK_SEQPACKET socket listening at `path`, or -1.
inline int listen_seqpacket(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!unix_address(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sends `size` bytes of `message` with `fds` as one SCM_RIGHTS header (one
// with no descriptors, too, when `fds` is empty); sendmsg's result.
inline ssize_t send_with_descriptors(int socket, const void* message, std::size_t size, const std::vector<int>& fds,
                                     int flags) {
    if (fds.size() > kMaxRawDescriptors) {
        errno = EINVAL;
        return -1;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRawDescriptors)] = {};
    iovec vector{const_cast<void*>(message), size};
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
    return ::sendmsg(socket, &header, flags);
}

// Receives one message into `message`; the descriptors it carried are
// appended to `fds` (the caller closes them). recvmsg's result.
inline ssize_t receive_with_descriptors(int socket, void* message, std::size_t size, std::vector<int>& fds, int flags) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRawDescriptors)] = {};
    iovec vector{message, size};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
    for (cmsghdr* cmsg = got >= 0 ? CMSG_FIRSTHDR(&header) : nullptr; cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof received);
            fds.push_back(received);
        }
    }
    return got;
}

}  // namespace spout_test
