// How a member of Spout keeps a C++ exception from reaching its caller:
// the body runs inside one of these, and what it throws becomes the call's
// failure value. Only std::exception is caught, as the members always have;
// the C interface adds its own catch-all at the border to C.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "Spout.h"
#include "shm/outcome.h"

namespace spout {

// How a failed allocation is told in the status detail: with the
// exception's own text, or as "out of memory" (the texture calls, whose
// callers show the detail to users).
enum class OutOfMemory { as_thrown, in_words };

// For a member that can fail: what the body throws is recorded in `last`
// as SharedMemoryFailed with the exception's reason, and `failure` is the
// call's result.
template <OutOfMemory wording = OutOfMemory::as_thrown, typename Result, typename Body>
Result guarded(shm::Outcome& last, Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc& error) {
        last.set(SpoutStatus::SharedMemoryFailed, wording == OutOfMemory::in_words ? "out of memory" : error.what());
    } catch (const std::exception& error) {
        last.set(SpoutStatus::SharedMemoryFailed, error.what());
    }
    return failure;
}

// For a member whose result alone says that it failed (a count, a wait's
// outcome): the last status is left as the previous call set it.
template <typename Result, typename Body>
Result guarded_quietly(Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception&) {
        return failure;
    }
}

// For a setter, which has nothing to report: it keeps what it was given,
// and what it could not apply is applied again later.
template <typename Body>
void guarded_quietly(Body&& body) {
    try {
        std::forward<Body>(body)();
        // NOLINTNEXTLINE(bugprone-empty-catch)
    } catch (const std::exception&) {
    }
}

}  // namespace spout
