#include "shm/frame_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "shm/frame_slots.h"
#include "shm/layout.h"
#include "shm/outcome.h"
#include "shm/shared_object.h"
#include "shm/test_hooks.h"

namespace spout::shm {

using base::Access;
using base::map_fd;
using base::Mapping;
using base::UniqueFd;
namespace {

constexpr unsigned int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::uint64_t random_segment_id() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  (std::uint64_t{std::random_device{}()} << 32)};
    std::uint64_t id = 0;
    while (id == 0) id = generator();
    return id;
}

bool passing(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN; }

}  // namespace

std::optional<FrameSegment> create_segment(const FrameGeometry& geometry, Outcome& outcome) {
    const auto sizes = segment_sizes(geometry, layout::kSlotCount);
    if (!sizes) {
        outcome.set(SpoutStatus::UnusableFrame, "the frame's size or format cannot be shared");
        return std::nullopt;
    }
    FrameSegment segment;
    segment.fd = UniqueFd(::memfd_create("spout-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    bool ok = segment.fd.valid() && ::ftruncate(segment.fd.get(), static_cast<off_t>(sizes->total_size)) == 0;
    if (ok) {
        // Reserved now, so that a full memory shows up here and not as a
        // SIGBUS at the first write.
        const int error = ::posix_fallocate(segment.fd.get(), 0, static_cast<off_t>(sizes->total_size));
        if (error != 0) {
            errno = error;
            ok = false;
        }
    }
    test_step(Step::segment_made);
    struct stat info = {};
    ok = ok && ::fcntl(segment.fd.get(), F_ADD_SEALS, kSeals) == 0 && ::fstat(segment.fd.get(), &info) == 0;
    if (ok) segment.mapping = map_fd(segment.fd.get(), sizes->total_size, Access::read_write);
    if (!ok || !segment.mapping.valid()) {
        outcome.set(SpoutStatus::SharedMemoryFailed, std::string("no shared memory for a frame of ") +
                                                         std::to_string(sizes->total_size) +
                                                         " bytes: " + error_text(errno));
        return std::nullopt;
    }
    segment.inode = info.st_ino;
    segment.layout =
        SegmentLayout{geometry, layout::kSlotCount, *sizes, random_segment_id(), static_cast<std::int32_t>(::getpid())};
    write_segment_header(segment.mapping.data(), segment.layout);
    return segment;
}

namespace {

// O_NONBLOCK: whatever the descriptor is, opening it never waits.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A process whose main thread has ended (a zombie leader) shows no
// descriptors under /proc/<pid>/fd; its other threads share them.
UniqueFd open_through_threads(int pid, int segment_fd) {
    char tasks[48];
    std::snprintf(tasks, sizeof tasks, "/proc/%d/task", pid);
    DIR* listing = ::opendir(tasks);
    if (!listing) return UniqueFd();
    UniqueFd fd;
    while (const dirent* item = ::readdir(listing)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        const std::string path = std::string(tasks) + "/" + item->d_name + "/fd/" + std::to_string(segment_fd);
        fd = UniqueFd(::open(path.c_str(), kOpenFlags));
        if (fd.valid()) break;
    }
    ::closedir(listing);
    return fd;
}

}  // namespace

std::optional<FrameSegment> open_segment(const EntrySnapshot& entry, Outcome& outcome) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(entry.owner_pid),
                  static_cast<int>(entry.segment_fd));
    UniqueFd fd(::open(path, kOpenFlags));
    if (!fd.valid() && errno == ENOENT) {
        fd = open_through_threads(entry.owner_pid, entry.segment_fd);
        if (!fd.valid()) errno = ENOENT;
    }
    if (!fd.valid()) {
        const int error = errno;
        outcome.set(passing(error) ? SpoutStatus::SharedMemoryFailed : SpoutStatus::SenderUnreachable,
                    std::string("cannot open the frames of sender '") + entry.name + "' through " + path + ": " +
                        error_text(error) +
                        (error == ENOENT ? " (is it in another PID namespace, or is /proc not mounted?)" : ""));
        return std::nullopt;
    }
    struct stat info = {};
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != entry.segment_inode ||
        info.st_uid != ::geteuid() || seals < 0 || (static_cast<unsigned int>(seals) & kSeals) != kSeals) {
        outcome.set(SpoutStatus::SenderUnreachable,
                    std::string("the frames of sender '") + entry.name + "' are not the sealed memory its entry names");
        return std::nullopt;
    }
    Mapping mapping = map_fd(fd.get(), static_cast<std::uint64_t>(info.st_size), Access::read_only);
    if (!mapping.valid()) {
        outcome.set(SpoutStatus::SharedMemoryFailed,
                    std::string("cannot map the frames of sender '") + entry.name + "': " + error_text(errno));
        return std::nullopt;
    }
    const auto layout = validate_segment(mapping.data(), mapping.size());
    if (!layout || layout->segment_id != entry.segment_id || layout->geometry != entry.geometry ||
        layout->owner_pid != entry.owner_pid) {
        outcome.set(SpoutStatus::UnusableFrame,
                    std::string("the frame description of sender '") + entry.name + "' does not hold up");
        return std::nullopt;
    }
    FrameSegment segment;
    segment.mapping = std::move(mapping);
    segment.layout = *layout;
    segment.inode = info.st_ino;
    return segment;
}

}  // namespace spout::shm
