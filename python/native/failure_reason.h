// Why the library's latest call on a Spout object returned false, as one
// sentence for an exception message: the status's text, and what was in
// the way when the library names it.
#pragma once

#include <string>

#include "Spout.h"

namespace vemo_native {

inline std::string failure_reason(const Spout& spout) {
    const SpoutStatus status = spout.GetLastStatus();
    if (status == SpoutStatus::Ok) return {};
    std::string reason = Spout::StatusText(status);
    const std::string detail = spout.GetLastStatusDetail();
    if (!detail.empty()) reason += ": " + detail;
    return reason;
}

}  // namespace vemo_native
