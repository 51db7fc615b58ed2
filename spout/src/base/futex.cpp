/*
 * Wraps the Linux futex system calls for the library's waits and wakes: each function builds the
 * arguments, makes the call, and turns the return value and errno into a FutexWait through
 * outcome_of. Plain waits take a relative timeout, while futex_waitv needs an absolute
 * CLOCK_MONOTONIC deadline. The process-wide flag waitv_available, once cleared, sends every later
 * futex_wait_any to a single-word wait on its first word.
 */
#include "base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace spout::base {
namespace {

// Wait and wake only compare or queue on the word and never write it, so the const cast just fits
// the syscall signature.
long futex(const std::uint32_t* word, int op, std::uint32_t value, const struct timespec* timeout) {
    return ::syscall(SYS_futex, const_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

struct timespec to_timespec(std::chrono::nanoseconds span) {
    struct timespec value = {};
    // Splits the count into whole seconds and the remainder, e.g. 2'500'000'000 ns gives tv_sec 2
    // and tv_nsec 500'000'000.
    value.tv_sec = static_cast<time_t>(span.count() / 1'000'000'000);
    value.tv_nsec = static_cast<long>(span.count() % 1'000'000'000);
    return value;
}

FutexWait outcome_of(long result) {
    if (result >= 0) return FutexWait::woken;
    switch (errno) {
        // The word already differed from the expected value when the kernel checked it, so the
        // caller must re-read it.
        case EAGAIN:
            return FutexWait::value_changed;
        case ETIMEDOUT:
            return FutexWait::timed_out;
        case EINTR:
            // A signal interrupting the wait counts as a wake: the caller looks again and stays
            // within its own bound.
            return FutexWait::woken;
        default:
            return FutexWait::failed;
    }
}

// Cleared on the first ENOSYS, so that an old kernel costs one failed call.
std::atomic<bool> waitv_available{true};

}  // namespace

FutexWait futex_wait_shared(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
    // A zero or negative timeout returns at once without entering the kernel.
    if (timeout <= std::chrono::nanoseconds::zero()) return FutexWait::timed_out;
    const struct timespec relative = to_timespec(timeout);  // FUTEX_WAIT takes a relative timeout
    return outcome_of(futex(word, FUTEX_WAIT, expected, &relative));
}

int futex_wake_shared(const std::uint32_t* word) {
    const long woken = futex(word, FUTEX_WAKE, INT_MAX, nullptr);
    // A failed call returns -1 and is reported as nobody woken.
    return woken > 0 ? static_cast<int>(std::min<long>(woken, INT_MAX)) : 0;
}
void futex_wake_private(const std::uint32_t* word) { futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

FutexWait futex_wait_any(const FutexExpect* words, std::size_t count, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return FutexWait::timed_out;
    if (count == 0 || count > FUTEX_WAITV_MAX) return FutexWait::failed;
#ifdef SYS_futex_waitv
    if (waitv_available.load(std::memory_order_relaxed)) {
        struct futex_waitv waiters[8] = {};
        if (count > std::size(waiters)) return FutexWait::failed;
        for (std::size_t i = 0; i < count; ++i) {
            waiters[i].val = words[i].expected;
            waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i].word);
            waiters[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
        }
        // futex_waitv takes an absolute time on the clock it is given.
        struct timespec now = {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // E.g. now at 10 s 900'000'000 ns plus a 200 ms timeout gives a deadline of 11 s
        // 100'000'000 ns once to_timespec splits it.
        const auto deadline = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + timeout;
        const struct timespec absolute = to_timespec(deadline);
        const long result =
            ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned int>(count), 0U, &absolute, CLOCK_MONOTONIC);
        // Only ENOSYS means the call is missing; a timeout, EAGAIN or any other error is this
        // wait's real outcome.
        if (result >= 0 || errno != ENOSYS) return outcome_of(result);
        waitv_available.store(false, std::memory_order_relaxed);
    }
#endif
    const struct timespec relative = to_timespec(timeout);
    const int op = words[0].shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
    return outcome_of(futex(words[0].word, op, words[0].expected, &relative));
}

}  // namespace spout::base
