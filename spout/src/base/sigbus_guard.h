// The last line against another process shrinking a file the library has
// mapped: a SIGBUS whose address lies in one of the library's own mappings is
// answered by putting a private zero page over the faulting page, so that the
// access completes (reading zeros, which no validation accepts) instead of
// killing the process. Faults anywhere else go to whatever handler was there
// before, or kill the process as they would have.
#pragma once

#include <cstddef>

namespace spout::base {

// Idempotent; the first mapping installs the handler.
void guard_range(const void* address, std::size_t size);
void unguard_range(const void* address);

}  // namespace spout::base
