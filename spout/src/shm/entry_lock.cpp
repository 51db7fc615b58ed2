/*
 * Wraps fcntl open-file-description locks, each covering exactly one registry entry's bytes, so
 * entries lock independently; every call is non-blocking.
 */
#include "shm/entry_lock.h"

#include <fcntl.h>

#include "shm/layout.h"

namespace spout::shm {
namespace {

struct flock entry_range(short type, std::uint32_t index) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(layout::entry_offset(index));
    range.l_len = static_cast<off_t>(sizeof(layout::RegistryEntry));
    range.l_pid = 0;  // required for OFD locks
    return range;
}

}  // namespace

bool try_lock_entry(int fd, std::uint32_t index) {
    struct flock range = entry_range(F_WRLCK, index);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// A failed unlock is ignored.
void unlock_entry(int fd, std::uint32_t index) {
    struct flock range = entry_range(F_UNLCK, index);
    ::fcntl(fd, F_OFD_SETLK, &range);
}

bool entry_locked_elsewhere(int fd, std::uint32_t index) {
    struct flock range = entry_range(F_WRLCK, index);
    // GETLK reports only conflicting locks, so a lock held through `fd`'s own description leaves
    // l_type as F_UNLCK.
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

}  // namespace spout::shm
