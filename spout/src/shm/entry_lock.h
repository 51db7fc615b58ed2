// Kernel byte-range locks (open file description locks) on the registry
// file, one range per entry. The owner of an entry holds its range for as
// long as it is a sender; the kernel drops the lock when the owner exits, is
// killed or calls exec (the descriptor is close-on-exec), so "locked" means
// "has a live owner" whatever the owner's pid namespace, zombie state or
// /proc. Locks are only ever tried, never waited for.
#pragma once

#include <cstdint>

namespace spout::shm {

// True when `fd`'s description now holds entry `index`'s lock (no other
// description did).
bool try_lock_entry(int fd, std::uint32_t index);
void unlock_entry(int fd, std::uint32_t index);
// True when a description other than `fd`'s holds entry `index`'s lock.
// A lock that cannot be asked about counts as held: nothing is ever
// reclaimed on a guess.
bool entry_locked_elsewhere(int fd, std::uint32_t index);

}  // namespace spout::shm
