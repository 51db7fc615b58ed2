// Counting a test process's open descriptors, to show that what a test
// does leaves none behind. The library keeps two for the rest of the
// process once it first needs them, by design and never more of them: the
// registry, opened by the first look that finds one (looking makes none, so
// a process that only receives opens it once a sender has registered), and
// the wake-up eventfd of the thread that hands a sender's segments over,
// made at the first send (the thread itself ends with the last segment).
// keep_library_descriptors() has the library open both before a test
// counts, so that the count then changes only by what the test leaks.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Spout.h"

namespace spout_test {

inline std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Sends one frame under a name of its own and withdraws it; false when the
// send failed (and the count would prove nothing).
[[nodiscard]] inline bool keep_library_descriptors() {
    const std::string name = "kept-descriptors-" + std::to_string(::getpid());
    const std::uint32_t pixel = 0;
    Spout sender;
    sender.SetSenderName(name.c_str());
    const bool sent = sender.SendImage(&pixel, 1, 1, PixelLayout::RGBA8, 4, RowOrder::TopFirst);
    sender.ReleaseSender();
    return sent;
}

}  // namespace spout_test
