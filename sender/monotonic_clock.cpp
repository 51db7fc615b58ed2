// The real clock behind vemo::monotonic_now(). Alone in its translation unit
// so that a test build can link a scripted clock instead; both wrappers use it.
#include "vemo/monotonic_clock.h"

namespace vemo {

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

}  // namespace vemo
