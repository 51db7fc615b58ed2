// The real clock behind vemo::monotonic_now(), used by both wrappers. It is
// alone in its translation unit so that a test build can link a scripted
// clock instead: the linker then never pulls this object from the archive.
// Keep nothing else here, or that test link fails with a duplicate symbol.
#include "vemo/monotonic_clock.h"

namespace vemo {

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

}  // namespace vemo
