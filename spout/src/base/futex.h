// Thin wrappers over the futex system calls. Shared futexes work across
// processes on a MAP_SHARED mapping (the kernel keys them by object and
// offset, so two mappings of one object meet); private ones only between
// threads of this process. Every wait is bounded: no value another process
// writes can hold the caller past its timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace spout::base {

enum class FutexWait {
    woken,          // a wake call, a signal, or a spurious return: look again
    value_changed,  // a word did not hold its expected value (EAGAIN)
    timed_out,
    failed,  // a word is not in mapped memory, or futexes are unavailable
};

FutexWait futex_wait_shared(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds timeout);
// Wakes every waiter on the word; harmless when there is none. Returns how
// many the kernel woke (0 also when the call failed).
int futex_wake_shared(const std::uint32_t* word);
void futex_wake_private(const std::uint32_t* word);

struct FutexExpect {
    const std::uint32_t* word = nullptr;
    std::uint32_t expected = 0;
    bool shared = true;
};
// Waits until any of the words is woken or differs from its expected value
// (futex_waitv, Linux 5.16). Where the kernel lacks it, waits on the first
// word alone: the caller's bounded slices then pick up the others' changes.
FutexWait futex_wait_any(const FutexExpect* words, std::size_t count, std::chrono::nanoseconds timeout);

}  // namespace spout::base
