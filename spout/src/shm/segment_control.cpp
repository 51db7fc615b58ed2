#include "shm/segment_control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "shm/atomic_field.h"
#include "shm/futex.h"
#include "shm/unique_fd.h"

namespace spout::shm {

using namespace layout;

// The frame word is the low half of a 64-bit field.
static_assert(std::endian::native == std::endian::little);

std::uint32_t& ControlPage::waiter_count() const {
    return reinterpret_cast<SegmentHeader*>(page_)->waiter_count;
}

const std::uint32_t& ControlPage::frame_word() const {
    return *reinterpret_cast<const std::uint32_t*>(page_ + kFrameWordOffset);
}

FrameSyncHeader& ControlPage::sync() const { return *reinterpret_cast<FrameSyncHeader*>(page_ + kFrameSyncOffset); }

FrameSyncRecord& ControlPage::record(std::uint32_t index) const {
    return reinterpret_cast<FrameSyncRecord*>(page_ + kFrameSyncOffset + sizeof(FrameSyncHeader))[index];
}

bool ControlPage::closed() const {
    return (atomic_load(sync().segment_state, std::memory_order_acquire) & kSegmentClosed) != 0;
}

std::optional<Mapping> map_control_page(const std::string& name, const SegmentLayout& expected) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    // The same acceptance as every other open, and room for the whole page
    // (touching a page past the end of the object would raise SIGBUS).
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600 ||
        static_cast<std::uint64_t>(info.st_size) < kControlPageBytes) {
        return std::nullopt;
    }
    void* address = ::mmap(nullptr, kControlPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return std::nullopt;
    Mapping mapping(address, kControlPageBytes);
    // The name could have been unlinked and taken by another object since
    // the segment was opened: it must still be that segment.
    SegmentHeader header;
    std::memcpy(&header, mapping.data(), sizeof header);
    if (header.magic != kSegmentMagic || header.segment_id != expected.segment_id ||
        header.owner_pid != expected.owner.pid || header.owner_start_time != expected.owner.start_time) {
        return std::nullopt;
    }
    return mapping;
}

void wake_frame_waiters(const ControlPage& page) {
    // Pairs with the waiter's increment before it reads the frame word:
    // either this load sees the waiter, or the waiter sees the new frame.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (atomic_load(page.waiter_count(), std::memory_order_relaxed) != 0) futex_wake_shared(&page.frame_word());
}

void close_segment(const ControlPage& page) {
    std::atomic_ref<std::uint32_t>(page.sync().segment_state).fetch_or(kSegmentClosed, std::memory_order_seq_cst);
    futex_wake_shared(&page.sync().segment_state);
    // Waiters on a kernel without futex_waitv block on the frame word only.
    futex_wake_shared(&page.frame_word());
}

}  // namespace spout::shm
