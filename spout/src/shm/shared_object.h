// Opening, creating and naming POSIX shared-memory objects safely: only
// objects of the current user with mode 0600 are accepted, and creation
// reserves the memory up front so that a full /dev/shm shows up as an error
// here instead of a SIGBUS on first write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shm/mapping.h"

namespace spout::shm {

enum class Access { read_only, read_write };

struct SharedObject {
    Mapping mapping;            // the whole object
    std::uint64_t size = 0;     // its real size (fstat), which the mapping covers
};

// Opens and maps an existing object; nothing when it does not exist, is not
// a regular shm object, belongs to another user, has a mode other than 0600,
// or is empty or too large to map.
std::optional<SharedObject> open_shared(const std::string& name, Access access);

// Creates, sizes and maps a new object (mode 0600); nothing when the name is
// taken (errno EEXIST) or memory cannot be had.
std::optional<SharedObject> create_shared(const std::string& name, std::uint64_t size);

// Gives the object `from` the additional name `to`, atomically; false with
// errno EEXIST when `to` exists. Used to publish a fully initialised object.
bool link_shared(const std::string& from, const std::string& to);

void unlink_shared(const std::string& name);

// Names (with the leading '/') of the existing objects whose name starts
// with `prefix` (which starts with '/').
std::vector<std::string> list_shared(const std::string& prefix);

// "/spout-<uid>" or "/spout-<uid>-<ns>" from SPOUT_NAMESPACE (1..32 letters,
// digits or '_'; any other value is ignored).
std::string object_name_prefix();

}  // namespace spout::shm
