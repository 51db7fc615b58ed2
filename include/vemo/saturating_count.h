// A signed count that stops at its largest value instead of overflowing,
// which for a signed int would be undefined behaviour.
#pragma once

#include <limits>

namespace vemo {

inline int saturating_increment(int count) { return count == std::numeric_limits<int>::max() ? count : count + 1; }

}  // namespace vemo
