// Whether this process shares frames on the GPU at all: asked by every
// sender and receiver of the ring, OpenGL's and Vulkan's alike.
#pragma once

namespace spout::gpu {

// SPOUT_GPU_SHARING=0 turns the GPU path off for this process (both sides).
bool gpu_sharing_allowed();

}  // namespace spout::gpu
