// Telling processes apart over time: a pid alone can be reused after its
// process died, so an owner is recorded as pid plus the process's start time.
#pragma once

#include <cstdint>
#include <optional>

namespace spout::shm {

struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of a running process, or nothing when it does not exist.
std::optional<ProcessIdentity> identify_process(std::int32_t pid);
const ProcessIdentity& this_process();

// True while the very process this identity names still runs (a zombie
// counts as gone: it will never publish again).
bool process_alive(const ProcessIdentity& identity);

}  // namespace spout::shm
