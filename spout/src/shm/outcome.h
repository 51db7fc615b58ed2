// Why a shared-memory operation failed: the status every false return of the
// library carries, and a sentence for the user naming what was in the way
// (a path and its owner, the process holding a name).
#pragma once

#include <cstring>
#include <string>

#include "Spout.h"

namespace spout::shm {

struct Outcome {
    SpoutStatus status = SpoutStatus::Ok;
    std::string detail;  // empty when the status says it all

    bool ok() const { return status == SpoutStatus::Ok; }
    void set(SpoutStatus why, std::string what = {}) {
        status = why;
        detail = std::move(what);
    }
};

// The text of an errno value. std::strerror may hand back a buffer that
// another thread's call is rewriting; the GNU strerror_r returns the text,
// either a constant one or ours.
inline std::string error_text(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace spout::shm
