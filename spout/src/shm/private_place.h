// The user's private place: one directory under /dev/shm that only this
// user can enter, and that every process of the user sharing /dev/shm
// finds, with or without XDG_RUNTIME_DIR (services, cron jobs, sudo and
// containers usually run without one; a container started with --ipc=host
// shares /dev/shm but not the host's runtime directory).
//
// It is /dev/shm/spout-<uid>.<16 hex digits>: a random name, so nobody can
// plant anything there first, mode 0700 and owned by the user, so nobody
// else can connect to a socket or open a file inside it. Processes find it
// by listing /dev/shm and checking each candidate without following
// symlinks; of several valid ones the oldest (birth time, then name) wins.
// A process that finds none makes one, waits a moment longer than the
// clock's tick and looks again: concurrent first makers then all see each
// other's directories and agree on the oldest; the others remove theirs.
// docs/security.md describes it for people.
#pragma once

#include <optional>
#include <string>

#include "shm/outcome.h"

namespace spout::shm {

// The place's path without a trailing '/'. With `create`, makes it when
// there is none; without, nothing when there is none (RegistryUnavailable,
// with a detail).
std::optional<std::string> private_place(bool create, Outcome& outcome);

// Whether `name` is one a peer may hand us for a file inside the place:
// 1..64 bytes of lower-case letters, digits, '-' and '.', not starting
// with '.'. Nothing that leaves the directory.
bool valid_place_entry(const std::string& name);

}  // namespace spout::shm
