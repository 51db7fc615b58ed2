// Mapping descriptors and naming the registry: the pieces of POSIX shared
// memory that the registry and the frame segments have in common.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shm/mapping.h"

namespace spout::shm {

enum class Access { read_only, read_write };

// Maps `size` bytes of `fd` shared; an invalid mapping (errno set) when the
// size is 0, does not fit size_t, or mmap fails.
Mapping map_fd(int fd, std::uint64_t size, Access access);

// "spout-<uid>" or "spout-<uid>-<ns>" from SPOUT_NAMESPACE (1..32 letters,
// digits or '_'; any other value is ignored). No leading '/'.
std::string object_name_prefix();

}  // namespace spout::shm
