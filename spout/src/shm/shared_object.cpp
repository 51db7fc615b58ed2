#include "shm/shared_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "shm/unique_fd.h"

namespace spout::shm {
namespace {

// Where glibc keeps POSIX shared memory objects; link(2) needs real paths.
constexpr std::string_view kShmDirectory = "/dev/shm";

bool acceptable(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
}

std::optional<SharedObject> map_object(int fd, std::uint64_t size, Access access) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
        errno = EINVAL;
        return std::nullopt;
    }
    const int protection = access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return std::nullopt;
    return SharedObject{Mapping(address, static_cast<std::size_t>(size)), size};
}

bool valid_namespace(std::string_view ns) {
    if (ns.empty() || ns.size() > 32) return false;
    for (char c : ns) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void Mapping::reset() {
    if (address_) ::munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
}

std::optional<SharedObject> open_shared(const std::string& name, Access access) {
    const int flags = (access == Access::read_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::shm_open(name.c_str(), flags, 0));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!acceptable(info) || info.st_size <= 0) {
        errno = EACCES;  // there, but not something we may trust
        return std::nullopt;
    }
    return map_object(fd.get(), static_cast<std::uint64_t>(info.st_size), access);
}

std::optional<SharedObject> create_shared(const std::string& name, std::uint64_t size) {
    if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return std::nullopt;
    }
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    // The umask may have taken bits away; the mode is part of the contract.
    bool ok = ::fchmod(fd.get(), 0600) == 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
    if (ok) {
        const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
        if (error != 0) {
            errno = error;
            ok = false;
        }
    }
    std::optional<SharedObject> object;
    if (ok) object = map_object(fd.get(), size, Access::read_write);
    if (!object) {
        const int saved = errno;
        ::shm_unlink(name.c_str());
        errno = saved == EEXIST ? ENOMEM : saved;  // EEXIST means "name taken" to callers
        return std::nullopt;
    }
    return object;
}

bool link_shared(const std::string& from, const std::string& to) {
    const std::string from_path = std::string(kShmDirectory) + from;
    const std::string to_path = std::string(kShmDirectory) + to;
    return ::link(from_path.c_str(), to_path.c_str()) == 0;
}

void unlink_shared(const std::string& name) { ::shm_unlink(name.c_str()); }

std::vector<std::string> list_shared(const std::string& prefix) {
    std::vector<std::string> names;
    if (prefix.empty() || prefix[0] != '/') return names;
    const std::string_view bare = std::string_view(prefix).substr(1);
    DIR* directory = ::opendir(std::string(kShmDirectory).c_str());
    if (!directory) return names;
    while (const dirent* item = ::readdir(directory)) {
        const std::string_view name = item->d_name;
        if (name.substr(0, bare.size()) == bare) names.push_back("/" + std::string(name));
    }
    ::closedir(directory);
    return names;
}

std::string object_name_prefix() {
    std::string prefix = "/spout-" + std::to_string(::geteuid());
    if (const char* ns = std::getenv("SPOUT_NAMESPACE"); ns && valid_namespace(ns)) {
        prefix += '-';
        prefix += ns;
    }
    return prefix;
}

}  // namespace spout::shm
