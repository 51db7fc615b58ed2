// Copies that write around the cache (non-temporal stores), for frames too
// large to stay cached, sent into a slot or received into the caller's
// memory: a plain store first fetches each destination line from memory,
// which for such a frame is a third more memory traffic for nothing, since
// whoever reads it next reads it from memory either way.
#pragma once

#include <cstddef>

namespace spout::image {

// The smallest copy worth streaming here: half the last-level cache as the
// kernel describes it, or 4 MiB when it does not. Read once.
std::size_t streaming_threshold();

// memcpy's contract, with the destination written around the cache where
// the processor can (otherwise a plain memcpy). The stores are weakly
// ordered until streaming_done().
void streaming_copy(std::byte* destination, const std::byte* source, std::size_t bytes);

// Orders the streaming stores before every later store, and makes them
// visible to other threads: called once after the last streaming_copy of a
// frame.
void streaming_done();

}  // namespace spout::image
