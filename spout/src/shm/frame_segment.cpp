/*
 * Creates a sender's frame segment as a sealed memfd and opens one on the receiver side.
 * create_segment sizes the segment, reserves its memory, seals it against resizing, maps it
 * writable, then seals it against any further write access before writing the header, creating the
 * control page and building the offer that hands both descriptors over. open_segment fetches the
 * descriptors, checks that they are the sealed, same-user memory the registry entry names, maps
 * the frames read-only and checks the header against the entry. Each failure sets `outcome` and
 * returns nothing.
 */
#include "shm/frame_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Added before mapping, so the size every mapping relies on cannot change afterwards.
constexpr unsigned int kResizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
// Added once the sender holds its writable mapping: from then on nobody can
// map the segment writable or write it, receivers that reopen their
// descriptor read-write included.
constexpr unsigned int kWriteSeals = F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

// From the kernel each time: a generator's state would be copied into forked
// children, which would then make the same ids, and the id names the socket
// that hands the segment over.
std::uint64_t random_segment_id() {
    std::uint64_t id = 0;
    // The loop never returns 0: a failed or short getrandom read is retried.
    while (id == 0) {
        if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
    }
    return id;
}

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
            // posix_fallocate returns its error instead of setting errno; it is copied so that the
            // message below names the real cause.
            errno = error;
            ok = false;
        }
    }
    test_step(Step::segment_made);
    struct stat info = {};
    // The inode is recorded here so receivers can compare it with the descriptor they are handed.
    ok = ok && ::fcntl(segment.fd.get(), F_ADD_SEALS, kResizeSeals) == 0 && ::fstat(segment.fd.get(), &info) == 0;
    if (ok) segment.mapping = map_fd(segment.fd.get(), sizes->total_size, Access::read_write);
    // The write seals come only after the writable mapping exists: F_SEAL_FUTURE_WRITE keeps that
    // mapping usable but refuses new write access, and F_SEAL_SEAL stops anyone from changing the
    // seals again.
    ok = ok && segment.mapping.valid() && ::fcntl(segment.fd.get(), F_ADD_SEALS, kWriteSeals) == 0;
    if (!ok) {
        outcome.set(SpoutStatus::SharedMemoryFailed, std::string("no shared memory for a frame of ") +
                                                         std::to_string(sizes->total_size) +
                                                         " bytes: " + error_text(errno));
        return std::nullopt;
    }
    segment.inode = info.st_ino;
    // The random id and owner pid go into the header; open_segment refuses a segment whose header
    // disagrees with its registry entry on either.
    segment.layout =
        SegmentLayout{geometry, layout::kSlotCount, *sizes, random_segment_id(), static_cast<std::int32_t>(::getpid())};
    write_segment_header(segment.mapping.data(), segment.layout);
    // The control page is created under the segment's id.
    segment.control = create_control(segment.layout.segment_id);
    if (!segment.control) {
        outcome.set(SpoutStatus::SharedMemoryFailed,
                    std::string("no shared memory for the frames' control page: ") + error_text(errno));
        return std::nullopt;
    }
    // The offer carries both descriptors with the id and inode, which open_segment checks on the
    // receiver's side.
    segment.offer = SegmentOffer::make(segment.fd.get(), segment.control->fd.get(), segment.layout.segment_id,
                                       segment.inode, outcome);
    if (!segment.offer) return std::nullopt;
    return segment;
}

std::optional<FrameSegment> open_segment(const EntrySnapshot& entry, Outcome& outcome) {
    HandedSegment handed = fetch_segment(entry.segment_id, entry.owner_pid, entry.name, outcome);
    // No outcome is set here when fetch_segment yields no frames descriptor.
    if (!handed.frames.valid()) return std::nullopt;
    UniqueFd& fd = handed.frames;
    struct stat info = {};
    struct stat control_info = {};
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    constexpr unsigned int kSeals = kResizeSeals | kWriteSeals;
    // Accepts only a regular file with the entry's inode, owned by this effective user and
    // carrying all four seals, plus a control page that is also a regular file and not the same
    // file as the frames.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != entry.segment_inode ||
        info.st_uid != ::geteuid() || seals < 0 || (static_cast<unsigned int>(seals) & kSeals) != kSeals ||
        ::fstat(handed.control.get(), &control_info) != 0 || !S_ISREG(control_info.st_mode) ||
        control_info.st_ino == info.st_ino) {
        outcome.set(SpoutStatus::SenderUnreachable,
                    std::string("the frames of sender '") + entry.name + "' are not the sealed memory its entry names");
        return std::nullopt;
    }
    // The mapping size comes from the file itself, not from the entry; validate_segment then
    // checks the header against that size.
    Mapping mapping = map_fd(fd.get(), static_cast<std::uint64_t>(info.st_size), Access::read_only);
    if (!mapping.valid()) {
        outcome.set(SpoutStatus::SharedMemoryFailed,
                    std::string("cannot map the frames of sender '") + entry.name + "': " + error_text(errno));
        return std::nullopt;
    }
    const auto layout = validate_segment(mapping.data(), mapping.size());
    // The header must repeat the entry's id, geometry and owner pid.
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
    // Both handed descriptors stay open with the mapping, and the control page's inode is kept
    // with them.
    segment.handed = std::move(fd);
    segment.handed_control = std::move(handed.control);
    segment.control_inode = control_info.st_ino;
    return segment;
}

}  // namespace spout::shm
