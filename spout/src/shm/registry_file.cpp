#include "shm/registry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/private_place.h"
#include "shm/shared_object.h"
#include "shm/test_hooks.h"

namespace spout::shm {

using base::Access;
using base::map_fd;
using base::Mapping;
using base::UniqueFd;
namespace {

using namespace layout;

constexpr int kOpenAttempts = 8;

// A directory where the registry may live: one only the user can change, or
// a sticky one of root's (like /dev/shm) where nobody can remove or rename
// another user's files.
bool trustworthy_directory(const std::string& path) {
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid == 0 && (info.st_mode & S_ISVTX)) return true;
    return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::string describe_owner(const struct stat& info) {
    const char* kind = S_ISREG(info.st_mode)    ? "a file"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISLNK(info.st_mode)  ? "a symbolic link"
                       : S_ISDIR(info.st_mode)  ? "a directory"
                                                : "a special file";
    char text[128];
    std::snprintf(text, sizeof text, "%s owned by uid %u, mode %04o", kind, static_cast<unsigned>(info.st_uid),
                  static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, ".init-%d-%u-%08x", static_cast<int>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned>(random()));
    return text;
}

bool initialise(int fd) {
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(kRegistryBytes)) != 0 ||
        ::posix_fallocate(fd, 0, static_cast<off_t>(kRegistryBytes)) != 0) {
        return false;
    }
    RegistryHeader header{};
    header.magic = kRegistryMagic;
    header.layout_version = kRegistryVersion;
    header.header_size = sizeof(RegistryHeader);
    header.entry_size = sizeof(RegistryEntry);
    header.capacity = kRegistryCapacity;
    header.total_size = kRegistryBytes;
    header.generation = 1;
    header.next_registration_order = 1;
    return ::pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

// Gives the unnamed file `fd` the name `path`; EEXIST when it is taken.
bool link_unnamed(int fd, const std::string& path) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// Builds a complete registry and gives it the name `path` (or, with
// `replacing`, puts it in place of the spoilt file `replacing` names). The
// registry has no name while it is built (O_TMPFILE), so a builder killed
// half-way leaves nothing behind; where unnamed files cannot be linked, a
// private name is used and swept later.
bool build_registry(const std::string& path, std::optional<ino_t> replacing) {
    const std::string directory = path.substr(0, path.rfind('/'));
    UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const std::string temporary = path + random_suffix();
    bool named = false;
    if (!fd.valid()) {
        fd = UniqueFd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        named = true;
    }
    if (!fd.valid()) return false;
    if (!initialise(fd.get())) {
        const int error = errno;
        if (named) ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    test_step(Step::registry_built);
    if (!replacing) {
        // Fails with EEXIST when someone else was first: theirs is used.
        if (named) {
            ::link(temporary.c_str(), path.c_str());
            ::unlink(temporary.c_str());
        } else {
            link_unnamed(fd.get(), path);
        }
        return true;
    }
    if (!named && !link_unnamed(fd.get(), temporary)) return true;
    // Replace the spoilt file only if it is still the one we judged.
    struct stat now = {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == *replacing && now.st_uid == ::geteuid()) {
        ::rename(temporary.c_str(), path.c_str());
    }
    ::unlink(temporary.c_str());
    return true;
}

enum class Found { usable, absent, hostile, spoilt, incompatible, failed };

struct Probe {
    Found found = Found::failed;
    RegistryFile file;
    std::string detail;
    int error = 0;
};

Probe probe(const std::string& path) {
    Probe result;
    result.file.path = path;
    // O_NONBLOCK: a FIFO planted here opens at once instead of waiting for a
    // writer; O_NOFOLLOW: a symlink is refused.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        result.error = errno;
        if (errno == ENOENT) {
            result.found = Found::absent;
            return result;
        }
        struct stat info = {};
        if (::lstat(path.c_str(), &info) == 0 && (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode))) {
            result.found = Found::hostile;
            result.detail = "'" + path + "' is " + describe_owner(info);
            return result;
        }
        if (errno == EACCES && ::lstat(path.c_str(), &info) == 0) {
            // Ours, but with a mode that keeps even us out.
            result.file.inode = info.st_ino;
            result.found = Found::spoilt;
            return result;
        }
        result.found = Found::failed;
        result.detail = "'" + path + "' cannot be opened: " + error_text(errno);
        return result;
    }
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        result.found = Found::hostile;
        result.detail = "'" + path + "' is " + describe_owner(info);
        return result;
    }
    result.file.inode = info.st_ino;
    if ((info.st_mode & 07777) != 0600 || info.st_size < static_cast<off_t>(sizeof(RegistryHeader))) {
        result.found = Found::spoilt;
        return result;
    }
    RegistryHeader header{};
    if (::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        result.found = Found::spoilt;
        return result;
    }
    if (header.magic == kRegistryMagic && header.layout_version != kRegistryVersion) {
        result.found = Found::incompatible;
        result.detail = "'" + path + "' holds a registry of layout version " + std::to_string(header.layout_version) +
                        "; this library reads version " + std::to_string(kRegistryVersion);
        return result;
    }
    // The header is checked again from the mapping: that copy is the one used.
    Mapping mapping = map_fd(fd.get(), static_cast<std::uint64_t>(info.st_size), Access::read_write);
    if (!mapping.valid()) {
        result.error = errno;
        result.detail = "'" + path + "' cannot be mapped: " + error_text(errno);
        return result;
    }
    const auto layout = validate_registry(mapping.data(), mapping.size());
    if (!layout) {
        result.found = Found::spoilt;
        return result;
    }
    result.found = Found::usable;
    result.file.fd = std::move(fd);
    result.file.mapping = std::move(mapping);
    result.file.layout = *layout;
    return result;
}

// A creator killed between building and linking leaves its private file
// behind; whoever opens the registry removes those whose creator is gone.
// (A creator in another PID namespace may lose its file this way; it then
// fails to link and opens the registry that exists by then.)
void sweep_unlinked_builds(const std::string& directory, const std::string& name) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return;
    const std::string prefix = name + ".init-";
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view file = item->d_name;
        if (file.substr(0, prefix.size()) != prefix) continue;
        int pid = 0;
        const std::string_view rest = file.substr(prefix.size());
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink((directory + "/" + std::string(file)).c_str());
    }
    ::closedir(listing);
}

}  // namespace

std::optional<RegistryFile> open_registry_file(const std::string& name, Outcome& outcome, bool create) {
    std::string refusals;
    std::vector<std::string> directories{"/dev/shm"};
    bool private_tried = false;
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const std::string directory = directories[index];
        if (!trustworthy_directory(directory)) {
            if (!refusals.empty()) refusals += "; ";
            refusals.append("'").append(directory).append("' may be changed by other users");
            continue;
        }
        // /dev/shm first, where every registry lived so far; the user's
        // private place when something that is not ours holds the name
        // there. Not XDG_RUNTIME_DIR: processes with and without one, and
        // those in a container that shares /dev/shm only, must all agree.
        std::string path = directory;
        path.append("/").append(name);
        bool moved_on = false;
        for (int attempt = 0; attempt < kOpenAttempts && !moved_on; ++attempt) {
            Probe found = probe(path);
            switch (found.found) {
                case Found::usable:
                    sweep_unlinked_builds(directory, name);
                    return std::move(found.file);
                case Found::hostile:
                    refusals += (refusals.empty() ? "" : "; ") + found.detail;
                    moved_on = true;
                    break;
                case Found::incompatible:
                    outcome.set(SpoutStatus::RegistryIncompatible, found.detail);
                    return std::nullopt;
                case Found::failed:
                    outcome.set(found.error == EMFILE || found.error == ENFILE || found.error == ENOMEM
                                    ? SpoutStatus::SharedMemoryFailed
                                    : SpoutStatus::RegistryUnavailable,
                                found.detail.empty() ? "'" + path + "': " + error_text(found.error) : found.detail);
                    return std::nullopt;
                case Found::absent:
                case Found::spoilt:
                    if (!create) {
                        // Looking only: nothing is made or repaired here.
                        moved_on = true;
                        break;
                    }
                    if (!build_registry(path, found.found == Found::spoilt ? std::optional<ino_t>(found.file.inode)
                                                                           : std::nullopt)) {
                        outcome.set(SpoutStatus::SharedMemoryFailed,
                                    "cannot create a registry at '" + path + "': " + error_text(errno));
                        return std::nullopt;
                    }
                    break;
            }
        }
        if (!moved_on) {
            outcome.set(SpoutStatus::RegistryUnavailable, "'" + path + "' keeps changing under us");
            return std::nullopt;
        }
        if (!private_tried) {
            private_tried = true;
            Outcome why;
            if (auto place = private_place(create, why)) {
                directories.push_back(std::move(*place));
            } else if (create) {
                refusals += (refusals.empty() ? "" : "; ") + why.detail;
            }
        }
    }
    if (!create) {
        outcome.set(SpoutStatus::NoSender, "no sender has registered in this namespace yet" +
                                               (refusals.empty() ? std::string() : " (" + refusals + ")"));
        return std::nullopt;
    }
    outcome.set(SpoutStatus::RegistryUnavailable, "no safe place for the registry: " + refusals);
    return std::nullopt;
}

UniqueFd reopen_registry_file(const RegistryFile& file) {
    UniqueFd fd(::open(file.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fd;
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0 || info.st_ino != file.inode) return UniqueFd();
    return fd;
}

bool registry_file_stale(const RegistryFile& file) {
    struct stat info = {};
    if (::fstat(file.fd.get(), &info) != 0) return true;
    if (info.st_nlink == 0 || info.st_size < static_cast<off_t>(file.mapping.size())) return true;
    return !validate_registry(file.mapping.data(), file.mapping.size());
}

}  // namespace spout::shm
