#include "shm/segment_control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>

#include <cstdio>

#include "base/atomic_field.h"
#include "base/futex.h"
#include "shm/shared_object.h"

namespace spout::shm {

using base::Access;
using base::atomic_load;
using base::atomic_store;
using base::futex_wake_shared;
using base::map_fd;
using base::Mapping;
using base::UniqueFd;

using namespace layout;

// The frame word is the low half of a 64-bit field.
static_assert(std::endian::native == std::endian::little);

std::uint32_t& ControlPage::waiter_count() const { return reinterpret_cast<ControlHeader*>(control_)->waiter_count; }

FrameSyncHeader& ControlPage::sync() const { return *reinterpret_cast<FrameSyncHeader*>(control_ + kFrameSyncOffset); }

FrameSyncRecord& ControlPage::record(std::uint32_t index) const {
    return reinterpret_cast<FrameSyncRecord*>(control_ + kFrameSyncOffset + sizeof(FrameSyncHeader))[index];
}

const std::uint32_t& ControlPage::frame_word() const {
    return *reinterpret_cast<const std::uint32_t*>(segment_ + kFrameWordOffset);
}

const std::uint32_t& ControlPage::segment_state() const {
    return *reinterpret_cast<const std::uint32_t*>(segment_ + kSegmentStateOffset);
}

bool ControlPage::closed() const {
    return (atomic_load(segment_state(), std::memory_order_acquire) & kSegmentClosed) != 0;
}

std::optional<ControlMapping> map_control_page(int handed_fd, std::uint64_t inode) {
    // A description of our own (the handed one is the sender's), so that the
    // kernel locks taken through it are this receiver's. The path names our
    // own descriptor, nothing a peer chose; O_NONBLOCK: opening never waits.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handed_fd);
    UniqueFd fd(handed_fd >= 0 ? ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1);
    if (!fd.valid()) return std::nullopt;
    struct stat info = {};
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    // Like the segment: a memfd of this user that cannot change size, so
    // that no peer can pull the page from under the mapping.
    constexpr int kResizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != inode || info.st_uid != ::geteuid() ||
        seals < 0 || (seals & kResizeSeals) != kResizeSeals ||
        static_cast<std::uint64_t>(info.st_size) != kControlPageBytes) {
        return std::nullopt;
    }
    Mapping mapping = map_fd(fd.get(), kControlPageBytes, Access::read_write);
    if (!mapping.valid()) return std::nullopt;
    // Its magic and id are not looked at: every receiver can overwrite them,
    // and one that did would keep all later ones from waiting. That it is the
    // segment's comes from who handed it over.
    return ControlMapping{std::move(fd), std::move(mapping)};
}

std::optional<ControlMapping> create_control(std::uint64_t segment_id) {
    UniqueFd fd(::memfd_create("spout-control", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(kControlPageBytes)) != 0 ||
        ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kControlPageBytes)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::nullopt;
    }
    Mapping mapping = map_fd(fd.get(), kControlPageBytes, Access::read_write);
    if (!mapping.valid()) return std::nullopt;
    ControlHeader header{};
    header.magic = kControlMagic;
    header.layout_version = kSegmentVersion;
    header.segment_id = segment_id;
    std::memcpy(mapping.data(), &header, sizeof header);
    return ControlMapping{std::move(fd), std::move(mapping)};
}

namespace {

constexpr std::chrono::seconds kRecountInterval{1};

bool set_waiter_lock(int fd, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offsetof(ControlHeader, waiter_count));
    range.l_len = static_cast<off_t>(sizeof(ControlHeader::waiter_count));
    range.l_pid = 0;  // required for OFD locks
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Zero when no receiver holds its waiter lock: every count left is a dead
// waiter's. While the sender holds the exclusive lock no waiter can take
// its own, and so none counts itself.
void reset_unbacked_count(const ControlPage& page, int fd) {
    if (!set_waiter_lock(fd, F_WRLCK)) return;  // a live waiter is counted
    atomic_store(page.waiter_count(), std::uint32_t{0}, std::memory_order_seq_cst);
    set_waiter_lock(fd, F_UNLCK);
}

}  // namespace

bool lock_as_waiter(int fd) { return set_waiter_lock(fd, F_RDLCK); }

void wake_frame_waiters(const ControlPage& page, int fd, WaiterRecount& recount) {
    // Pairs with the waiter's increment before it reads the frame word:
    // either this load sees the waiter, or the waiter sees the new frame.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (atomic_load(page.waiter_count(), std::memory_order_relaxed) == 0) return;
    if (futex_wake_shared(&page.frame_word()) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < recount.next_try) return;
    recount.next_try = now + kRecountInterval;
    reset_unbacked_count(page, fd);
}

void close_segment(std::byte* segment) {
    auto& state = *reinterpret_cast<std::uint32_t*>(segment + kSegmentStateOffset);
    std::atomic_ref<std::uint32_t>(state).fetch_or(kSegmentClosed, std::memory_order_seq_cst);
    futex_wake_shared(&state);
    // Waiters on a kernel without futex_waitv block on the frame word only.
    futex_wake_shared(reinterpret_cast<const std::uint32_t*>(segment + kFrameWordOffset));
}

}  // namespace spout::shm
