// Noticing that one particular process ended, cheaply enough to ask on every
// frame: a pidfd taken at connect time, polled without waiting.
#pragma once

#include "shm/process_identity.h"
#include "shm/unique_fd.h"

namespace spout::shm {

class ProcessWatch {
public:
    ProcessWatch() = default;
    // Watches `identity`; a watch of a process that is already gone (or
    // whose pid now names another process) reports exited() at once.
    explicit ProcessWatch(const ProcessIdentity& identity);

    bool exited() const;

private:
    ProcessIdentity identity_;
    UniqueFd pidfd_;       // invalid where pidfd_open is unavailable
    bool gone_ = true;
};

}  // namespace spout::shm
