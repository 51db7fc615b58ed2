// The one place where the wrappers read the steady clock.
//
// It is a plain function defined in its own translation unit so that the
// native tests can link a scripted clock in its place and force exact
// readings (equal end readings of two sends, for instance), which a real
// clock cannot be made to give. Production code always gets
// std::chrono::steady_clock::now().
#pragma once

#include <chrono>

namespace vemo {

std::chrono::steady_clock::time_point monotonic_now();

// Milliseconds between two readings: the signed nanosecond difference,
// converted to double.
inline double milliseconds_between(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point end) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    return static_cast<double>(nanoseconds.count()) / 1000000.0;
}

inline double seconds_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    return static_cast<double>(nanoseconds.count()) / 1000000000.0;
}

}  // namespace vemo
