// Naming the registry: the piece of POSIX shared memory that the registry
// and the frame segments have in common.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapping.h"

namespace spout::shm {

// Whether SPOUT_NAMESPACE may hold `ns`: 1 to 32 letters, digits or '_'.
bool valid_namespace(std::string_view ns);

// "spout-<uid>" or "spout-<uid>-<ns>" from SPOUT_NAMESPACE (1..32 letters,
// digits or '_'; any other value is ignored). No leading '/'.
std::string object_name_prefix();

}  // namespace spout::shm
