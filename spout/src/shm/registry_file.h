// Finding, creating and repairing the file that holds a user's registry.
//
// The registry lives at /dev/shm/<prefix>-registry. Every process of the user
// applies the same rule, so all of them agree on one file:
// - a file there that is not ours (another owner, not a regular file, a
//   symlink, a FIFO) is never opened for use, never blocks (O_NONBLOCK) and
//   moves the registry into the user's private place (private_place.h), a
//   directory only the user can enter, which every process of the user
//   finds the same way;
// - a file of ours that is spoilt (too short, wrong magic, a mode other than
//   0600) is replaced by a fresh one, atomically (rename);
// - a registry of another layout version is refused, and left alone.
// A registry is always built whole under a private name and then linked into
// place, so nobody maps a half-made one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/mapping.h"
#include "base/unique_fd.h"
#include "shm/outcome.h"
#include "shm/validation.h"

namespace spout::shm {

using base::Mapping;
using base::UniqueFd;

struct RegistryFile {
    UniqueFd fd;      // O_RDWR, close-on-exec: the process's own description
    Mapping mapping;  // the validated part (header + capacity entries)
    RegistryLayout layout;
    std::string path;
    ino_t inode = 0;
};

// `name` is the bare file name ("<prefix>-registry"). Without `create`
// (receivers, listings) nothing is made or repaired: no registry found is
// NoSender.
std::optional<RegistryFile> open_registry_file(const std::string& name, Outcome& outcome, bool create = true);

// Another description of the same file (for an entry's lock); invalid when
// the path no longer leads to that file.
UniqueFd reopen_registry_file(const RegistryFile& file);

// True when the file was removed or replaced, shrunk below what was mapped,
// or its header no longer reads as a registry: time to open it afresh.
bool registry_file_stale(const RegistryFile& file);

}  // namespace spout::shm
