// The calling process's id, for the per-frame check that a forked child
// does not publish into its parent's registration, without a system call
// each time: a system call on a path whose kernel code the frame's copy has
// just evicted from the caches costs microseconds.
#pragma once

#include <cstdint>

namespace spout::base {

// getpid(), remembered in a page the kernel hands a forked child zeroed
// (MADV_WIPEONFORK): the child asks the kernel again, however it was forked
// (fork, _Fork, clone), so no atfork handler is relied on. Where the kernel
// lacks the advice (before Linux 4.14), every call asks the kernel.
std::int32_t own_pid();

}  // namespace spout::base
